/* The captive-portal API: its server, its answers and its DHCP option. */
#include "capi.h"

#include "bounded_str.h"
#include "cfm.h"
#include "db.h"
#include "dhcp_option.h"
#include "events.h"
#include "metrics.h"
#include "km_portal.h"
#include "online.h"
#include "online_user.h"
#include "portal.h"
#include "portal_auth.h"
#include "portal_lookup.h"
#include "prod_common_debug.h"
#include "redirect.h"
#include "sys.h"

#include <cjson/cJSON.h>

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace
{

/* The port the server was started on; 0 before. */
std::atomic<int> g_capi_port{0};

struct RowFree {
    void operator()(db_row_t *r) const { free(r); }
};
using Row = std::unique_ptr<db_row_t, RowFree>;

/* What the API tells one client. */
struct capi_view {
    bool captive = true;
    std::string portal_url;           // "user-portal-url"; empty: left out
    std::string venue_url;            // "venue-info-url"; empty: left out
    long long seconds_remaining = -1; // "seconds-remaining"; below 0: left out
    int can_extend = -1;              // "can-extend-session"; below 0: left out
};

bool capi_valid_host(const char *host)
{
    size_t len = strlen(host);
    if (len == 0 || len > 253 || host[0] == '-' || host[0] == '.')
        return false;
    for (const char *p = host; *p; p++) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_'))
            return false;
    }
    return true;
}

/* Path characters that need no encoding in a URI, a DHCP option or a log. */
bool capi_valid_path(const char *path)
{
    for (const char *p = path; *p; p++) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '~' || c == '/'))
            return false;
    }
    return true;
}

/* An absolute http(s) URL of printable characters that a URL may hold. */
bool capi_valid_url(const char *url)
{
    if (strncmp(url, "https://", 8) != 0 && strncmp(url, "http://", 7) != 0)
        return false;
    for (const unsigned char *p = (const unsigned char *)url; *p; p++) {
        if (*p <= ' ' || *p >= 0x7f || strchr("\"<>\\^`{|}", *p))
            return false;
    }
    return true;
}

/* The portal's first host name, or false when it is no usable name. */
bool capi_host(char *out, size_t size)
{
    return portal_hostname(1, out, size) == 0 && capi_valid_host(out);
}

/* The API's path with a leading "/" ("/captive-portal/api"), or false when
 * the setting is no usable path. */
bool capi_path(char *out, size_t size)
{
    char value[256] = "";
    if (!GetValue(CAPI_PATH_KEY, value) || value[0] == '\0')
        str_copy(value, CAPI_PATH_DEFAULT);
    const char *p = value;
    while (*p == '/')
        p++;
    return capi_valid_path(p) && str_fmt(out, size, "/%s", p) == 0;
}

/* The port setting key (1 to 65535), or its default when unset or no port
 * (logged). */
int capi_port_of(const char *key, int fallback)
{
    char text[16] = "";
    if (!GetValue(key, text) || text[0] == '\0')
        return fallback;
    char *end = nullptr;
    long n = strtol(text, &end, 10);
    if (*end != '\0' || n < 1 || n > 65535) {
        PROD_DBG_ERR(PORTAL_LOG, "%s is not a port, using %d", key, fallback);
        return fallback;
    }
    return (int)n;
}

int capi_port_setting()
{
    return capi_port_of(CAPI_PORT_KEY, CAPI_PORT_DEFAULT);
}

/* The file a certificate setting names, below the root; empty when unset. */
std::string capi_file_setting(const char *key)
{
    char value[256] = "";
    char path[512] = "";
    if (!GetValue(key, value) || value[0] == '\0')
        return "";
    if (root_path(path, sizeof(path), value) != 0) {
        PROD_DBG_ERR(PORTAL_LOG, "%s is too long", key);
        return "";
    }
    return path;
}

/* Seconds until the admission of an online row ends, never below 0; -1
 * when it has no end of its own (online_seconds_left: the row's "end time",
 * UTC seconds, or for a row copied from a node that does not store the end,
 * its start and its policy's hours, as the module's time-out has it). */
long long capi_seconds_left(const db_row_t *user)
{
    online_admit_begin();
    long long left = online_seconds_left(user->values, (long long)time(nullptr));
    return left > 0 ? left : left == 0 ? -1 : 0;
}

/* Whether the client at ip is let through: the module admits ip, for the
 * device of the online row (or for the IP alone), and the requester is that
 * device: its MAC is seen_mac when given (an IPv6 client's, from the IPv6
 * neighbour table), otherwise the kernel's neighbour entry of ip. Anything
 * that cannot be read holds it. */
