/* The sets' elements: the commands that take the table from one model to
 * the next in one transaction, and the whole table built from a model.
 *
 * Commands are grouped per set, so that a re-application of tens of
 * thousands of admissions is a few commands: first every element that goes
 * or gets a new time-out is taken out, then the new ones go in. nftables
 * applies a transaction at once, so a client whose element is taken out and
 * put back in the same one is never held. */
#include "km_nft.h"

#include "km_portal.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

namespace kmod
{
namespace nft
{

long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

namespace
{

const char *const kWhiteSet[WHITE_KIND_NUM] = {"white_mac", "white_ip", nullptr};

/* " timeout Nms" for an end at until_ms (0: none; beyond nftables' longest
 * time-out: none, the watcher ends it). */
long long timeout_left(long long until_ms, long long now)
{
    if (until_ms == 0)
        return 0;
    long long left = until_ms - now;
    if (left > kTimeoutMaxMs)
        return 0;
    return std::max(left, 1LL);
}

std::string joined(const std::vector<std::string> &items)
{
    std::string s;
    size_t n = 0;
    for (const std::string &i : items)
        n += i.size() + 2;
    s.reserve(n);
    for (const std::string &i : items) {
        if (!s.empty())
            s += ", ";
        s += i;
    }
    return s;
}

} // namespace

void Changes::remove(const std::string &set, const std::string &key)
{
    del_[set].push_back(key);
}

void Changes::add(const std::string &set, const std::string &key, long long timeout_ms)
{
    add_[set].push_back(timeout_ms > 0 ? key + " timeout " + std::to_string(timeout_ms) + "ms"
                                       : key);
}

bool Changes::empty() const
{
    return before_.empty() && del_.empty() && add_.empty();
}

std::string Changes::text() const
{
    std::string t = before_;
    // an element is put in before it is taken out, so that taking out finds
    // it also when nftables timed it out already (a delete of a missing
    // element fails the whole transaction)
    for (const auto &[set, keys] : del_) {
        std::string list = " element inet admitd " + set + " { " + joined(keys) + " }\n";
        t += "add" + list + "delete" + list;
    }
    for (const auto &[set, keys] : add_)
        t += "add element inet admitd " + set + " { " + joined(keys) + " }\n";
    return t;
}

std::string user_key(const std::string &ip, const std::string &mac)
{
    return mac.empty() ? ip : ip + " . " + mac;
}

const char *auth_set(const std::string &mac)
{
    return mac.empty() ? "auth_ips" : "auth_users";
}

const char *temp_set(const std::string &mac)
{
    return mac.empty() ? "temp_ips" : "temp_users";
}

void auth_change(Changes &c, const std::string &ip, const Admission *was, const Admission *next,
                 long long aging_time, long long now)
{
    if (was && next && was->mac == next->mac) {
        // the same device: only a moved end changes its element; its idle
        // time runs on
        long long a = timeout_left(was->until_ms, now), b = timeout_left(next->until_ms, now);
        if ((was->until_ms == 0) == (next->until_ms == 0) &&
            std::llabs(was->until_ms - next->until_ms) < 1000 && (a == 0) == (b == 0))
            return;
        c.remove(auth_set(was->mac), user_key(ip, was->mac));
        c.add(auth_set(next->mac), user_key(ip, next->mac), b);
        return;
    }
    if (was) {
        c.remove(auth_set(was->mac), user_key(ip, was->mac));
        c.remove("active", ip);
    }
    if (next) {
        c.add(auth_set(next->mac), user_key(ip, next->mac), timeout_left(next->until_ms, now));
        if (aging_time > 0)
            c.add("active", ip, aging_time * 1000);
    }
}

void temp_change(Changes &c, const std::string &ip, const Pass *was, const Pass *next,
                 long long now)
{
    if (was && next && was->mac == next->mac && std::llabs(was->until_ms - next->until_ms) < 1000)
        return;
    if (was)
        c.remove(temp_set(was->mac), user_key(ip, was->mac));
    if (next)
        c.add(temp_set(next->mac), user_key(ip, next->mac), timeout_left(next->until_ms, now));
}

namespace
{

/* Calls f(key, a's value or null, b's value or null) for every key of
 * either map, in order. */
template <typename V, typename F>
void merge(const std::map<std::string, V> &a, const std::map<std::string, V> &b, F f)
{
    auto i = a.begin(), j = b.begin();
    while (i != a.end() || j != b.end()) {
        if (j == b.end() || (i != a.end() && i->first < j->first)) {
            f(i->first, &i->second, (const V *)nullptr);
            ++i;
        } else if (i == a.end() || j->first < i->first) {
            f(j->first, (const V *)nullptr, &j->second);
            ++j;
        } else {
            f(i->first, &i->second, &j->second);
            ++i;
            ++j;
        }
    }
}

} // namespace

namespace
{

/* The latest of two ends (0: never). */
long long later(long long a, long long b)
{
    return a == 0 || b == 0 ? 0 : std::max(a, b);
}

/* The latest of the ends (0: never); ends is not empty. */
long long latest(const std::vector<long long> &ends)
{
    long long l = ends.front();
    for (long long e : ends)
        l = later(l, e);
    return l;
}

std::string mac_text(uint64_t key)
{
    unsigned char b[8];
    memcpy(b, &key, sizeof(b));
    char t[18];
    snprintf(t, sizeof(t), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return t;
}

} // namespace

uint32_t ip4_key(const std::string &ip)
{
    uint32_t a = 0;
    return inet_pton(AF_INET, ip.c_str(), &a) == 1 ? a : 0;
}

std::string ip4_text(uint32_t key)
{
    char t[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &key, t, sizeof(t)) ? t : "";
}

uint64_t mac_key(const std::string &mac)
{
    unsigned char b[8] = {0};
    if (mac.size() != 17)
        return 0;
    for (int i = 0; i < 6; i++) {
        unsigned v = 0;
        for (int j = 0; j < 2; j++) {
            char c = mac[i * 3 + j];
            int d = isdigit((unsigned char)c) ? c - '0'
                    : c >= 'a' && c <= 'f'    ? c - 'a' + 10
                    : c >= 'A' && c <= 'F'    ? c - 'A' + 10
                                              : -1;
            if (d < 0)
                return 0;
            v = v * 16 + (unsigned)d;
        }
        if (i < 5 && mac[i * 3 + 2] != ':')
            return 0;
        b[i] = (unsigned char)v;
    }
    uint64_t key;
    memcpy(&key, b, sizeof(key));
    return key;
}

void MacIndex::add(const std::string &mac, long long until_ms)
{
    if (uint64_t k = mac_key(mac))
        ends_.emplace(k, until_ms);
}

void MacIndex::remove(const std::string &mac, long long until_ms)
{
    auto [from, to] = ends_.equal_range(mac_key(mac));
    for (auto it = from; it != to; ++it)
        if (it->second == until_ms) {
            ends_.erase(it);
            return;
        }
}

std::vector<long long> MacIndex::ends_of(uint64_t key) const
{
    std::vector<long long> v;
    auto [from, to] = ends_.equal_range(key);
    for (auto it = from; it != to; ++it)
        v.push_back(it->second);
    return v;
}

void MacIndex::build(const Model &m)
{
    ends_.clear();
    ends_.reserve(m.auth.size() + m.temp.size());
    for (const auto &[ip, a] : m.auth)
        add(a.mac, a.until_ms);
    for (const auto &[ip, p] : m.temp)
        add(p.mac, p.until_ms);
}

void MacIndex::changes(Changes &c, const std::vector<Edit> &edits, long long now) const
{
    // the touched MACs' ends, before and after
    std::map<uint64_t, std::pair<std::vector<long long>, std::vector<long long>>> ends;
    for (const Edit &e : edits)
        if (uint64_t k = mac_key(e.mac); k && !ends.count(k)) {
            std::vector<long long> v = ends_of(k);
            ends[k] = {v, v};
        }
    for (const Edit &e : edits) {
        uint64_t k = mac_key(e.mac);
        if (!k)
            continue;
        std::vector<long long> &v = ends[k].second;
        if (e.in) {
            v.push_back(e.until_ms);
        } else if (auto x = std::find(v.begin(), v.end(), e.until_ms); x != v.end()) {
            v.erase(x);
        }
    }
    std::map<std::string, long long> was, next;
    for (const auto &[k, v] : ends) {
        std::string mac = mac_text(k);
        if (!v.first.empty())
            was[mac] = latest(v.first);
        if (!v.second.empty())
            next[mac] = latest(v.second);
    }
    mac_changes(c, was, next, now);
}

std::map<std::string, long long> mac_ends(const Model &m)
{
    std::map<std::string, long long> ends;
    auto note = [&](const std::string &mac, long long until) {
        if (mac.empty())
            return;
        auto [it, fresh] = ends.emplace(mac, until);
        if (!fresh)
            it->second = later(it->second, until);
    };
    for (const auto &[ip, a] : m.auth)
        note(a.mac, a.until_ms);
    for (const auto &[ip, p] : m.temp)
        note(p.mac, p.until_ms);
    return ends;
}

Model settings_of(const Model &m)
{
    // every member but auth, temp and garden
    Model s;
    s.present = m.present;
    s.enabled = m.enabled;
    s.ap_auth = m.ap_auth;
    s.expire_time = m.expire_time;
    s.aging_time = m.aging_time;
    s.capi_port = m.capi_port;
    s.portal_ip6 = m.portal_ip6;
    s.ifaces = m.ifaces;
    for (int k = 0; k < WHITE_KIND_NUM; k++)
        s.white[k] = m.white[k];
    return s;
}

void mac_changes(Changes &c, const std::map<std::string, long long> &was,
                 const std::map<std::string, long long> &next, long long now)
{
    merge(was, next, [&](const std::string &mac, const long long *x, const long long *y) {
        if (x && y && (*x == 0) == (*y == 0) && std::llabs(*x - *y) < 1000 &&
            (timeout_left(*x, now) == 0) == (timeout_left(*y, now) == 0))
            return;
        if (x)
            c.remove("auth_macs", mac);
        if (y)
            c.add("auth_macs", mac, timeout_left(*y, now));
    });
}

void settings_changes(Changes &c, const Model &a, const Model &b)
{
    if (rules_differ(a, b))
        c.text_before(rules(b));
    // a domain that leaves the list takes the addresses dnsmasq put with it
    // (dnsmasq, restarted, puts those of the others again as it answers)
    if (std::any_of(a.white[WHITE_URL].begin(), a.white[WHITE_URL].end(),
                    [&](const std::string &d) { return !b.white[WHITE_URL].count(d); }))
        c.text_before("flush set inet admitd white_url\nflush set inet admitd white_url6\n");
    for (int k = 0; k < WHITE_KIND_NUM; k++) {
        if (k == WHITE_URL)
            continue; // dnsmasq fills white_url and white_url6
        for (const std::string &e : a.white[k])
            if (!b.white[k].count(e))
                c.remove(kWhiteSet[k], e);
        for (const std::string &e : b.white[k])
            if (!a.white[k].count(e))
                c.add(kWhiteSet[k], e, 0);
    }
}

std::string diff(const Model &a, const Model &b, long long now)
{
    Changes c;
    settings_changes(c, a, b);
    // a new aging time: every admitted client starts a fresh idle time
    bool aging_moved = a.aging_time != b.aging_time;
    if (aging_moved)
        c.text_before("flush set inet admitd active\nflush set inet admitd active6\n");
    merge(a.auth, b.auth, [&](const std::string &ip, const Admission *x, const Admission *y) {
        auth_change(c, ip, x, y, aging_moved ? 0 : b.aging_time, now);
        if (aging_moved && y && b.aging_time > 0)
            c.add("active", ip, b.aging_time * 1000);
    });
    merge(a.temp, b.temp, [&](const std::string &ip, const Pass *x, const Pass *y) {
        temp_change(c, ip, x, y, now);
    });
    mac_changes(c, mac_ends(a), mac_ends(b), now);
    return c.text();
}

std::string full_build(const Model &m, long long now)
{
    Model empty;
    empty.aging_time = m.aging_time; // the elements of @active come with the admissions
    empty.ifaces = m.ifaces;
    empty.enabled = m.enabled;
    empty.capi_port = m.capi_port;
    empty.portal_ip6 = m.portal_ip6;
    std::string garden;
    for (const std::string &a : m.garden)
        garden += std::string("add element inet admitd ") +
                  (a.find(':') == std::string::npos ? "white_url" : "white_url6") + " { " + a +
                  " }\n";
    return "add table inet admitd\ndelete table inet admitd\n" + std::string(kTableDef) + rules(m) +
           garden + diff(empty, m, now);
}

} // namespace nft
} // namespace kmod
