/* Internal: the documents the bridge takes, read and checked. Both backends
 * (the simulated module and nftables) refuse exactly the same documents:
 * each reader checks the whole document before it returns, and a document
 * it refuses gives KM_PORTAL_ERR_INVALID with nothing filled in that the
 * caller may use. */
#ifndef PLATFORM_KM_DOC_H
#define PLATFORM_KM_DOC_H

#include "km_portal.h"

#include <string>
#include <vector>

namespace kmod
{

enum WhiteKind { WHITE_MAC = 0, WHITE_IP, WHITE_URL, WHITE_KIND_NUM };

/* "Mac", "Ip", "Url" by kind. */
const char *white_kind_name(int kind);

struct Interface {
    std::string name; // as the redirect item names it: an SSID or "vlanN"
    std::string ip;
    std::string url;
    int port = 0;
};

struct UserDoc {
    std::string ip;
    bool temp = false;
    // Whole seconds the admission lasts; 0 = the module's online time (the
    // global "ExpireTime"), and no limit only when that is 0 too.
    long long expire_time = 0;
    // The device the admission or pass is bound to: a canonical MAC, or empty
    // when the document names none (then the IP alone is admitted, as
    // documents without "Mac" always were).
    std::string mac;
};

/* An IPv4 address in dotted form. */
bool doc_is_ipv4(const char *text);

/* "aa:bb:cc:dd:ee:ff" (or with '-'), any case, into lower case with ':'. */
bool doc_mac_canonical(const char *text, std::string &out);

/* A white-list document: its kind and, when want_entries, its entries
 * (canonical MACs, IPv4 texts or printable URLs of at most 255 bytes, each
 * once, in document order). */
int doc_parse_white(const cJSON *doc, bool want_entries, int &kind,
                    std::vector<std::string> &entries);

/* A user document; "ExpireTime" (0 to INT_MAX) is required only when adding
 * an admission ("Temp" false); "Mac" is optional and, when there, must be a
 * MAC text (a withdrawal by IP withdraws whatever device holds the IP). */
int doc_parse_user(const cJSON *doc, bool adding, UserDoc &u);

/* A global document's timer under key: a whole number from 0 to INT_MAX. */
int doc_parse_timer(const cJSON *doc, const char *key, long long &value);

/* An interface document: 1 to KM_PORTAL_IFACE_ITEMS_MAX items, each with
 * "RedirectPort" (1 to 65535), "Interface" (1 to 32 printable bytes), "Ip"
 * (IPv4) and "Url" (empty or at most 255 printable bytes). */
int doc_parse_interfaces(const cJSON *doc, std::vector<Interface> &items);

} // namespace kmod

#endif
