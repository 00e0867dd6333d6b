#include "km_doc.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <limits.h>
#include <math.h>
#include <string.h>

#include <algorithm>

namespace kmod
{

namespace
{

bool is_printable_text(const char *text, size_t max)
{
    if (!text)
        return false;
    size_t n = strlen(text);
    if (n == 0 || n > max)
        return false;
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative and being
    // refused as control characters.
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
    // The range test must come before the cast below, because converting a double that does not
    // fit is undefined. With limits 1 and 65535, 80 passes while 80.5 and 65536 fail.
    if (!isfinite(d) || d != floor(d) || d < (double)lo || d > (double)hi)
        return false;
    out = (long long)d;
    return true;
}

// Null stands for both a missing key and a value of another type. The pointer belongs to the
// document, so callers copy the text.
const char *get_string(const cJSON *obj, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(v) ? v->valuestring : nullptr;
}

int refuse()
{
    return KM_PORTAL_ERR_INVALID;
}

} // namespace

const char *white_kind_name(int kind)
{
    static const char *const names[WHITE_KIND_NUM] = {"Mac", "Ip", "Url"};
    return kind >= 0 && kind < WHITE_KIND_NUM ? names[kind] : "";
}

bool doc_is_ipv4(const char *text)
{
    struct in_addr a;
    // inet_pton wants all four decimal parts, so a short form such as "10.1" is refused.
    return text && inet_pton(AF_INET, text, &a) == 1;
}

/* The module holds addresses as bytes, so that is how it shows them. */
bool doc_mac_canonical(const char *text, std::string &out)
{
    if (!text || strlen(text) != 17)
        return false;
    out.clear();
    for (int i = 0; i < 17; i++) {
        char c = text[i];
        // Indexes 2, 5, 8, 11 and 14 are the separators; the other twelve must be hex digits.
        // "AA-BB-CC-DD-EE-FF" becomes "aa:bb:cc:dd:ee:ff".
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

int doc_parse_white(const cJSON *doc, bool want_entries, int &kind,
                    std::vector<std::string> &entries)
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
    for (int k = 0; k < WHITE_KIND_NUM; k++)
        if (strcmp(word->valuestring, white_kind_name(k)) == 0)
            kind = k;
    if (kind < 0)
        return refuse();
    // The word in "Type" is also the key of its list: "Ip" selects WHITE_IP and then needs an
    // array under "Ip".
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(doc, white_kind_name(kind));
    if (!cJSON_IsArray(list))
        return refuse();
    // Without want_entries the list must still be present as an array, but its items are not
    // looked at.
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
        case WHITE_MAC:
            if (!doc_mac_canonical(text, entry))
                return refuse();
            break;
        case WHITE_IP:
            if (!doc_is_ipv4(text))
                return refuse();
            entry = text;
            break;
        default:
            if (!is_printable_text(text, 255))
                return refuse();
            entry = text;
            break;
        }
        // Comparing the canonical form makes two spellings of one MAC count as a duplicate. The
        // search is linear and also covers entries the caller already had in the vector.
        if (std::find(entries.begin(), entries.end(), entry) == entries.end())
            entries.push_back(entry);
    }
    return KM_PORTAL_OK;
}

int doc_parse_user(const cJSON *doc, bool adding, UserDoc &u)
{
    if (!cJSON_IsObject(doc))
        return refuse();
    const char *ip = get_string(doc, "Ip");
    const cJSON *temp = cJSON_GetObjectItemCaseSensitive(doc, "Temp");
    if (!doc_is_ipv4(ip) || !cJSON_IsBool(temp))
        return refuse();
    u.ip = ip;
    u.temp = cJSON_IsTrue(temp);
    const cJSON *mac = cJSON_GetObjectItemCaseSensitive(doc, "Mac");
    if (mac && !(cJSON_IsString(mac) && doc_mac_canonical(mac->valuestring, u.mac)))
        return refuse();
    if (adding && !u.temp && !get_whole(doc, "ExpireTime", 0, INT_MAX, u.expire_time))
        return refuse();
    return KM_PORTAL_OK;
}

int doc_parse_timer(const cJSON *doc, const char *key, long long &value)
{
    if (!cJSON_IsObject(doc) || !get_whole(doc, key, 0, INT_MAX, value))
        return refuse();
    return KM_PORTAL_OK;
}

int doc_parse_interfaces(const cJSON *doc, std::vector<Interface> &items)
{
    const cJSON *arr =
        cJSON_IsObject(doc) ? cJSON_GetObjectItemCaseSensitive(doc, "InterfaceAuthInfo") : nullptr;
    // A missing or mistyped array counts as 0 items and is refused by the lower limit.
    int n = cJSON_IsArray(arr) ? cJSON_GetArraySize(arr) : 0;
    if (n < 1 || n > KM_PORTAL_IFACE_ITEMS_MAX)
        return refuse();
    const cJSON *item;
    cJSON_ArrayForEach(item, arr)
    {
        Interface i;
        long long port = 0;
        const char *name = get_string(item, "Interface");
        const char *ip = get_string(item, "Ip");
        const char *url = get_string(item, "Url");
        // These tests also keep null pointers out of the std::string assignments below. An empty
        // "Url" is accepted, a missing one is not.
        if (!cJSON_IsObject(item) || !get_whole(item, "RedirectPort", 1, 65535, port) ||
            !is_printable_text(name, 32) || !doc_is_ipv4(ip) || !url ||
            (url[0] && !is_printable_text(url, 255))) {
            // Drops the good items read before the bad one, so a refused document leaves no
            // partial list.
            items.clear();
            return refuse();
        }
        i.port = (int)port;
        i.name = name;
        i.ip = ip;
        i.url = url;
        items.push_back(i);
    }
    return KM_PORTAL_OK;
}

} // namespace kmod