bool capi_admitted(const char *ip, const db_row_t *user, const char *seen_mac)
{
    const char *row_mac = user->values[AUTH_OL_COL_MAC].s;
    unsigned char want[6], bound[6], seen[6];
    if (!row_mac || !mac_str_to_bin(row_mac, want)) {
        PROD_DBG_DBG(PORTAL_LOG, "%s: its online row names no device", ip);
        return false;
    }
    int admitted = 0;
    char mac[32] = "";
    int rc = km_portal_auth_user_query(ip, &admitted, mac, sizeof(mac));
    if (rc != KM_PORTAL_OK) {
        PROD_DBG_DBG(PORTAL_LOG, "%s: the module cannot be asked: %s", ip, km_portal_strerror(rc));
        return false;
    }
    if (!admitted || (mac[0] && (!mac_str_to_bin(mac, bound) || memcmp(bound, want, 6) != 0))) {
        PROD_DBG_DBG(PORTAL_LOG, "%s: the module does not admit %s there", ip, row_mac);
        return false;
    }
    char neigh[32] = "";
    if (seen_mac)
        str_copy(neigh, seen_mac);
    if ((!seen_mac && !portal_neigh_mac(ip, neigh, sizeof(neigh))) ||
        !mac_str_to_bin(neigh, seen) ||
        memcmp(seen, want, 6) != 0) {
        PROD_DBG_DBG(PORTAL_LOG, "%s: the device there is %s, not %s", ip,
                     neigh[0] ? neigh : "unknown", row_mac);
        return false;
    }
    return true;
}

/* The client's portal policy as the redirect finds it: auth id and type, or
 * false when it has none. */
bool capi_policy(const char *ip, int *auth_id, int *portal_type)
{
    int id = portal_find_auth_id(ip);
    db_table_t *auth = get_portal_auth_table();
    if (id <= 0 || !auth)
        return false;
    Row row(auth->get(auth, id));
    if (!row)
        return false;
    *auth_id = id;
    *portal_type = row->values[PORTAL_COL_AUTH_TYPE].i;
    return true;
}

/* The view of the client at ip (IPv4, dotted; empty for an IPv6 client
 * whose IPv4 address is unknown), whose MAC is seen_mac when the caller
 * knows it (null: the neighbour entry of ip). */
capi_view capi_view_of(const char *ip, const char *seen_mac)
{
    capi_view v;
    char venue[256] = "";
    if (GetValue(CAPI_VENUE_KEY, venue) && venue[0] != '\0') {
        if (capi_valid_url(venue))
            v.venue_url = venue;
        else
            PROD_DBG_DBG(PORTAL_LOG, "%s is no http(s) URL: left out", CAPI_VENUE_KEY);
    }
    // nobody is held while the portal is off
    if (!portal_is_enable()) {
        v.captive = false;
        return v;
    }
    db_table_t *online = get_auth_ol_table();
    Row user(online && ip[0] ? online->find(online, AUTH_OL_COL_IP, db_str(ip)) : nullptr);
    v.captive = !user || !capi_admitted(ip, user.get(), seen_mac);
    if (!v.captive)
        v.seconds_remaining = capi_seconds_left(user.get());

    // an IPv6 client whose IPv4 address is unknown: the login page without
    // a policy, as the redirect gives it
    int auth_id = 0, type = 0;
    bool known = ip[0] != '\0';
    if (known && !capi_policy(ip, &auth_id, &type))
        return v;
    char host[256];
    if (capi_host(host, sizeof(host))) {
        // the web server's login page over TLS (port 443 of the portal only
        // sends browsers on to plain HTTP)
        int port = capi_port_of(CAPI_LOGIN_PORT_KEY, CAPI_LOGIN_PORT_DEFAULT);
        v.portal_url = "https://" + std::string(host) +
                       (port == 443 ? std::string() : ":" + std::to_string(port)) + "/" +
                       (known ? get_portal_rd_url(type) + std::string("?ID=") +
                                    std::to_string(auth_id)
                              : std::string(get_portal_rd_url(WEB_AUTH_TYPE_PASSWORD)));
    }
    if (!known)
        return v;
    // the same word as the redirect's: why the last session here ended
    if (const char *why = v.captive ? event_last_reason(ip) : nullptr; why && !v.portal_url.empty())
        v.portal_url += std::string("&reason=") + why;
    // a login from an address that has an online row is refused (also for
    // another device there, or a row that outlived its admission), so only a
    // held client without one, of a policy with a login page, can log in
    v.can_extend = v.captive && !user && type > WEB_AUTH_TYPE_MIN && type < WEB_AUTH_TYPE_MAX;
    return v;
}

struct JsonFree {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};

