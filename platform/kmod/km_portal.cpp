/* The bridge's operations on the simulated module: each call checks its
 * document completely first and only then changes the state, so that a
 * refused document leaves the module as it was. */
#include "km_portal.h"

#include "km_state.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <limits.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

using kmod::ModuleState;

namespace
{

bool is_ipv4(const char *text)
{
    struct in_addr a;
    return text && inet_pton(AF_INET, text, &a) == 1;
}

/* "aa:bb:cc:dd:ee:ff" (or with '-'), any case; canonical lower-case with ':'
 * into out. The module holds addresses as bytes, so that is how it shows
 * them. */
bool mac_canonical(const char *text, std::string &out)
{
    if (!text || strlen(text) != 17)
        return false;
    out.clear();
    for (int i = 0; i < 17; i++) {
        char c = text[i];
        if (i % 3 == 2) {
            if (c != ':' && c != '-')
                return false;
            out.push_back(':');
        } else {
            if (!isxdigit((unsigned char)c))
                return false;
            out.push_back((char)tolower((unsigned char)c));
        }
    }
    return true;
}

bool is_printable_text(const char *text, size_t max)
{
    if (!text)
        return false;
    size_t n = strlen(text);
    if (n == 0 || n > max)
        return false;
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)text[i] < 0x20 || text[i] == 0x7f)
            return false;
    return true;
}

/* A JSON number holding a whole value in [lo, hi]. */
bool get_whole(const cJSON *obj, const char *key, long long lo, long long hi, long long &out)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!cJSON_IsNumber(v))
        return false;
    double d = v->valuedouble;
    if (!isfinite(d) || d != floor(d) || d < (double)lo || d > (double)hi)
        return false;
    out = (long long)d;
    return true;
}

const char *get_string(const cJSON *obj, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(v) ? v->valuestring : nullptr;
}

int refuse()
{
    return KM_PORTAL_ERR_INVALID;
}

/* A white-list document: its kind and its entries (canonical, once each).
 * KM_PORTAL_OK or KM_PORTAL_ERR_INVALID. */
int parse_white(const cJSON *doc, bool want_entries, int &kind, std::vector<std::string> &entries)
{
    if (!cJSON_IsObject(doc))
        return refuse();
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(doc, "Type");
    if (!cJSON_IsArray(type) || cJSON_GetArraySize(type) != 1)
        return refuse();
    const cJSON *word = cJSON_GetArrayItem(type, 0);
    if (!cJSON_IsString(word))
        return refuse();
    kind = -1;
    for (int k = 0; k < kmod::WHITE_KIND_NUM; k++)
        if (strcmp(word->valuestring, kmod::white_kind_name(k)) == 0)
            kind = k;
    if (kind < 0)
        return refuse();
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(doc, kmod::white_kind_name(kind));
    if (!cJSON_IsArray(list))
        return refuse();
    if (!want_entries)
        return KM_PORTAL_OK;
    const cJSON *item;
    cJSON_ArrayForEach(item, list)
    {
        if (!cJSON_IsString(item))
            return refuse();
        std::string entry;
        const char *text = item->valuestring;
        switch (kind) {
        case kmod::WHITE_MAC:
            if (!mac_canonical(text, entry))
                return refuse();
            break;
        case kmod::WHITE_IP:
            if (!is_ipv4(text))
                return refuse();
            entry = text;
            break;
        default:
            if (!is_printable_text(text, 255))
                return refuse();
            entry = text;
            break;
        }
        if (std::find(entries.begin(), entries.end(), entry) == entries.end())
            entries.push_back(entry);
    }
    return KM_PORTAL_OK;
}

struct UserDoc {
    std::string ip;
    bool temp = false;
    long long expire_time = 0;
};

