/* The watcher thread of the nftables backend.
 *
 * nftables sends no event when an element times out, so the watcher:
 *   - ends admissions when their end comes, from a timer queue of the ends
 *     it knows (nftables times the element out at the same moment);
 *   - finds idle clients by one netlink dump of @active and one of @active6
 *     (a device's IPv6 keeps its admissions alive), at a pace
 *     of a quarter of the aging time (1 to 30 seconds), and never more
 *     often than keeps these looks within 2% of a core;
 *   - looks once a second whether the table is still there (its set
 *     "stamp" has its element, its chain "gate" its rules while guests are
 *     held) and builds it again from what it holds when someone else
 *     removed or flushed it.
 * Each client that left is dropped from the table and its
 * {"Type":"offline","Ip":...} event (the document the simulation sends)
 * waits, however many there are, until the listener takes it. One log line
 * tells each burst. */
#include "km_nft_backend.h"

#include "cjson_extras.h"
#include "log.h"

#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>

namespace kmod
{
namespace nft
{

namespace
{

/* The IPv4 (len 4) or MAC (len 6) elements of the set in nft's JSON
 * listing of it, packed as dump_set_keys packs them. */
bool listed_values(const std::string &json, size_t len, std::vector<uint64_t> &out)
{
    cJSON *doc = cJSON_Parse(json.c_str());
    const cJSON *items = cJSON_GetObjectItemCaseSensitive(doc, "nftables");
    bool ok = cJSON_IsArray(items);
    const cJSON *list = ok ? items : nullptr;
    const cJSON *item;
    cJSON_ArrayForEach(item, list)
    {
        const cJSON *set = cJSON_GetObjectItemCaseSensitive(item, "set");
        const cJSON *e;
        cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(set, "elem"))
        {
            const cJSON *inner = cJSON_GetObjectItemCaseSensitive(e, "elem");
            const cJSON *val = inner ? cJSON_GetObjectItemCaseSensitive(inner, "val") : e;
            if (!cJSON_IsString(val))
                continue;
            uint64_t a = 0;
            if (len == 6)
                a = mac_key(val->valuestring);
            else if (inet_pton(AF_INET, val->valuestring, &a) != 1)
                a = 0;
            if (a)
                out.push_back(a);
        }
    }
    cJSON_Delete(doc);
    return ok;
}

/* The calling thread's processor time in milliseconds. */
long long thread_cpu_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The keys of the table's set (len bytes each), by one netlink dump, or by
 * libnftables' listing on lib when that fails. */
bool list_keys(NftLib &lib, const char *set, size_t len, std::vector<uint64_t> &out,
               std::string &err)
{
    if (dump_set_keys("admitd", set, len, out, err))
        return true;
    out.clear();
    std::string listing;
    if (!lib.run(std::string("list set inet admitd ") + set + "\n", err, &listing, true))
        return false;
    if (!listed_values(listing, len, out)) {
        err = "the listing is no JSON document";
        return false;
    }
    return true;
}

long long idle_pace_ms(long long aging_time)
{
    return std::clamp(aging_time * 1000 / 4, 1000LL, 30000LL);
}

} // namespace

void NftBackend::watch()
{
    pthread_setname_np(pthread_self(), "kmnft");
    Lock lock(mu_);
    while (!stopping_) {
        long long now = now_ms();
        long long wake = next_probe_ms_;
        if (!timers_.empty())
            wake = std::min(wake, std::get<0>(*timers_.begin()));
        if (applied_.aging_time > 0 && !applied_.auth.empty())
            wake = std::min(wake, next_idle_ms_);
        if (!pending_.empty() && listener_ >= 0)
            wake = std::min(wake, now + 20);
        if (depth_ > 0)
            wake = std::max(wake, now + 50); // a batch is being made: its end wakes us
        wake_.wait_for(lock, std::chrono::milliseconds(std::max(wake - now, 1LL)));
        if (stopping_)
            break;
        if (depth_ > 0 || !started_ || !applied_.present)
            continue;
        now = now_ms();
        if (now >= next_probe_ms_) {
            probe_table();
            next_probe_ms_ = now_ms() + 1000;
        }
        settle_ends(now);
        if (applied_.aging_time > 0 && !applied_.auth.empty() && now >= next_idle_ms_) {
            // within 2% of a core with the rest of the watcher's work: a look
            // that cost c waits at least 60 c
            long long cost = thread_cpu_ms();
            check_idle(lock);
            cost = thread_cpu_ms() - cost;
            next_idle_ms_ = now_ms() + std::max(idle_pace_ms(applied_.aging_time), 60 * cost);
        }
        send_pending();
    }
}

void NftBackend::probe_table()
{
    // a table removed fails the listing; one emptied (its sets or its
    // chains) lacks the stamp or, while guests are held, the gate's drop
    std::string out, err;
    bool holding = applied_.enabled && !applied_.ifaces.empty();
    bool there =
        watch_lib_.run("list set inet admitd stamp\nlist chain inet admitd gate\n", err, &out) &&
        out.find("elements") != std::string::npos &&
        (!holding || out.find("drop") != std::string::npos);
    if (!there)
        rebuild(err.empty() ? "someone else emptied it" : "someone else removed it");
}

void NftBackend::settle_ends(long long now)
{
    std::vector<Departure> gone;
    std::vector<std::string> passes;
    while (!timers_.empty() && std::get<0>(*timers_.begin()) <= now) {
        auto [until, kind, key] = *timers_.begin();
        timers_.erase(timers_.begin());
        std::string ip = ip4_text(key);
        if (kind == AUTH_END) {
            auto it = applied_.auth.find(ip);
            if (it != applied_.auth.end() && it->second.until_ms == until)
                gone.push_back({ip, false});
        } else {
            auto it = applied_.temp.find(ip);
            if (it != applied_.temp.end() && it->second.until_ms == until)
                passes.push_back(ip);
        }
    }
    if (!passes.empty()) {
        Changes c;
        std::vector<MacIndex::Edit> edits;
        for (const std::string &ip : passes) {
            temp_change(c, ip, &applied_.temp[ip], nullptr, now);
            mac_edits(edits, applied_.temp, ip, nullptr);
        }
        macs_.changes(c, edits, now);
        if (run(c.text(), "dropping ended temporary passes") == KM_PORTAL_OK)
            for (const std::string &ip : passes)
                drop_entry(applied_.temp, ip);
        else
            for (const std::string &ip : passes)
                timers_.emplace(now + 1000, PASS_END, ip4_key(ip)); // again in a second
    }
    depart(gone);
}

/* Called with mu_ held (by lock); lets it go while it lists @active, which
 * takes a while with many admissions: admissions and withdrawals go on
 * meanwhile. Only admissions made before the listing are judged by it, and
 * none when @active was refilled meanwhile. */
void NftBackend::check_idle(Lock &lock)
{
    const unsigned long long listed_serial = admit_serial_, listed_epoch = epoch_;
    std::vector<uint64_t> active, active6;
    std::string err;
    lock.unlock();
    bool listed = list_keys(watch_lib_, "active", 4, active, err) &&
                  list_keys(watch_lib_, "active6", 6, active6, err);
    std::sort(active.begin(), active.end());
    std::sort(active6.begin(), active6.end());
    lock.lock();
    if (stopping_ || !started_ || !applied_.present || epoch_ != listed_epoch || depth_ > 0)
        return;
    if (!listed) {
        if (!list_failing_) // once, not every time
            PROD_DBG_ERR(kLog, "nftables: listing the active clients failed: %s",
                         one_line(err).c_str());
        list_failing_ = true;
        return;
    }
    list_failing_ = false;
    std::vector<Departure> gone;
    for (const auto &[ip, a] : applied_.auth) {
        // idle: neither its IPv4 nor its device's IPv6 was seen lately
        uint64_t addr = 0;
        uint64_t mac = a.mac.empty() ? 0 : mac_key(a.mac);
        if (a.serial <= listed_serial && inet_pton(AF_INET, ip.c_str(), &addr) == 1 &&
            !std::binary_search(active.begin(), active.end(), addr) &&
            !(mac && std::binary_search(active6.begin(), active6.end(), mac)))
            gone.push_back({ip, true});
    }
    depart(gone);
}

void NftBackend::depart(const std::vector<Departure> &gone)
{
    if (gone.empty())
        return;
    long long now = now_ms();
    Changes c;
    size_t idle = 0;
    std::vector<MacIndex::Edit> edits;
    for (const Departure &d : gone) {
        auth_change(c, d.ip, &applied_.auth[d.ip], nullptr, applied_.aging_time, now);
        mac_edits(edits, applied_.auth, d.ip, nullptr);
        idle += d.idle;
    }
    macs_.changes(c, edits, now);
    // reported only once it is really gone; else tried again
    if (run(c.text(), "dropping clients that left") != KM_PORTAL_OK) {
        for (const Departure &d : gone)
            if (!d.idle)
                timers_.emplace(now + 1000, AUTH_END, ip4_key(d.ip));
        return;
    }
    for (const Departure &d : gone) {
        drop_entry(applied_.auth, d.ip);
        pending_.push_back(d.ip);
    }
    PROD_DBG_DBG(kLog, "nftables: %zu clients left (%zu ended, %zu idle); %zu offline events wait",
                 gone.size(), gone.size() - idle, idle, pending_.size());
    send_pending();
}

/* Sends the waiting events to the listener, as many as it takes now; the
 * rest wait for the next round. */
void NftBackend::send_pending()
{
    auto it = sockets_.find(listener_);
    while (it != sockets_.end() && !pending_.empty()) {
        std::string text = "{\"Type\":\"offline\",\"Ip\":\"" + pending_.front() + "\"}";
        ssize_t n = send(it->second, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            int e = errno;
            if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) {
                // the listener closed its end without giving it back
                PROD_DBG_ERR(kLog, "nftables: %zu offline events wait: the listener is gone (%s)",
                             pending_.size(), strerror(e));
                listener_ = -1;
            }
            return;
        }
        pending_.pop_front();
    }
}

} // namespace nft
} // namespace kmod