/* The view as JSON text (malloc'ed), or null when memory is short. */
char *capi_build_json(const capi_view &v)
{
    std::unique_ptr<cJSON, JsonFree> doc(cJSON_CreateObject());
    if (!doc || !cJSON_AddBoolToObject(doc.get(), "captive", v.captive))
        return nullptr;
    if (!v.portal_url.empty() &&
        !cJSON_AddStringToObject(doc.get(), "user-portal-url", v.portal_url.c_str()))
        return nullptr;
    if (!v.venue_url.empty() &&
        !cJSON_AddStringToObject(doc.get(), "venue-info-url", v.venue_url.c_str()))
        return nullptr;
    if (v.seconds_remaining >= 0 &&
        !cJSON_AddNumberToObject(doc.get(), "seconds-remaining", (double)v.seconds_remaining))
        return nullptr;
    if (v.can_extend >= 0 &&
        !cJSON_AddBoolToObject(doc.get(), "can-extend-session", v.can_extend != 0))
        return nullptr;
    return cJSON_PrintUnformatted(doc.get());
}

void capi_send(https_conn_t *peer, const std::string &resp)
{
    metrics_count_capi(resp.c_str());
    if (get_dbg_level(PORTAL_LOG) > PROD_DBG_DEBUG)
        prod_hexdump("sending", resp.data(), resp.size());
    if (https_send(peer, resp.data(), (int)resp.size()) != 0)
        PROD_DBG_ERR(PORTAL_LOG, "cannot send %zu bytes", resp.size());
}

/* An answer without a body. */
void capi_send_status(https_conn_t *peer, const char *status, const char *headers = "")
{
    capi_send(peer, std::string("HTTP/1.1 ") + status + "\r\nServer: portal-auth\r\n" + headers +
                        "Content-Length: 0\r\n\r\n");
}

/* The eventfd that tells the server's thread to look at the portal's
 * address again; -1 before the server starts. */
std::atomic<int> g_capi_rebind{-1};

/* The addresses the server listens on: the portal alias "lan.portal_ip", as
 * the portal restart gives it (a dotted IPv4 address), and the portal's
 * IPv6 address "portal.ipv6" when it holds a usable one; none when neither
 * does. */
int capi_listen_addr(char *out, size_t size)
{
    char ip[64] = "", v4[INET_ADDRSTRLEN] = "", v6[INET6_ADDRSTRLEN] = "";
    struct in_addr a;
    if (!GetValue("lan.portal_ip", ip) || strlen(ip) < 7 || inet_pton(AF_INET, ip, &a) != 1 ||
        !inet_ntop(AF_INET, &a, v4, sizeof(v4))) {
        PROD_DBG_ERR(PORTAL_LOG, "lan.portal_ip is no IPv4 address: the API does not listen on "
                                 "IPv4");
        v4[0] = '\0';
    }
    redirect_portal_ipv6(v6, sizeof(v6));
    if (!v4[0] && !v6[0])
        return -1;
    return str_fmt(out, size, "%s%s%s", v4, v4[0] && v6[0] ? " " : "", v6) == 0 ? 0 : -1;
}

void *capi_run_server(void *arg)
{
    (void)arg;
    set_thread_name("captive-api");
    std::string cert = capi_file_setting(CAPI_CERT_KEY);
    std::string key = capi_file_setting(CAPI_KEY_KEY);
    int port = g_capi_port.load();
    https_run_server_cert_following((uint16_t)port, capi_https_api, cert.c_str(), key.c_str(),
                                    g_capi_rebind.load(), capi_listen_addr);
    PROD_DBG_ERR(PORTAL_LOG, "captive-portal API server on port %d stopped", port);
    return nullptr;
}

} // namespace

