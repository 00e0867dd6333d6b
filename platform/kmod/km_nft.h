/* Internal: the parts of the nftables backend (km_nft*.cpp).
 *
 * The backend keeps the module's whole state in a Model (what the table
 * must hold) and changes the table by transactions that take it from the
 * model it holds to the next one:
 *
 *   km_nft_rules.cpp   the table's definition and its chains' rules
 *   km_nft_sets.cpp    the sets' elements: the commands that take one model
 *                      to another, and the whole table built from a model
 *   km_nft_ifmap.cpp   redirect items to Linux interfaces; checks of what
 *                      reaches nftables
 *   km_nft_watch.cpp   the watcher thread: ends, idle clients, departures
 *                      and a table someone else removed
 *   km_nft_netlink.cpp the watcher's netlink dumps of @active and @active6
 *   km_nft.cpp         the bridge's operations and batches
 *
 * docs/portal-module.md describes the table for operators. */
#ifndef PLATFORM_KM_NFT_H
#define PLATFORM_KM_NFT_H

#include "km_doc.h"

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace kmod
{
namespace nft
{

extern const char *const kLog;      // "portal"
extern const char *const kIfMapKey; // "portal.nft.interfaces"
/* The conntrack mark bit the portal sets on the connections it diverts;
 * other tables' marks keep their other bits. */
extern const unsigned kDivertMark;
/* Longest element time-out libnftables takes, in milliseconds (2^32 - 1).
 * Longer admissions get no time-out in nftables and are ended by the
 * watcher's timer queue. */
const long long kTimeoutMaxMs = 4294967295LL;

/* CLOCK_BOOTTIME in milliseconds: the clock of every end and idle time. */
long long now_ms();

/* An admission: the device (IPv4, and the MAC when the document named one)
 * and its end. */
struct Admission {
    std::string mac;               // canonical, or empty: the IP alone
    long long expire_time = 0;     // seconds it was given; 0 = no limit
    long long until_ms = 0;        // now_ms() when it ends; 0 = never
    unsigned long long serial = 0; // orders it among the admissions
};

/* A temporary pass (KM_PORTAL_TEMP_PASS_SECONDS). */
struct Pass {
    std::string mac;
    long long until_ms = 0;
};

/* A redirect setting and the Linux interface it applies to; an interface
 * held before its setting is known (at start) has no item.ip. */
struct Iface {
    Interface item;
    std::string dev;
};

/* What the table holds, or must hold. */
struct Model {
    bool present = false; // the table is there ("insmod")
    bool enabled = false;
    bool ap_auth = false;
    long long expire_time = 0; // the module's online time; 0 = no limit
    long long aging_time = 0;
    int capi_port = 0; // the captive-portal API's port on the portal address
    std::string portal_ip6; // the portal's IPv6 address ("portal.ipv6"); "" = none
    std::vector<Iface> ifaces;
    std::set<std::string> white[WHITE_KIND_NUM]; // WHITE_URL: the URLs' domains
    // at start: the addresses dnsmasq had put in white_url and white_url6,
    // put back when the table is built again
    std::vector<std::string> garden;
    std::map<std::string, Admission> auth;       // by IPv4
    std::map<std::string, Pass> temp;            // by IPv4
};

/* km_nft_rules.cpp */
extern const char kTableDef[];
/* Whether the chains' rules of a and b differ. */
bool rules_differ(const Model &a, const Model &b);
/* Commands that flush the chains and the interface set and fill them as m
 * says. */
std::string rules(const Model &m);

/* km_nft_sets.cpp: commands, grouped per set, that change elements. */
class Changes
{
  public:
    /* Takes key out of set (also when nftables has already timed it out). */
    void remove(const std::string &set, const std::string &key);
    /* Puts key into set with the time-out (ms; 0 = none). */
    void add(const std::string &set, const std::string &key, long long timeout_ms);
    void text_before(const std::string &t) { before_ += t; }
    bool empty() const;
    std::string text() const;

  private:
    std::string before_;
    std::map<std::string, std::vector<std::string>> del_, add_;
};

/* The element key of a device: "ip . mac", or "ip". */
std::string user_key(const std::string &ip, const std::string &mac);
/* The sets of admissions and passes of a device with or without a MAC. */
const char *auth_set(const std::string &mac);
const char *temp_set(const std::string &mac);

/* The change of one admission from was to now (either may be null). A
 * device that stays (same IP and MAC) keeps its idle time; its element gets
 * the new time-out when its end moved. */
void auth_change(Changes &c, const std::string &ip, const Admission *was, const Admission *next,
                 long long aging_time, long long now);
void temp_change(Changes &c, const std::string &ip, const Pass *was, const Pass *next,
                 long long now);
/* An IPv4 address's four bytes in network order (inet_pton's), and back;
 * 0 for anything else. */
uint32_t ip4_key(const std::string &ip);
std::string ip4_text(uint32_t key);

/* The packed form of a canonical MAC ("aa:bb:cc:dd:ee:ff"): its six bytes
 * in order at the start of the value's memory, as dump_set_keys gives an
 * ether_addr set's keys; 0 for anything else. */
uint64_t mac_key(const std::string &mac);

/* The ends of the admissions and passes bound to each MAC, kept beside the
 * model as it changes: what @auth_macs holds (each MAC with its latest end),
 * so that a change of a few devices looks only at their MACs. */
class MacIndex
{
  public:
    void clear() { ends_.clear(); }
    void add(const std::string &mac, long long until_ms);
    void remove(const std::string &mac, long long until_ms);
    /* The index of m's admissions and passes. */
    void build(const Model &m);
    /* A change of the MACs' admissions and passes: an end that comes (in)
     * or goes. */
    struct Edit {
        std::string mac; // "": none (a device by its IP alone)
        long long until_ms;
        bool in;
    };
    /* The changes of @auth_macs that the edits make, from what the index
     * holds; the index itself stays as it is. */
    void changes(Changes &c, const std::vector<Edit> &edits, long long now) const;

  private:
    /* The ends of the MAC (mac_key). */
    std::vector<long long> ends_of(uint64_t key) const;
    // by mac_key, each end once per admission or pass (0: never); most MACs
    // have one, and a node of this costs a third of a map of vectors
    std::unordered_multimap<uint64_t, long long> ends_;
};
/* The MACs of m's admissions and passes, each with its latest end
 * (until_ms; 0 = never): what @auth_macs holds, the devices whose IPv6
 * passes. */
std::map<std::string, long long> mac_ends(const Model &m);
/* The changes of @auth_macs from was to next. */
void mac_changes(Changes &c, const std::map<std::string, long long> &was,
                 const std::map<std::string, long long> &next, long long now);
/* Commands that take the table's rules, interfaces and white lists from a
 * to b (the settings; the admissions and passes are not looked at). */
void settings_changes(Changes &c, const Model &a, const Model &b);
/* m without its admissions and passes (nor the garden of the start). */
Model settings_of(const Model &m);
/* Commands that take the table from a to b (both present). */
std::string diff(const Model &a, const Model &b, long long now_ms);
/* Commands that replace whatever table is there by one holding m. */
std::string full_build(const Model &m, long long now_ms);

/* km_nft_ifmap.cpp */
/* A Linux interface name that can stand quoted in a command and matches
 * exactly one interface: 1 to 15 bytes of letters, digits, '_', '.', '-'. */
bool ifname_ok(const std::string &name);
/* The redirect items with their Linux interfaces, from the setting
 * "portal.nft.interfaces" (a JSON object from item name to interface name;
 * an item it does not name is an interface of that name). Items that cannot
 * be mapped are left out and their names put in unmapped with the reason. */
void map_interfaces(const std::vector<Interface> &items, std::vector<Iface> &out,
                    std::map<std::string, std::string> &unmapped);
/* The interfaces the setting maps items to, held at start before any
 * redirect item is known. */
std::vector<Iface> mapped_devices();
/* The captive-portal API's port ("portal.capi.port", 8908 when unset). */
int capi_port_setting();
/* The portal's IPv6 address ("portal.ipv6"), in nftables' form; "" when
 * unset, or when the setting is no IPv6 address (logged). */
std::string portal_ip6_setting();

/* km_nft_netlink.cpp: the keys of an inet table's set whose keys are
 * key_len bytes (at most 8: IPv4 4, MAC 6), from one netlink dump, each
 * copied as the kernel gives it (network order) to the start of a zeroed
 * value; false with the reason (nothing then is known). */
bool dump_set_keys(const char *table, const char *set, size_t key_len, std::vector<uint64_t> &out,
                   std::string &err);

/* libnftables' error text on one line. */
std::string one_line(const std::string &text);

} // namespace nft
} // namespace kmod

#endif
