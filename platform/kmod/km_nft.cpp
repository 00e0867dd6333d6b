/* The nftables backend of the bridge: real holding and releasing of guests in
 * the network namespace of the process.
 *
 * It owns the table "inet admitd" and touches nothing else: every command it
 * sends names that table. The table's sets hold what the module would hold
 * (white lists, admissions with their time-outs, temporary passes, the
 * portal interfaces, the clients seen lately); its four chains are rebuilt
 * from the settings kept here whenever the switch, the aging time or the
 * interface settings change:
 *
 *   activity  (prerouting, mangle)  every packet of an admitted client
 *             renews its element of @active for "AgingTime" seconds
 *   intercept (prerouting, dstnat)  held clients' TCP 80 goes to the portal
 *             address and "RedirectPort", TCP 443 to the portal address, 443
 *   gate      (forward, filter)     held clients' other forwarded traffic is
 *             dropped
 *   diverted  (prerouting, mangle)  a connection diverted while its client
 *             was held is reset once the client is admitted or passed
 *
 * A client is held when it comes in on a portal interface and is neither
 * white-listed (MAC, IP) nor admitted nor temporarily passed; traffic to the
 * router itself (DNS, DHCP, the login page, the redirect servers) and to the
 * white-listed URLs' addresses on ports 80 and 443 is never held.
 *
 * nftables sends no event when an element times out, so a watcher thread
 * lists @auth_users and @active every second: an admission that is gone
 * (expired) or whose client was not seen for "AgingTime" seconds is dropped
 * and reported to the event listener as {"Type":"offline","Ip":...}, the
 * document the simulation sends.
 *
 * Every nftables failure is logged with libnftables' error text and returned
 * as KM_PORTAL_ERR_NFT; what this backend keeps is then left as it was. */
#include "bounded_str.h"
#include "cfm.h"
#include "cjson_extras.h"
#include "km_backend.h"
#include "km_doc.h"
#include "km_nft_lib.h"
#include "km_nft_state.h"
#include "log.h"
#include "sys.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/capability.h>
#include <netdb.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kmod
{

namespace
{

const char *const kLog = "portal";
const char *const kIfMapKey = "portal.nft.interfaces";
/* Longest element time-out libnftables takes: 2^32 - 1 milliseconds. Longer
 * admissions get no time-out in nftables and are ended by the watcher. */
const long long kTimeoutMax = 4294967;
/* Offline events kept while no listener takes them. */
const size_t kPendingMax = 4096;

const char kTableDef[] = "table inet admitd {\n"
                         "  set ifaces { type ifname; }\n"
                         "  set white_mac { type ether_addr; }\n"
                         "  set white_ip { type ipv4_addr; }\n"
                         "  set white_url { type ipv4_addr; }\n"
                         "  set auth_users { type ipv4_addr; flags timeout; }\n"
                         "  set temp_users { type ipv4_addr; flags timeout; }\n"
                         "  set active { type ipv4_addr; flags dynamic, timeout; }\n"
                         "  chain activity { type filter hook prerouting priority mangle; }\n"
                         "  chain intercept { type nat hook prerouting priority dstnat; }\n"
                         "  chain gate { type filter hook forward priority filter; }\n"
                         "  chain diverted { type filter hook prerouting priority mangle; }\n"
                         "}\n";

/* The set each white-list kind goes to. */
const char *const kWhiteSet[WHITE_KIND_NUM] = {"white_mac", "white_ip", "white_url"};

/* What lets a client on a portal interface through, in both holding chains. */
const char *const kPasses[] = {
    "iifname != @ifaces",   "ether saddr @white_mac", "ip saddr @white_ip",
    "ip saddr @auth_users", "ip saddr @temp_users",   "ip daddr @white_url tcp dport { 80, 443 }",
};

bool has_net_admin()
{
    struct __user_cap_header_struct head;
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    memset(&head, 0, sizeof(head));
    memset(data, 0, sizeof(data));
    head.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &head, data) != 0)
        return false;
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

/* A Linux interface name that can stand quoted in a command and matches
 * exactly one interface: 1 to 15 bytes of letters, digits, '_', '.', '-'. */
bool ifname_ok(const std::string &name)
{
    if (name.empty() || name.size() > 15 || name == "." || name == "..")
        return false;
    for (char c : name)
        if (!isalnum((unsigned char)c) && c != '_' && c != '.' && c != '-')
            return false;
    return true;
}

/* The host of a white-listed URL ("http://host:port/path", "host/path" or
 * "host"), or "" when it has none that can be resolved. */
std::string url_host(const std::string &url)
{
    std::string s = url;
    size_t scheme = s.find("://");
    if (scheme != std::string::npos)
        s = s.substr(scheme + 3);
    s = s.substr(0, s.find_first_of("/?#"));
    size_t at = s.rfind('@');
    if (at != std::string::npos)
        s = s.substr(at + 1);
    if (!s.empty() && s[0] == '[')
        return ""; // an IPv6 literal: nothing to let through here
    s = s.substr(0, s.find(':'));
    if (s.empty() || s.size() > 253)
        return "";
    for (char c : s)
        if (!isalnum((unsigned char)c) && c != '.' && c != '-' && c != '_')
            return "";
    return s;
}

/* The IPv4 addresses of host, in dotted form; false with the reason. */
bool resolve(const std::string &host, std::vector<std::string> &addrs, std::string &why)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        why = gai_strerror(rc);
        return false;
    }
    for (struct addrinfo *a = res; a; a = a->ai_next) {
        char text[INET_ADDRSTRLEN];
        const struct sockaddr_in *sin = (const struct sockaddr_in *)a->ai_addr;
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) &&
            std::find(addrs.begin(), addrs.end(), text) == addrs.end())
            addrs.push_back(text);
    }
    freeaddrinfo(res);
    if (addrs.empty())
        why = "no IPv4 address";
    return !addrs.empty();
}

