/* Redirect items to Linux interfaces, and the settings the rules read. */
#include "km_nft.h"

#include "cfm.h"
#include "cjson_extras.h"
#include "log.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdlib.h>

#include <algorithm>

namespace kmod
{
namespace nft
{

const char *const kLog = "portal";
const char *const kIfMapKey = "portal.nft.interfaces";

bool ifname_ok(const std::string &name)
{
    if (name.empty() || name.size() > 15 || name == "." || name == "..")
        return false;
    for (char c : name)
        if (!isalnum((unsigned char)c) && c != '_' && c != '.' && c != '-')
            return false;
    return true;
}

namespace
{

/* The setting as a JSON object; null (and why) when it is set to something
 * else, null with why empty when unset. */
cJSON *interface_map(std::string &why)
{
    char value[4096] = "";
    GetValue(kIfMapKey, value);
    if (!value[0])
        return nullptr;
    cJSON *map = cJSON_Parse(value);
    if (!cJSON_IsObject(map)) {
        cJSON_Delete(map);
        why = std::string(kIfMapKey) + " is not a JSON object of interface names";
        return nullptr;
    }
    return map;
}

} // namespace

void map_interfaces(const std::vector<Interface> &items, std::vector<Iface> &out,
                    std::map<std::string, std::string> &unmapped)
{
    std::string why;
    cJSON *map = interface_map(why);
    for (const Interface &item : items) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(map, item.name.c_str());
        if (v && !cJSON_IsString(v)) {
            unmapped[item.name] = std::string(kIfMapKey) + " maps it to something not a text";
            continue;
        }
        Iface i;
        i.item = item;
        i.dev = v ? v->valuestring : item.name;
        if (!ifname_ok(i.dev)) {
            unmapped[item.name] = "\"" + i.dev + "\" is no usable interface name (map it in " +
                                  kIfMapKey + (why.empty() ? "" : "; " + why) + ")";
            continue;
        }
        out.push_back(i);
    }
    cJSON_Delete(map);
}

std::vector<Iface> mapped_devices()
{
    std::string why;
    cJSON *map = interface_map(why);
    std::vector<Iface> out;
    const cJSON *v;
    cJSON_ArrayForEach(v, map)
    {
        if (!cJSON_IsString(v) || !ifname_ok(v->valuestring))
            continue;
        if (std::none_of(out.begin(), out.end(),
                         [&](const Iface &i) { return i.dev == v->valuestring; })) {
            Iface i;
            i.item.name = v->string ? v->string : "";
            i.dev = v->valuestring;
            out.push_back(i);
        }
    }
    cJSON_Delete(map);
    return out;
}

int capi_port_setting()
{
    char text[16] = "";
    if (!GetValue("portal.capi.port", text) || text[0] == '\0')
        return 8908;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    return end && *end == '\0' && v >= 1 && v <= 65535 ? (int)v : 8908;
}

std::string portal_ip6_setting()
{
    char text[128] = "";
    if (!GetValue("portal.ipv6", text) || text[0] == '\0')
        return "";
    struct in6_addr a;
    char canon[INET6_ADDRSTRLEN] = "";
    if (inet_pton(AF_INET6, text, &a) != 1 || !inet_ntop(AF_INET6, &a, canon, sizeof(canon))) {
        static std::string logged;
        if (logged != text) {
            logged = text;
            PROD_DBG_ERR(kLog,
                         "portal.ipv6 \"%s\" is no IPv6 address: held guests' IPv6 web "
                         "traffic is rejected, not diverted",
                         text);
        }
        return "";
    }
    return canon;
}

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
    // a failed transaction of thousands of elements echoes them all
    if (out.size() > 600)
        out = out.substr(0, 600) + " ...";
    return out;
}

} // namespace nft
} // namespace kmod
