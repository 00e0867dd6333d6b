/* The state document of the nftables backend, read from nft's JSON listing
 * of the table (see km_nft_state.h and km_nft.cpp for what each set and
 * chain holds). */
#include "km_nft_state.h"

#include "cjson_extras.h"

#include <string.h>

#include <vector>

namespace kmod
{

namespace
{

const cJSON *member(const cJSON *obj, const char *key)
{
    return cJSON_GetObjectItemCaseSensitive(obj, key);
}

/* One element of a set: its value and, when it has one, its time-out and
 * the seconds left (-1 without). */
struct Elem {
    std::string val;
    std::string mac; // of a concatenated element (IPv4 . MAC)
    long long timeout = -1, expires = -1;
};

/* A set's elements: bare values, or {"elem": {"val", "timeout", "expires"}}. */
std::vector<Elem> elements(const cJSON *set)
{
    std::vector<Elem> out;
    const cJSON *e;
    cJSON_ArrayForEach(e, member(set, "elem"))
    {
        const cJSON *inner = member(e, "elem");
        const cJSON *val = inner ? member(inner, "val") : e;
        Elem x;
        const cJSON *concat = member(val, "concat");
        if (cJSON_IsArray(concat) && cJSON_GetArraySize(concat) == 2 &&
            cJSON_IsString(cJSON_GetArrayItem(concat, 0)) &&
            cJSON_IsString(cJSON_GetArrayItem(concat, 1))) {
            x.val = cJSON_GetArrayItem(concat, 0)->valuestring;
            x.mac = cJSON_GetArrayItem(concat, 1)->valuestring;
        } else if (cJSON_IsString(val)) {
            x.val = val->valuestring;
        } else {
            continue;
        }
        const cJSON *t = member(inner, "timeout"), *left = member(inner, "expires");
        if (cJSON_IsNumber(t)) {
            x.timeout = (long long)t->valuedouble;
            x.expires = cJSON_IsNumber(left) ? (long long)left->valuedouble : x.timeout;
        }
        out.push_back(x);
    }
    return out;
}

/* The matched value of a rule's {"match": {"left": ..., "right": ...}}
 * whose left side is {kind: {key: value}}, as "meta": {"key": "iifname"};
 * null when the rule has no such match. */
const cJSON *matched(const cJSON *exprs, const char *kind, const char *key, const char *value)
{
    const cJSON *x;
    cJSON_ArrayForEach(x, exprs)
    {
        const cJSON *m = member(x, "match");
        const cJSON *left = member(member(m, "left"), kind);
        if (strcmp(cJSON_GetString(m, "op", ""), "==") == 0 &&
            strcmp(cJSON_GetString(left, key, ""), value) == 0)
            return member(m, "right");
    }
    return nullptr;
}

/* The first expression of the rule with that key, as "dnat" or "set". */
const cJSON *statement(const cJSON *exprs, const char *key)
{
    const cJSON *x;
    cJSON_ArrayForEach(x, exprs)
    {
        if (const cJSON *s = member(x, key))
            return s;
    }
    return nullptr;
}

/* {"RedirectPort", "Interface", "Ip"} of a redirect rule of "intercept"
 * (iifname "dev" tcp dport 80 dnat ip to ip:port), or null. */
cJSON *redirect_of(const cJSON *exprs)
{
    const cJSON *dev = matched(exprs, "meta", "key", "iifname");
    const cJSON *dport = matched(exprs, "payload", "field", "dport");
    const cJSON *dnat = statement(exprs, "dnat");
    const cJSON *addr = member(dnat, "addr"), *port = member(dnat, "port");
    if (!cJSON_IsString(dev) || dev->valuestring[0] == '@' || !cJSON_IsNumber(dport) ||
        dport->valuedouble != 80 || !cJSON_IsString(addr) || !cJSON_IsNumber(port))
        return nullptr;
    if (strchr(addr->valuestring, ':'))
        return nullptr; // the IPv6 twin of an interface's rule ("portal.ipv6")
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "RedirectPort", port->valuedouble);
    cJSON_AddStringToObject(o, "Interface", dev->valuestring);
    cJSON_AddStringToObject(o, "Ip", addr->valuestring);
    return o;
}

cJSON *values(const std::vector<Elem> &elems)
{
    cJSON *a = cJSON_CreateArray();
    for (const Elem &e : elems)
        cJSON_AddStringToArray(a, e.val.c_str());
    return a;
}

/* "AuthUsers" or "TempUsers" entries. */
cJSON *users(const std::vector<Elem> &elems, bool with_expire, long long now)
{
    cJSON *a = cJSON_CreateArray();
    for (const Elem &e : elems) {
        cJSON *u = cJSON_CreateObject();
        cJSON_AddStringToObject(u, "Ip", e.val.c_str());
        if (!e.mac.empty())
            cJSON_AddStringToObject(u, "Mac", e.mac.c_str());
        if (e.timeout >= 0) {
            long long until = now + e.expires;
            if (with_expire)
                cJSON_AddNumberToObject(u, "ExpireTime", (double)e.timeout);
            cJSON_AddNumberToObject(u, "Since", (double)(until - e.timeout));
            cJSON_AddNumberToObject(u, "Until", (double)until);
        }
        cJSON_AddItemToArray(a, u);
    }
    return a;
}

} // namespace