void capi_https_api(uint16_t port_redirect, https_conn_t *peer, https_req_t *req)
{
    (void)port_redirect;
    if (!peer || !req || !req->method || !req->uri || !req->protocol)
        return;
    // the API is for TLS only, as its URI says
    if (strcmp(req->protocol, "https") != 0) {
        capi_send_status(peer, "400 Bad Request");
        return;
    }
    char path[260];
    if (!capi_path(path, sizeof(path)) || strcmp(req->uri, path) != 0) {
        capi_send_status(peer, "404 Not Found");
        return;
    }
    bool head = strcmp(req->method, "HEAD") == 0;
    if (!head && strcmp(req->method, "GET") != 0) {
        capi_send_status(peer, "405 Method Not Allowed", "Allow: GET, HEAD\r\n");
        return;
    }

    // an IPv6 client is the device of its IPv4 address, with the MAC the
    // IPv6 neighbour table names
    char ip[INET_ADDRSTRLEN] = "", from[HTTPS_PEER_IP_LEN] = "";
    struct in_addr v4;
    portal_device_t dev;
    memset(&dev, 0, sizeof(dev));
    bool v6 = !https_peer_ipv4(peer, &v4);
    https_peer_ip(peer, from, sizeof(from));
    if (!v6)
        inet_ntop(AF_INET, &v4, ip, sizeof(ip));
    else if (portal_device_of_ipv6(from, &dev))
        str_copy(ip, dev.ipv4);
    char *json = capi_build_json(capi_view_of(ip, v6 ? dev.mac : nullptr));
    if (!json) {
        PROD_DBG_ERR(PORTAL_LOG, "out of memory");
        capi_send_status(peer, "500 Internal Server Error");
        return;
    }
    std::string body(json);
    cJSON_free(json);
    PROD_DBG_DBG(PORTAL_LOG, "captive-portal API for %s (%s, %s): %s", from, ip[0] ? ip : "no IPv4",
                 v6 ? (dev.mac[0] ? dev.mac : "no MAC") : "IPv4", body.c_str());
    std::string resp = "HTTP/1.1 200 OK\r\nServer: portal-auth\r\n"
                       "Content-Type: application/captive+json\r\n"
                       "Cache-Control: private, no-store\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    if (!head)
        resp += body;
    capi_send(peer, resp);
}

int capi_uri(char *out, size_t size)
{
    char host[256], path[260];
    if (!capi_host(host, sizeof(host))) {
        PROD_DBG_ERR(PORTAL_LOG, "the portal's host name is no DNS name: no API URI");
        return -1;
    }
    if (!capi_path(path, sizeof(path))) {
        PROD_DBG_ERR(PORTAL_LOG, "%s holds more than letters, digits and - . _ ~ /: no API URI",
                     CAPI_PATH_KEY);
        return -1;
    }
    int port = g_capi_port.load();
    if (port == 0)
        port = capi_port_setting();
    if (str_fmt(out, size, "https://%s:%d%s", host, port, path) != 0) {
        PROD_DBG_ERR(PORTAL_LOG, "the API URI is too long");
        return -1;
    }
    return 0;
}

void capi_dhcp_option_apply(int portal_on)
{
    char on[8] = "";
    GetValue(CAPI_DHCP_KEY, on);
    if (on[0] != '\0' && strcmp(on, "0") != 0 && strcmp(on, "1") != 0)
        PROD_DBG_ERR(PORTAL_LOG, "%s is neither 0 nor 1: taken as 1", CAPI_DHCP_KEY);
    char uri[512];
    if (portal_on && strcmp(on, "0") != 0 && capi_uri(uri, sizeof(uri)) == 0) {
        if (dhcp_option_set_text(CAPI_DHCP_OPTION, uri) != 0)
            PROD_DBG_ERR(PORTAL_LOG, "cannot hand out %s by DHCP", uri);
        else
            PROD_DBG_DBG(PORTAL_LOG, "DHCP option %d: %s", CAPI_DHCP_OPTION, uri);
        if (dhcp_option6_set_text(CAPI_DHCP6_OPTION, uri) != 0)
            PROD_DBG_ERR(PORTAL_LOG, "cannot hand out %s by DHCPv6", uri);
        else
            PROD_DBG_DBG(PORTAL_LOG, "DHCPv6 option %d: %s", CAPI_DHCP6_OPTION, uri);
        return;
    }
    if (dhcp_option_del(CAPI_DHCP_OPTION) != 0)
        PROD_DBG_ERR(PORTAL_LOG, "cannot withdraw DHCP option %d", CAPI_DHCP_OPTION);
    if (dhcp_option6_del(CAPI_DHCP6_OPTION) != 0)
        PROD_DBG_ERR(PORTAL_LOG, "cannot withdraw DHCPv6 option %d", CAPI_DHCP6_OPTION);
}

int capi_start_server(void)
{
    static std::once_flag once;
    static int started = 0;
    std::call_once(once, [] {
        g_capi_port.store(capi_port_setting());
        int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) {
            PROD_DBG_ERR(PORTAL_LOG, "cannot make the API's eventfd: %s", strerror(errno));
            return;
        }
        g_capi_rebind.store(fd);
        started = start_thread(capi_run_server, nullptr);
        if (!started)
            PROD_DBG_ERR(PORTAL_LOG, "cannot start the captive-portal API thread: %s",
                         strerror(errno));
    });
    return started;
}

void capi_follow_address(void)
{
    redirect_follow_address();
    int fd = g_capi_rebind.load();
    uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof(one)) != (ssize_t)sizeof(one))
        PROD_DBG_ERR(PORTAL_LOG, "cannot tell the API server to rebind: %s", strerror(errno));
}