int parse_user(const cJSON *doc, bool adding, UserDoc &u)
{
    if (!cJSON_IsObject(doc))
        return refuse();
    const char *ip = get_string(doc, "Ip");
    const cJSON *temp = cJSON_GetObjectItemCaseSensitive(doc, "Temp");
    if (!is_ipv4(ip) || !cJSON_IsBool(temp))
        return refuse();
    u.ip = ip;
    u.temp = cJSON_IsTrue(temp);
    if (adding && !u.temp && !get_whole(doc, "ExpireTime", 0, INT_MAX, u.expire_time))
        return refuse();
    return KM_PORTAL_OK;
}

int set_flag(const char *name, bool ModuleState::*field, bool on)
{
    return kmod::with_state(kmod::NEED_PRESENT, name, [&](ModuleState &st) {
        st.*field = on;
        return (int)KM_PORTAL_OK;
    });
}

int set_timer(const char *name, const cJSON *doc, const char *key, long long ModuleState::*field)
{
    long long value = 0;
    bool ok = cJSON_IsObject(doc) && get_whole(doc, key, 0, INT_MAX, value);
    return kmod::with_state(kmod::NEED_PRESENT, name, [&](ModuleState &st) {
        if (!ok)
            return refuse();
        st.*field = value;
        return (int)KM_PORTAL_OK;
    });
}

} // namespace

const char *km_portal_strerror(int result)
{
    static const char *const texts[KM_PORTAL_RESULT_NUM] = {
        "ok",
        "module absent",
        "invalid document",
        "module table full",
        "state file unusable",
        "no event listener",
        "event not sent",
        "made to fail",
        "no module file",
        "module file not trusted",
        "module already loaded",
    };
    return result >= 0 && result < KM_PORTAL_RESULT_NUM ? texts[result] : "unknown result";
}

int km_portal_clear_white_list(const cJSON *doc)
{
    int kind = -1;
    std::vector<std::string> unused;
    int parsed = parse_white(doc, false, kind, unused);
    return kmod::with_state(kmod::NEED_PRESENT, "clear_white_list", [&](ModuleState &st) {
        if (parsed != KM_PORTAL_OK)
            return parsed;
        st.white[kind].clear();
        return (int)KM_PORTAL_OK;
    });
}

int km_portal_add_white_list(const cJSON *doc)
{
    int kind = -1;
    std::vector<std::string> entries;
    int parsed = parse_white(doc, true, kind, entries);
    return kmod::with_state(kmod::NEED_PRESENT, "add_white_list", [&](ModuleState &st) {
        if (parsed != KM_PORTAL_OK)
            return parsed;
        std::vector<std::string> list = st.white[kind];
        for (const std::string &e : entries)
            if (std::find(list.begin(), list.end(), e) == list.end())
                list.push_back(e);
        if (list.size() > KM_PORTAL_WHITE_MAX)
            return (int)KM_PORTAL_ERR_FULL;
        st.white[kind] = std::move(list);
        return (int)KM_PORTAL_OK;
    });
}

int km_portal_add_auth_user(const cJSON *doc)
{
    UserDoc u;
    int parsed = parse_user(doc, true, u);
    return kmod::with_state(kmod::NEED_PRESENT, "add_auth_user", [&](ModuleState &st) {
        if (parsed != KM_PORTAL_OK)
            return parsed;
        std::vector<kmod::AuthUser> &list = u.temp ? st.temps : st.users;
        long long now = kmod::now_seconds();
        kmod::AuthUser entry;
        entry.ip = u.ip;
        entry.since = now;
        if (u.temp) {
            entry.until = now + KM_PORTAL_TEMP_PASS_SECONDS;
        } else {
            entry.expire_time = u.expire_time;
            entry.until = u.expire_time > 0 ? now + u.expire_time : 0;
        }
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const kmod::AuthUser &x) { return x.ip == u.ip; });
        if (it != list.end()) {
            *it = entry; // admitted again: the new time counts
            return (int)KM_PORTAL_OK;
        }
        size_t max = u.temp ? KM_PORTAL_TEMP_MAX : KM_PORTAL_USERS_MAX;
        if (list.size() >= max)
            return (int)KM_PORTAL_ERR_FULL;
        list.push_back(entry);
        return (int)KM_PORTAL_OK;
    });
}