cJSON *nft_state_doc(const std::string &listing, long long now)
{
    cJSON *doc = cJSON_Parse(listing.c_str());
    const cJSON *items = member(doc, "nftables");
    if (!cJSON_IsArray(items)) {
        cJSON_Delete(doc);
        return nullptr;
    }
    std::vector<Elem> mac, ip, url, auth, temp;
    bool enabled = false;
    long long aging = 0;
    cJSON *ifaces = cJSON_CreateArray();
    const cJSON *item;
    cJSON_ArrayForEach(item, items)
    {
        if (const cJSON *set = member(item, "set")) {
            std::string name = cJSON_GetString(set, "name", "");
            std::vector<Elem> *into = name == "white_mac"                          ? &mac
                                      : name == "white_ip"                         ? &ip
                                      : name == "white_url" || name == "white_url6" ? &url
                                      : name == "auth_users" || name == "auth_ips" ? &auth
                                      : name == "temp_users" || name == "temp_ips" ? &temp
                                                                                   : nullptr;
            if (into) {
                std::vector<Elem> more = elements(set);
                into->insert(into->end(), more.begin(), more.end());
            }
            continue;
        }
        const cJSON *rule = member(item, "rule");
        if (!rule)
            continue;
        std::string chain = cJSON_GetString(rule, "chain", "");
        const cJSON *exprs = member(rule, "expr");
        if (chain == "gate") { // rules only while something is held
            enabled = true;
        } else if (chain == "activity") {
            const cJSON *update = statement(exprs, "set");
            const cJSON *t = member(member(member(update, "elem"), "elem"), "timeout");
            if (cJSON_IsNumber(t))
                aging = (long long)t->valuedouble;
        } else if (chain == "intercept") {
            if (cJSON *r = redirect_of(exprs))
                cJSON_AddItemToArray(ifaces, r);
        }
    }
    cJSON_Delete(doc);

    cJSON *st = cJSON_CreateObject();
    cJSON_AddBoolToObject(st, "Present", true);
    cJSON_AddBoolToObject(st, "Enabled", enabled);
    cJSON_AddNumberToObject(st, "AgingTime", (double)aging);
    cJSON *white = cJSON_AddObjectToObject(st, "WhiteList");
    cJSON_AddItemToObject(white, "Mac", values(mac));
    cJSON_AddItemToObject(white, "Ip", values(ip));
    cJSON_AddItemToObject(white, "UrlAddresses", values(url));
    cJSON_AddItemToObject(st, "AuthUsers", users(auth, true, now));
    cJSON_AddItemToObject(st, "TempUsers", users(temp, false, now));
    if (enabled)
        cJSON_AddItemToObject(st, "Interfaces", ifaces);
    else
        cJSON_Delete(ifaces);
    return st;
}

} // namespace kmod