std::string seconds(long long s)
{
    return std::to_string(std::min(s, kTimeoutMax)) + "s";
}

/* Commands that put value into set with the time-out (none for 0), also
 * when it is there already: the add makes sure the delete finds it, and the
 * second add sets the new time-out. */
std::string replace_elem(const char *set, const std::string &value, long long timeout)
{
    std::string e = std::string(" element inet admitd ") + set + " { " + value;
    return "add" + e + " }\ndelete" + e + " }\nadd" + e +
           (timeout > 0 ? " timeout " + seconds(timeout) : "") + " }\n";
}

/* Commands that take value out of set, also when it is not there. */
std::string remove_elem(const char *set, const std::string &value)
{
    std::string e = std::string(" element inet admitd ") + set + " { " + value + " }\n";
    return "add" + e + "delete" + e;
}

/* libnftables' error text on one line: its lines joined, each once (a
 * transaction that fails repeats its error for every command), without the
 * lines of carets that point into the command. */
std::string one_line(const std::string &text)
{
    std::string out, line;
    std::set<std::string> seen;
    auto flush = [&] {
        if (line.find_first_not_of(" ^\t") != std::string::npos && seen.insert(line).second)
            out += (out.empty() ? "" : " | ") + line;
        line.clear();
    };
    for (char c : text) {
        if (c == '\n')
            flush();
        else
            line += c;
    }
    flush();
    return out;
}