int km_portal_del_auth_user(const cJSON *doc)
{
    UserDoc u;
    int parsed = parse_user(doc, false, u);
    return kmod::with_state(kmod::NEED_PRESENT, "del_auth_user", [&](ModuleState &st) {
        if (parsed != KM_PORTAL_OK)
            return parsed;
        std::erase_if(u.temp ? st.temps : st.users,
                      [&](const kmod::AuthUser &x) { return x.ip == u.ip; });
        return (int)KM_PORTAL_OK;
    });
}

int km_portal_clear_auth_user(void)
{
    return kmod::with_state(kmod::NEED_PRESENT, "clear_auth_user", [](ModuleState &st) {
        st.users.clear();
        return (int)KM_PORTAL_OK;
    });
}

int km_portal_enable(void)
{
    return set_flag("enable", &ModuleState::enabled, true);
}

int km_portal_disable(void)
{
    return set_flag("disable", &ModuleState::enabled, false);
}

int km_portal_accesspoint_auth_enable(void)
{
    return set_flag("accesspoint_auth_enable", &ModuleState::ap_auth, true);
}

int km_portal_accesspoint_auth_disable(void)
{
    return set_flag("accesspoint_auth_disable", &ModuleState::ap_auth, false);
}

int km_portal_set_expire_time(const cJSON *doc)
{
    return set_timer("set_expire_time", doc, "ExpireTime", &ModuleState::expire_time);
}

int km_portal_set_aging_time(const cJSON *doc)
{
    return set_timer("set_aging_time", doc, "AgingTime", &ModuleState::aging_time);
}

int km_portal_clear_interface_auth_info(void)
{
    return kmod::with_state(kmod::NEED_PRESENT, "clear_interface_auth_info", [](ModuleState &st) {
        st.ifaces.clear();
        return (int)KM_PORTAL_OK;
    });
}

int km_portal_add_interface_auth_info(const cJSON *doc)
{
    std::vector<kmod::Interface> items;
    int parsed = KM_PORTAL_OK;
    const cJSON *arr =
        cJSON_IsObject(doc) ? cJSON_GetObjectItemCaseSensitive(doc, "InterfaceAuthInfo") : nullptr;
    int n = cJSON_IsArray(arr) ? cJSON_GetArraySize(arr) : 0;
    if (n < 1 || n > KM_PORTAL_IFACE_ITEMS_MAX)
        parsed = KM_PORTAL_ERR_INVALID;
    const cJSON *items_arr = parsed == KM_PORTAL_OK ? arr : nullptr;
    const cJSON *item;
    cJSON_ArrayForEach(item, items_arr)
    {
        kmod::Interface i;
        long long port = 0;
        const char *name = get_string(item, "Interface");
        const char *ip = get_string(item, "Ip");
        const char *url = get_string(item, "Url");
        if (!cJSON_IsObject(item) || !get_whole(item, "RedirectPort", 1, 65535, port) ||
            !is_printable_text(name, 32) || !is_ipv4(ip) || !url ||
            (url[0] && !is_printable_text(url, 255))) {
            parsed = KM_PORTAL_ERR_INVALID;
            break;
        }
        i.port = (int)port;
        i.name = name;
        i.ip = ip;
        i.url = url;
        items.push_back(i);
    }
    return kmod::with_state(kmod::NEED_PRESENT, "add_interface_auth_info", [&](ModuleState &st) {
        if (parsed != KM_PORTAL_OK)
            return parsed;
        std::vector<kmod::Interface> list = st.ifaces;
        for (const kmod::Interface &i : items) {
            auto it = std::find_if(list.begin(), list.end(),
                                   [&](const kmod::Interface &x) { return x.name == i.name; });
            if (it != list.end())
                *it = i;
            else
                list.push_back(i);
        }
        if (list.size() > KM_PORTAL_IFACES_MAX)
            return (int)KM_PORTAL_ERR_FULL;
        st.ifaces = std::move(list);
        return (int)KM_PORTAL_OK;
    });
}
