/*
 * Keeps waiting requests in a map keyed by random token. Each public call drops the entries that
 * have reached their age limit before it does its own work, so the size check, lookups and
 * settling see only live ones; no timer runs, and an expired entry stays in memory until the next
 * call.
 */
#include "pending.h"

#include <sys/random.h>

namespace web
{

namespace
{

std::string random_token()
{
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof(bytes), 0) != (ssize_t)sizeof(bytes))
        return "";
    static const char digits[] = "0123456789abcdef";
    std::string t;
    for (unsigned char b : bytes) {
        // High half first: byte 0x3f becomes "3f", so 16 bytes give 32 digits.
        t += digits[b >> 4];
        t += digits[b & 15];
    }
    return t;
}

} // namespace

void PendingTable::expire(long long now_ms)
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now_ms - it->second.made_ms >= keep_ms_)
            it = entries_.erase(it);
        else
            ++it;
    }
}

std::string PendingTable::add(const Pending &p, long long now_ms)
{
    expire(now_ms);
    if (entries_.size() >= max_)
        return "";
    std::string token = random_token();
    if (token.empty() || entries_.count(token))
        return "";
    Pending e = p;
    e.made_ms = now_ms;
    e.result = -1;
    entries_.emplace(token, e);
    return token;
}

const Pending *PendingTable::find(const std::string &token, long long now_ms)
{
    expire(now_ms);
    auto it = entries_.find(token);
    // Points into the map, so it holds only until a later call expires the entry.
    return it == entries_.end() ? nullptr : &it->second;
}

bool PendingTable::settle(const std::string &token, pending_kind_t kind, int result,
                          long long now_ms)
{
    expire(now_ms);
    auto it = entries_.find(token);
    if (it == entries_.end() || it->second.kind != kind)
        return false;
    it->second.result = result;
    return true;
}

} // namespace web