/* The elements of the sets in nft's JSON listing, by set name. */
bool listed_elements(const std::string &json, std::map<std::string, std::set<std::string>> &sets)
{
    cJSON *doc = cJSON_Parse(json.c_str());
    const cJSON *items = cJSON_GetObjectItemCaseSensitive(doc, "nftables");
    bool ok = cJSON_IsArray(items);
    const cJSON *list = ok ? items : nullptr;
    const cJSON *item;
    cJSON_ArrayForEach(item, list)
    {
        const cJSON *set = cJSON_GetObjectItemCaseSensitive(item, "set");
        if (!cJSON_IsObject(set))
            continue;
        std::set<std::string> &out = sets[cJSON_GetString(set, "name", "")];
        const cJSON *e;
        cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(set, "elem"))
        {
            // a bare value, or {"elem": {"val": ..., "timeout": ..., ...}}
            const cJSON *inner = cJSON_GetObjectItemCaseSensitive(e, "elem");
            const cJSON *val = inner ? cJSON_GetObjectItemCaseSensitive(inner, "val") : e;
            if (cJSON_IsString(val))
                out.insert(val->valuestring);
        }
    }
    cJSON_Delete(doc);
    return ok;
}

struct Admission {
    long long expire_time = 0;   // as sent; 0 = no limit
    long long until = 0;         // uptime seconds when it ends; 0 = never
    unsigned long long serial{}; // orders it among the admissions (admit_serial_)
};

/* A redirect setting and the Linux interface it applies to. */
struct Iface {
    Interface item;
    std::string dev;
};

class NftBackend : public Backend
{
  public:
    int start() override
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (state_ != STOPPED)
            return KM_PORTAL_OK;
        std::string why;
        if (!lib_.open(why) || !watch_lib_.open(why)) {
            PROD_DBG_ERR(kLog, "nftables backend cannot start: %s", why.c_str());
            lib_.close();
            errno = ELIBACC;
            return KM_PORTAL_ERR_NO_LIBRARY;
        }
        if (!has_net_admin()) {
            PROD_DBG_ERR(kLog, "nftables backend cannot start: the process has no CAP_NET_ADMIN");
            lib_.close();
            watch_lib_.close();
            errno = EPERM;
            return KM_PORTAL_ERR_NO_PERMISSION;
        }
        int rc = build_table();
        if (rc != KM_PORTAL_OK) {
            PROD_DBG_ERR(kLog, "nftables backend cannot start: the table inet admitd cannot be "
                               "built");
            lib_.close();
            watch_lib_.close();
            errno = EIO;
            return rc;
        }
        state_ = PRESENT;
        stopping_ = false;
        watcher_ = std::thread(&NftBackend::watch, this);
        return KM_PORTAL_OK;
    }

    void stop() override
    {
        std::thread watcher;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (state_ == STOPPED)
                return;
            stopping_ = true;
            watcher = std::move(watcher_);
        }
        wake_.notify_all();
        if (watcher.joinable())
            watcher.join();
        std::lock_guard<std::mutex> lock(mu_);
        if (state_ == PRESENT)
            run("add table inet admitd\ndelete table inet admitd\n", "removing the table");
        forget();
        for (const auto &[listener, sender] : sockets_)
            close(sender);
        sockets_.clear();
        listener_ = -1;
        pending_.clear();
        lib_.close();
        watch_lib_.close(); // the watcher has ended
        state_ = STOPPED;
    }

    bool stop_needed() const override { return true; }

    int clear_white_list(const cJSON *doc) override
    {
        int kind = -1;
        std::vector<std::string> unused;
        int parsed = doc_parse_white(doc, false, kind, unused);
        std::lock_guard<std::mutex> lock(mu_);
        if (int rc = present())
            return rc;
        if (parsed != KM_PORTAL_OK)
            return invalid();
        return run(std::string("flush set inet admitd ") + kWhiteSet[kind] + "\n",
                   "clearing a white list");
    }

    int add_white_list(const cJSON *doc) override
    {
        int kind = -1;
        std::vector<std::string> entries;
        int parsed = doc_parse_white(doc, true, kind, entries);
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (int rc = present())
                return rc;
        }
        if (parsed != KM_PORTAL_OK)
            return invalid();
        bool resolved = true;
        if (kind == WHITE_URL) // resolving may take a while: not under the lock
            resolved = url_addresses(entries);
        std::lock_guard<std::mutex> lock(mu_);
        if (int rc = present())
            return rc;
        if (!entries.empty()) {
            std::string list;
            for (const std::string &e : entries)
                list += (list.empty() ? "" : ", ") + e;
            int rc = run(std::string("add element inet admitd ") + kWhiteSet[kind] + " { " + list +
                             " }\n",
                         "adding to a white list");
            if (rc != KM_PORTAL_OK)
                return rc;
        }
        if (!resolved) {
            errno = ENXIO;
            return KM_PORTAL_ERR_RESOLVE;
        }
        return KM_PORTAL_OK;
    }

    int add_auth_user(const cJSON *doc) override
    {
        UserDoc u;
        int parsed = doc_parse_user(doc, true, u);
        std::lock_guard<std::mutex> lock(mu_);
        if (int rc = present())
            return rc;
        if (parsed != KM_PORTAL_OK)
            return invalid();
        if (u.temp)
            return run(replace_elem("temp_users", u.ip, KM_PORTAL_TEMP_PASS_SECONDS),
                       "granting a temporary pass");
        long long timeout = u.expire_time <= kTimeoutMax ? u.expire_time : 0;
        std::string cmds = replace_elem("auth_users", u.ip, timeout);
        if (aging_time_ > 0)
            cmds += replace_elem("active", u.ip, aging_time_);
        int rc = run(cmds, "admitting a client");
        if (rc != KM_PORTAL_OK)
            return rc;
        Admission a;
        a.expire_time = u.expire_time;
        a.until = u.expire_time > 0 ? get_sys_uptime() + u.expire_time : 0;
        a.serial = ++admit_serial_;
        admitted_[u.ip] = a;
        return KM_PORTAL_OK;
    }

    int del_auth_user(const cJSON *doc) override
    {
        UserDoc u;
        int parsed = doc_parse_user(doc, false, u);
        std::lock_guard<std::mutex> lock(mu_);
        if (int rc = present())
            return rc;
        if (parsed != KM_PORTAL_OK)
            return invalid();
        if (u.temp)
            return run(remove_elem("temp_users", u.ip), "withdrawing a temporary pass");
        int rc = run(remove_elem("auth_users", u.ip) + remove_elem("active", u.ip),
                     "withdrawing an admission");
        if (rc == KM_PORTAL_OK)
            admitted_.erase(u.ip);
        return rc;
    }

    int clear_auth_user() override
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (int rc = present())
            return rc;
        int rc = run("flush set inet admitd auth_users\nflush set inet admitd active\n",
                     "withdrawing every admission");
        if (rc == KM_PORTAL_OK)
            admitted_.clear();
        return rc;
    }

    int set_enabled(bool on) override
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (int rc = present())
            return rc;
        bool old = enabled_;
        enabled_ = on;
        int rc = run(rules(), on ? "switching the portal on" : "switching the portal off");
        if (rc != KM_PORTAL_OK)
            enabled_ = old;
        return rc;
    }

    int set_ap_auth(bool on) override
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (int rc = present())
            return rc;
        ap_auth_ = on; // kept for the bridge's contract; no rule depends on it
        return KM_PORTAL_OK;
    }

    int set_expire_time(const cJSON *doc) override
    {
        long long value = 0;
        int parsed = doc_parse_timer(doc, "ExpireTime", value);
        std::lock_guard<std::mutex> lock(mu_);
        if (int rc = present())
            return rc;
        if (parsed != KM_PORTAL_OK)
            return invalid();
        expire_time_ = value; // kept; each admission brings its own time-out
        return KM_PORTAL_OK;
    }

    int set_aging_time(const cJSON *doc) override
    {
        long long value = 0;
        int parsed = doc_parse_timer(doc, "AgingTime", value);
        std::lock_guard<std::mutex> lock(mu_);
        if (int rc = present())
            return rc;
        if (parsed != KM_PORTAL_OK)
            return invalid();
        long long old = aging_time_;
        aging_time_ = value;
        epoch_++; // a listing taken before this holds the old idle times
        // every admitted client starts a fresh idle time under the new value
        std::string cmds = rules() + "flush set inet admitd active\n";
        if (value > 0)
            for (const auto &[ip, a] : admitted_)
                cmds += "add element inet admitd active { " + ip + " timeout " + seconds(value) +
                        " }\n";
        int rc = run(cmds, "setting the aging time");
        if (rc != KM_PORTAL_OK)
            aging_time_ = old;
        return rc;
    }

    int clear_interface_auth_info() override
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (int rc = present())
            return rc;
        std::vector<Iface> old;
        old.swap(ifaces_);
        int rc = run(rules(), "clearing the interface settings");
        if (rc != KM_PORTAL_OK)
            ifaces_.swap(old);
        return rc;
    }

    int add_interface_auth_info(const cJSON *doc) override
    {
        std::vector<Interface> items;
        int parsed = doc_parse_interfaces(doc, items);
        std::lock_guard<std::mutex> lock(mu_);
        if (int rc = present())
            return rc;
        if (parsed != KM_PORTAL_OK)
            return invalid();
        std::vector<Iface> mapped;
        if (!map_interfaces(items, mapped))
            return invalid();
        std::vector<Iface> old = ifaces_;
        for (const Iface &i : mapped) {
            auto it = std::find_if(ifaces_.begin(), ifaces_.end(),
                                   [&](const Iface &x) { return x.dev == i.dev; });
            if (it != ifaces_.end())
                *it = i;
            else
                ifaces_.push_back(i);
        }
        int rc = run(rules(), "setting the interface settings");
        if (rc != KM_PORTAL_OK)
            ifaces_.swap(old);
        return rc;
    }

    /* Every operation is its own nftables transaction and takes effect at
     * once: a batch changes nothing here. */
    int batch_begin() override { return KM_PORTAL_OK; }
    int batch_end() override { return KM_PORTAL_OK; }

    int event_open() override
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (state_ != PRESENT) {
            errno = EPROTONOSUPPORT;
            return -1;
        }
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            return -1;
        sockets_[sv[0]] = sv[1];
        listener_ = sv[0]; // the newest registration wins
        send_pending();
        return sv[0];
    }

    int event_close(int fd) override
    {
        if (fd < 0) {
            errno = EBADF;
            return -1;
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = sockets_.find(fd);
            if (it != sockets_.end()) {
                close(it->second);
                sockets_.erase(it);
            }
            if (fd == listener_)
                listener_ = -1;
        }
        if (close(fd) != 0) {
            errno = EBADF;
            return -1;
        }
        return 0;
    }

    /* Lists the table on a context of its own, so that it works the same
     * in a process that never started the backend (admitctl, next to
     * admitd in its namespace) and changes nothing: only "list table inet
     * admitd" is sent. No table: the module is not loaded. */
    int state_text(char **text) override
    {
        NftLib lib;
        std::string why, out, err;
        if (!lib.open(why)) {
            PROD_DBG_ERR(kLog, "nftables: cannot list the table: %s", why.c_str());
            errno = ELIBACC;
            return KM_PORTAL_ERR_NO_LIBRARY;
        }
        if (!has_net_admin()) {
            errno = EPERM;
            return KM_PORTAL_ERR_NO_PERMISSION;
        }
        cJSON *doc = nullptr;
        if (lib.run("list table inet admitd\n", err, &out, true)) {
            doc = nft_state_doc(out, get_sys_uptime());
            if (!doc)
                err = "the listing is no JSON document";
        } else if (err.find(strerror(ENOENT)) != std::string::npos) {
            doc = cJSON_CreateObject();
            if (doc)
                cJSON_AddBoolToObject(doc, "Present", false);
        }
        if (!doc) {
            PROD_DBG_ERR(kLog, "nftables: listing the table failed: %s", one_line(err).c_str());
            errno = EIO;
            return KM_PORTAL_ERR_NFT;
        }
        *text = cJSON_Print(doc);
        cJSON_Delete(doc);
        if (!*text) {
            errno = ENOMEM;
            return KM_PORTAL_ERR_STATE;
        }
        return KM_PORTAL_OK;
    }

    int module_load(const char *path, km_module_check_t check) override
    {
        (void)path; // no module file: the table is the module
        (void)check;
        std::lock_guard<std::mutex> lock(mu_);
        if (state_ == STOPPED) {
            errno = ENODEV;
            return KM_PORTAL_ERR_ABSENT;
        }
        if (state_ == PRESENT) {
            errno = EEXIST;
            return KM_PORTAL_ERR_LOADED;
        }
        int rc = build_table();
        if (rc == KM_PORTAL_OK)
            state_ = PRESENT;
        return rc;
    }

    int module_unload() override
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (int rc = present())
            return rc;
        int rc = run("add table inet admitd\ndelete table inet admitd\n", "removing the table");
        if (rc != KM_PORTAL_OK)
            return rc;
        forget();
        // the listener is forgotten: its socket stays open but hears nothing
        // more, as with the simulation, until it is opened again
        listener_ = -1;
        pending_.clear(); // nobody it could be about is admitted any more
        state_ = ABSENT;
        return KM_PORTAL_OK;
    }

  private:
    enum State { STOPPED, PRESENT, ABSENT };

    /* KM_PORTAL_OK while the table is there, else KM_PORTAL_ERR_ABSENT. */
    int present() const
    {
        if (state_ == PRESENT)
            return KM_PORTAL_OK;
        errno = ENODEV;
        return KM_PORTAL_ERR_ABSENT;
    }

    static int invalid()
    {
        errno = EINVAL;
        return KM_PORTAL_ERR_INVALID;
    }

    /* Runs one transaction; a failure is logged with libnftables' text. */
    int run(const std::string &cmds, const char *what)
    {
        std::string err;
        if (lib_.run(cmds, err))
            return KM_PORTAL_OK;
        PROD_DBG_ERR(kLog, "nftables: %s failed: %s", what, one_line(err).c_str());
        errno = EIO;
        return KM_PORTAL_ERR_NFT;
    }

    /* The chains' rules and the portal interfaces as the settings say. */
    std::string rules() const
    {
        std::string t = "flush chain inet admitd activity\n"
                        "flush chain inet admitd intercept\n"
                        "flush chain inet admitd gate\n"
                        "flush chain inet admitd diverted\n"
                        "flush set inet admitd ifaces\n";
        if (aging_time_ > 0)
            t += "add rule inet admitd activity ip saddr @auth_users update @active { ip saddr "
                 "timeout " +
                 seconds(aging_time_) + " }\n";
        if (!enabled_ || ifaces_.empty())
            return t; // nothing is held
        std::string devs;
        for (const Iface &i : ifaces_)
            devs += (devs.empty() ? "\"" : ", \"") + i.dev + "\"";
        t += "add element inet admitd ifaces { " + devs + " }\n";
        // A connection diverted while its client was held stays diverted for
        // its life (browsers open spare ones ahead of need and reuse them).
        // Once the client is let through, such a connection is reset, and
        // the client's next one goes where it meant to. The reset is made
        // before the connection's NAT applies, so that it comes from the
        // address the client meant, which the client takes it from.
        for (const char *set : {"@auth_users", "@temp_users"})
            t += std::string("add rule inet admitd diverted iifname @ifaces ip saddr ") + set +
                 " ct status dnat meta l4proto tcp reject with tcp reset\n";
        for (const char *chain : {"intercept", "gate"}) {
            std::string add = std::string("add rule inet admitd ") + chain + " ";
            for (const char *pass : kPasses)
                t += add + pass + " return\n";
            if (strcmp(chain, "gate") == 0) {
                t += add + "drop\n";
                continue;
            }
            // the router's own addresses: DNS, DHCP, the login page
            t += add + "fib daddr type local return\n";
            for (const Iface &i : ifaces_) {
                std::string dev = add + "iifname \"" + i.dev + "\" tcp dport ";
                t += dev + "80 dnat ip to " + i.item.ip + ":" + std::to_string(i.item.port) + "\n";
                t += dev + "443 dnat ip to " + i.item.ip + ":443\n";
            }
        }
        return t;
    }

    /* A fresh table, whatever one was there. */
    int build_table()
    {
        forget();
        return run(std::string("add table inet admitd\ndelete table inet admitd\n") + kTableDef +
                       rules(),
                   "building the table");
    }

    void forget()
    {
        epoch_++;
        enabled_ = false;
        ap_auth_ = false;
        expire_time_ = 0;
        aging_time_ = 0;
        ifaces_.clear();
        admitted_.clear();
    }

    /* The redirect items with their Linux interfaces, from the setting
     * "portal.nft.interfaces" (a JSON object from item name to interface
     * name; an item it does not name is an interface of that name). */
    bool map_interfaces(const std::vector<Interface> &items, std::vector<Iface> &out)
    {
        char value[4096] = "";
        GetValue(kIfMapKey, value);
        cJSON *map = nullptr;
        if (value[0]) {
            map = cJSON_Parse(value);
            if (!cJSON_IsObject(map)) {
                PROD_DBG_ERR(kLog, "%s is not a JSON object of interface names", kIfMapKey);
                cJSON_Delete(map);
                return false;
            }
        }
        bool ok = true;
        for (const Interface &item : items) {
            const cJSON *v = cJSON_GetObjectItemCaseSensitive(map, item.name.c_str());
            if (v && !cJSON_IsString(v)) {
                PROD_DBG_ERR(kLog, "%s: the interface of %s is not a text", kIfMapKey,
                             item.name.c_str());
                ok = false;
                break;
            }
            Iface i;
            i.item = item;
            i.dev = v ? v->valuestring : item.name;
            if (!ifname_ok(i.dev)) {
                PROD_DBG_ERR(kLog,
                             "redirect item %s: \"%s\" is no usable interface name (map it in "
                             "%s)",
                             item.name.c_str(), i.dev.c_str(), kIfMapKey);
                ok = false;
                break;
            }
            out.push_back(i);
        }
        cJSON_Delete(map);
        return ok;
    }

    /* Replaces the URLs by their hosts' IPv4 addresses; false when a host had
     * none (its URL is left out, the others stay). */
    static bool url_addresses(std::vector<std::string> &entries)
    {
        std::vector<std::string> addrs;
        bool all = true;
        for (const std::string &url : entries) {
            std::string host = url_host(url), why = "no host name";
            std::vector<std::string> found;
            if (host.empty() || !resolve(host, found, why)) {
                PROD_DBG_ERR(kLog, "white-listed URL %s: %s", url.c_str(), why.c_str());
                all = false;
                continue;
            }
            for (const std::string &a : found)
                if (std::find(addrs.begin(), addrs.end(), a) == addrs.end())
                    addrs.push_back(a);
        }
        entries.swap(addrs);
        return all;
    }

    /* The watcher: once a second, finds the admitted clients that left. */
    void watch()
    {
        pthread_setname_np(pthread_self(), "kmnft");
        std::unique_lock<std::mutex> lock(mu_);
        while (!stopping_) {
            wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
            if (stopping_)
                break;
            check_departures(lock);
            send_pending();
        }
    }

    /* Called with mu_ held (by lock); lets it go while it lists and reads the
     * table, which takes long with many admissions (a third of a second at
     * 20,000): admissions and withdrawals go on meanwhile. Only admissions
     * made before the listing are judged by it, and none when the table was
     * built again or the idle times restarted meanwhile. */
    void check_departures(std::unique_lock<std::mutex> &lock)
    {
        if (state_ != PRESENT || admitted_.empty())
            return;
        const unsigned long long listed_serial = admit_serial_, listed_epoch = epoch_;
        std::string out, err;
        std::map<std::string, std::set<std::string>> sets;
        lock.unlock();
        // one listing of the whole table: the two sets as of one moment, on
        // the watcher's own context (a context serves one thread at a time)
        bool listed = watch_lib_.run("list table inet admitd\n", err, &out, true);
        if (listed && !listed_elements(out, sets)) {
            listed = false;
            err = "the listing is no JSON document";
        }
        lock.lock();
        if (stopping_ || state_ != PRESENT || epoch_ != listed_epoch)
            return;
        if (!listed) {
            if (!list_failing_) // once, not every second
                PROD_DBG_ERR(kLog, "nftables: listing the admissions failed: %s",
                             one_line(err).c_str());
            list_failing_ = true;
            return;
        }
        list_failing_ = false;
        const std::set<std::string> &auth = sets["auth_users"], &active = sets["active"];
        long long now = get_sys_uptime();
        std::vector<std::string> gone;
        std::string cmds;
        for (const auto &[ip, a] : admitted_) {
            if (a.serial > listed_serial)
                continue; // admitted (again) after the listing
            bool expired = !auth.count(ip) || (a.until && now >= a.until);
            bool idle = aging_time_ > 0 && !active.count(ip);
            if (!expired && !idle)
                continue;
            PROD_DBG_DBG(kLog, "nftables: %s left (%s)", ip.c_str(), expired ? "expired" : "idle");
            gone.push_back(ip);
            cmds += remove_elem("auth_users", ip) + remove_elem("active", ip);
        }
        // reported only once it is really gone; else tried again next time
        if (gone.empty() || run(cmds, "dropping clients that left") != KM_PORTAL_OK)
            return;
        for (const std::string &ip : gone) {
            admitted_.erase(ip);
            queue_offline(ip);
        }
    }

    void queue_offline(const std::string &ip)
    {
        if (pending_.size() >= kPendingMax) {
            PROD_DBG_ERR(kLog, "offline event of %s lost: %zu events wait for a listener",
                         pending_.front().c_str(), pending_.size());
            pending_.pop_front();
        }
        pending_.push_back(ip);
        send_pending();
    }

    /* Sends the waiting events to the listener, as many as it takes now. */
    void send_pending()
    {
        auto it = sockets_.find(listener_);
        while (it != sockets_.end() && !pending_.empty()) {
            cJSON *doc = cJSON_CreateObject();
            char *text = nullptr;
            if (doc && cJSON_AddStringToObject(doc, "Type", "offline") &&
                cJSON_AddStringToObject(doc, "Ip", pending_.front().c_str()))
                text = cJSON_PrintUnformatted(doc);
            cJSON_Delete(doc);
            if (!text)
                return; // out of memory: next time
            ssize_t n = send(it->second, text, strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL);
            int e = errno;
            cJSON_free(text);
            if (n < 0) {
                if (e != EAGAIN && e != EWOULDBLOCK) {
                    // the listener closed its end without giving it back
                    PROD_DBG_ERR(kLog, "offline events wait: the listener is gone (%s)",
                                 strerror(e));
                    listener_ = -1;
                }
                return;
            }
            pending_.pop_front();
        }
    }

    mutable std::mutex mu_; // guards everything below but watch_lib_
    NftLib lib_;
    NftLib watch_lib_; // the watcher thread's own, while it runs
    unsigned long long admit_serial_ = 0;
    unsigned long long epoch_ = 0; // moves on when the sets are refilled
    State state_ = STOPPED;
    bool enabled_ = false;
    bool ap_auth_ = false;
    long long expire_time_ = 0;
    long long aging_time_ = 0;
    std::vector<Iface> ifaces_;
    std::map<std::string, Admission> admitted_;
    std::map<int, int> sockets_;      // event sockets handed out: caller's end -> ours
    int listener_ = -1;               // the caller's end of the registered one
    std::deque<std::string> pending_; // IPs of offline events not yet sent
    bool list_failing_ = false;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread watcher_;
};

} // namespace

Backend &nft_backend()
{
    static NftBackend *b = new NftBackend; // lives as long as the process
    return *b;
}

} // namespace kmod
