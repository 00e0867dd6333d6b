/* The redirect servers' handlers.
 *
 * Both answer from what they kept, and notice every change before the next
 * answer:
 *   - a client's policy (station, binding, policy row) is kept by client
 *     address until the station table's or the portal tables' database gets
 *     a commit, from any process (db_change_count: a read of the databases'
 *     WAL index headers, no transaction); wired stations are looked up every
 *     time, since the kernel's tables name their interface;
 *   - the fixed page is kept with its answer until inotify reports a change
 *     of the file or of its folder: the server loop watches the inotify
 *     descriptor and has its events read before the requests of the turn in
 *     which it is readable (a read that does not wait before every answer
 *     when the handler runs without that loop);
 *   - "lan.portal_ip" comes from the configuration store, which keeps what
 *     it read in the same way (cfm.cpp).
 * The answers are put together by copying their parts, without a format. */
#include "redirect.h"

#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bounded_str.h"
#include "cfm.h"
#include "db.h"
#include "events.h"
#include "mesh/sta.h"
#include "metrics.h"
#include "portal_auth.h"
#include "portal_lookup.h"
#include "prod_common_debug.h"
#include "sys.h"

namespace
{

const char *kMod = "portal";
const char *kPagePath = "/webroot/portal_https2http.html";

/* The redirect's answer, in the pieces that surround its fields:
 *   body:   "<html><head></head><body>This document has moved to <a
 *           href=\"http://%s/%s?data=%s&rd=%d\">here</a>.</body></html>"
 *   answer: "HTTP/1.1 302 Redirect\r\nServer: portal-auth\r\nLocation:
 *           http://%s/%s?data=%s&rd=%d\r\nContent-Length: %d\r\n\r\n%s"
 * with "&reason=%s" after the rd number when the client's last session on
 * this node ended (events.h: expired, quota, idle or kicked). */
constexpr std::string_view kBodyHead =
    "<html><head></head><body>This document has moved to <a href=\"http://";
constexpr std::string_view kBodyTail = "\">here</a>.</body></html>";
constexpr std::string_view kRespHead =
    "HTTP/1.1 302 Redirect\r\nServer: portal-auth\r\nLocation: http://";
constexpr std::string_view kRespLength = "\r\nContent-Length: ";
constexpr std::string_view kRespEnd = "\r\n\r\n";

/* Redirects answered since the process started; only grows. */
std::atomic<int> g_rd_count{0};

struct CFree {
    void operator()(void *p) const { free(p); }
};
using CText = std::unique_ptr<char, CFree>;

/* level: get_dbg_level(kMod), asked once for the request */
void send_logged(https_conn_t *peer, const char *resp, int len, int level)
{
    if (level > PROD_DBG_DEBUG)
        prod_hexdump("sending", resp, (size_t)len);
    if (https_send(peer, resp, len) != 0)
        PROD_DBG_ERR(kMod, "cannot send %d bytes", len);
}

void *run_thread(void *arg)
{
    void (*body)(void *) = (void (*)(void *))arg;
    body(nullptr);
    return nullptr;
}

void set_name(const char *name)
{
    pthread_setname_np(pthread_self(), name);
}

/* Policies by client address, with the change counts of the two databases
 * they were read at. One per server thread. */
struct PolicyCache {
    struct Entry {
        int auth_id;
        int portal_type;
        portal_lookup_t lookup; /* its trace is written again on every use */
    };
    db_table_t *stations = nullptr;
    db_table_t *policies = nullptr;
    unsigned long long stations_seen = 0;
    unsigned long long portal_seen = 0;
    std::unordered_map<in_addr_t, Entry> by_client;
};
thread_local PolicyCache t_policies;
/* Clients kept at most; more clear the cache (each is looked up again). */
constexpr size_t kPolicyCacheMax = 4096;

/* The IPv4 address that stands for the client: its own, or for an IPv6
 * client the IPv4 address of its device (portal_device_of_ipv6: MAC from
 * the IPv6 neighbour table, then the IPv4 neighbour entry or the station
 * row of that MAC). False when an IPv6 client's IPv4 address is unknown. */
bool client_ipv4(const https_conn_t *peer, struct in_addr *v4)
{
    if (https_peer_ipv4(peer, v4))
        return true;
    char ip6[HTTPS_PEER_IP_LEN] = "";
    if (https_peer_ip(peer, ip6, sizeof(ip6)) != 0)
        return false;
    portal_device_t dev;
    bool found = portal_device_of_ipv6(ip6, &dev) && inet_pton(AF_INET, dev.ipv4, v4) == 1;
    PROD_DBG_DBG(kMod, "IPv6 client %s: device %s, IPv4 %s", ip6, dev.mac[0] ? dev.mac : "unknown",
                 found ? dev.ipv4 : "unknown");
    return found;
}

/* The client's portal policy: its auth id (> 0) and portal type, or 0 when it
 * has none (no station, no binding, no portal-auth row). An IPv6 client is
 * looked up by the IPv4 address of its device (*v4; client_ipv4): -1 when
 * that is unknown. The lookup's traces are written on every call, kept or
 * not. */
int find_policy(const https_conn_t *peer, int *portal_type, struct in_addr *v4)
{
    *portal_type = 0;
    if (!client_ipv4(peer, v4))
        return -1;
    PolicyCache &c = t_policies;
    /* an open table stays open: opened once (each open takes the stores'
     * locks), again only while it fails */
    if (!c.stations)
        c.stations = get_mesh_sta_table();
    if (!c.policies)
        c.policies = get_portal_auth_table();
    db_table_t *stations = c.stations;
    db_table_t *policies = c.policies;
    /* the counts before the reads: a commit after them is seen next time */
    unsigned long long stations_now = stations ? db_change_count(stations) : 0;
    unsigned long long portal_now = policies ? db_change_count(policies) : 0;
    if (stations_now != c.stations_seen || portal_now != c.portal_seen ||
        c.by_client.size() >= kPolicyCacheMax) {
        c.by_client.clear();
        c.stations_seen = stations_now;
        c.portal_seen = portal_now;
    }
    in_addr_t addr = v4->s_addr;
    auto it = c.by_client.find(addr);
    if (it != c.by_client.end()) {
        portal_lookup_trace(&it->second.lookup);
        *portal_type = it->second.portal_type;
        return it->second.auth_id;
    }

    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, v4, ip, sizeof(ip));
    PolicyCache::Entry e;
    int auth_id = portal_lookup_auth_id(ip, &e.lookup);
    portal_lookup_trace(&e.lookup);
    bool failed = db_last_error() != 0;
    e.auth_id = 0;
    e.portal_type = 0;
    if (policies && auth_id > 0) {
        db_row_t *row = policies->get(policies, auth_id);
        failed = failed || db_last_error() != 0;
        if (row) {
            e.auth_id = auth_id;
            e.portal_type = row->values[PORTAL_COL_AUTH_TYPE].i;
            free(row);
        }
    }
    /* a read that failed is not an answer to keep, and a wired station's
     * answer changes with the kernel's tables */
    if (stations && policies && !failed && !e.lookup.wired)
        c.by_client.emplace(addr, e);
    *portal_type = e.portal_type;
    return e.auth_id;
}

/* Percent-encoding, appended: every byte but A-Z a-z 0-9 - _ . ~ as %XX. */
void append_encoded(std::string &out, std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += (char)c;
        } else {
            char e[3] = {'%', hex[c >> 4], hex[c & 15]};
            out.append(e, 3);
        }
    }
}

void append_num(std::string &out, long long v)
{
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, (size_t)(r.ptr - buf));
}

/* v in decimal at out (room for 12 characters); its length. */
size_t put_num(char *out, int v)
{
    return (size_t)(std::to_chars(out, out + 12, v).ptr - out);
}

/* The redirect's answer into resp, its link (in the Location header and the
 * body) "<head><rd><tail>": head "<portal ip>/<rd url>?data=<data>&rd=",
 * tail "&reason=<word>" or nothing. */
void assemble_redirect(std::string &resp, std::string_view head, std::string_view tail, int rd)
{
    char num[12];
    size_t num_len = put_num(num, rd);
    size_t link_len = head.size() + num_len + tail.size();
    size_t body_len = kBodyHead.size() + link_len + kBodyTail.size();
    char blen[12];
    size_t blen_len = put_num(blen, (int)body_len);
    resp.resize(kRespHead.size() + link_len + kRespLength.size() + blen_len + kRespEnd.size() +
                body_len);
    char *o = resp.data();
    auto put = [&o](std::string_view part) {
        memcpy(o, part.data(), part.size());
        o += part.size();
    };
    auto link = [&] {
        put(head);
        put(std::string_view(num, num_len));
        put(tail);
    };
    put(kRespHead);
    link();
    put(kRespLength);
    put(std::string_view(blen, blen_len));
    put(kRespEnd);
    put(kBodyHead);
    link();
    put(kBodyTail);
}

/* Gate of port 4433: only a client with a policy may see the server at all
 * (its TLS handshake, an error status for a malformed request). */
int has_policy(const https_conn_t *peer)
{
    int type = 0;
    struct in_addr v4;
    /* an IPv6 client whose device is unknown gets the login page too */
    int ok = find_policy(peer, &type, &v4) != 0;
    if (!ok)
        metrics_count_redirect(REDIRECT_PORT, 0);
    return ok;
}

/* REDIRECT_CLIENT_CONNS_KEY, or its default when unset; a value that is not
 * a positive number is logged and the default used. */
int client_conns_setting()
{
    char text[16] = "";
    if (!GetValue(REDIRECT_CLIENT_CONNS_KEY, text) || text[0] == '\0')
        return REDIRECT_CLIENT_CONNS_DEFAULT;
    char *end = nullptr;
    long n = strtol(text, &end, 10);
    if (*end != '\0' || n < 1 || n > 65535) {
        PROD_DBG_ERR(kMod, "%s is not a positive number, using %d", REDIRECT_CLIENT_CONNS_KEY,
                     REDIRECT_CLIENT_CONNS_DEFAULT);
        return REDIRECT_CLIENT_CONNS_DEFAULT;
    }
    return (int)n;
}

} // namespace

char *redirect_build_response(const char *portal_ip, const char *rd_url, const char *data, int rd,
                              int *length)
{
    if (!portal_ip || !rd_url || !data)
        return nullptr;
    std::string head = std::string(portal_ip) + '/' + rd_url + "?data=" + data + "&rd=", resp;
    assemble_redirect(resp, head, "", rd);
    char *text = (char *)malloc(resp.size() + 1);
    if (!text)
        return nullptr;
    memcpy(text, resp.c_str(), resp.size() + 1);
    if (length)
        *length = (int)resp.size();
    return text;
}

namespace
{

/* The parts of this thread's last redirect that only its inputs decide: the
 * link up to its rd number ("<portal ip>/<rd url>?data=<data>&rd=") and
 * what follows the number ("&reason=<word>" or nothing). A request of the
 * same policy for the same target, with the same portal address and reason,
 * reuses them: only the rd number and the length are put in anew. Nothing
 * here outlives a change: the policy, the address and the reason are asked
 * on every request as before, and compared with what the parts were made
 * from. */
struct AnswerParts {
    bool valid = false;
    int auth_id = 0;
    int portal_type = 0;
    unsigned port = 0;
    std::string portal_ip, protocol, hostname, url, reason;
    std::string link_head, link_tail;

    bool same(int id, int type, std::string_view ip, const https_req_t *req, const char *why) const
    {
        return valid && id == auth_id && type == portal_type && (unsigned)req->port == port &&
               ip == portal_ip && protocol == req->protocol && hostname == req->hostname &&
               url == req->url && reason == (why ? why : "");
    }
};
thread_local AnswerParts t_answer;

} // namespace

void portal_https_rd(uint16_t port_redirect, https_conn_t *peer, https_req_t *req)
{
    (void)port_redirect;
    if (!peer || !req)
        return;
    int portal_type = 0;
    struct in_addr v4;
    int auth_id = find_policy(peer, &portal_type, &v4);
    if (auth_id == 0)
        return;
    /* "%s?ID=%d", at most 255 characters; an IPv6 client whose IPv4 address
     * is unknown has no policy to name: the login page without one */
    const char *rd_page =
        get_portal_rd_url(auth_id > 0 ? portal_type : (int)WEB_AUTH_TYPE_PASSWORD);
    size_t rd_url_len = strlen(rd_page);
    if (auth_id > 0) {
        char id[12];
        rd_url_len += 4 + put_num(id, auth_id);
    }
    if (rd_url_len > 255) {
        PROD_DBG_ERR(kMod, "login page path too long for auth id %d", auth_id);
        return;
    }

    int rd = g_rd_count.fetch_add(1) + 1;
    const int level = get_dbg_level(kMod);
    if (level > PROD_DBG_ERROR) {
        char ip[HTTPS_PEER_IP_LEN] = "";
        https_peer_ip(peer, ip, sizeof(ip));
        PROD_DBG_DBG(
            kMod, "redirecting %s port %u auth id %d...", ip,
            ntohs(peer->addr.sin_family == AF_INET6 ? peer->addr6.sin6_port : peer->addr.sin_port),
            auth_id);
    }

    if (!req->protocol || !req->hostname || !req->url) {
        PROD_DBG_ERR(kMod, "req->protocol %p req->hostname %p req->url %p", (void *)req->protocol,
                     (void *)req->hostname, (void *)req->url);
        return;
    }

    /* read whole: cut to 15 characters, "192.168.100.2001" would be another
     * address; a value that is no IPv4 address is not used */
    char portal_ip[256] = "";
    struct in_addr portal_addr;
    if (!GetValue("lan.portal_ip", portal_ip) || inet_pton(AF_INET, portal_ip, &portal_addr) != 1)
        str_copy(portal_ip, PORTAL_DEFAULT_IP);
    const char *reason = auth_id > 0 ? event_last_reason_addr(v4.s_addr) : nullptr;

    AnswerParts &a = t_answer;
    if (!a.same(auth_id, portal_type, portal_ip, req, reason)) {
        a.valid = false;
        a.auth_id = auth_id;
        a.portal_type = portal_type;
        a.port = (unsigned)req->port;
        a.portal_ip = portal_ip;
        a.protocol = req->protocol;
        a.hostname = req->hostname;
        a.url = req->url;
        a.reason = reason ? reason : "";
        /* http://<portal ip>/<rd_url>?data=<data>&rd=, the data "%s://%s:%u%s"
         * of protocol, host, port and target, percent-encoded: each byte is
         * encoded on its own, so the parts are encoded in turn */
        std::string &l = a.link_head;
        l.assign(portal_ip);
        l += '/';
        l += rd_page;
        if (auth_id > 0) {
            l += "?ID=";
            append_num(l, auth_id);
        }
        l += "?data=";
        append_encoded(l, req->protocol);
        l += "%3A%2F%2F"; /* :// */
        append_encoded(l, req->hostname);
        l += "%3A"; /* : */
        append_num(l, (unsigned)req->port);
        append_encoded(l, req->url);
        l += "&rd=";
        a.link_tail.clear();
        if (reason) {
            a.link_tail = "&reason=";
            a.link_tail += reason;
        }
        a.valid = true;
    }

    thread_local std::string resp;
    assemble_redirect(resp, a.link_head, a.link_tail, rd);
    metrics_count_redirect(REDIRECT_PORT, 1);
    send_logged(peer, resp.data(), (int)resp.size(), level);
}

namespace
{

/* The fixed page's answer, kept while inotify reports no change of the page
 * file or of its folder. The watches are set before the file is read, so a
 * change after the read is an event the next answer finds. One per server
 * thread. */
struct PageCache {
    int inotify = -1;
    int dir_watch = -1;
    bool valid = false;
    bool watched = false; /* the server loop reads the events (page_watch_ready) */
    std::string answer;
};
thread_local PageCache t_page;

/* Drops what the events report: any event about the folder itself, or
 * about the page's name in it, ends the kept answer; a folder that went
 * (moved, deleted) loses its watch, set again at the next read. */
void page_events(PageCache &c, const char *name)
{
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(c.inotify, buf, sizeof(buf));
        if (n <= 0)
            return; /* EAGAIN: none */
        for (ssize_t at = 0; at < n;) {
            const struct inotify_event *ev = (const struct inotify_event *)(buf + at);
            at += (ssize_t)(sizeof(*ev) + ev->len);
            if (ev->wd == c.dir_watch && ev->len > 0 && strcmp(ev->name, name) != 0)
                continue; /* another file of the folder */
            c.valid = false;
            if (ev->mask & (IN_IGNORED | IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF)) {
                if (ev->wd == c.dir_watch || (ev->mask & IN_Q_OVERFLOW)) {
                    inotify_rm_watch(c.inotify, c.dir_watch);
                    c.dir_watch = -1;
                }
            }
        }
    }
}

/* The page's answer into c.answer; false when the file cannot be read. */
bool page_load(PageCache &c, const char *path)
{
    char dir[512];
    str_copy(dir, path);
    if (char *slash = strrchr(dir, '/'))
        *slash = '\0';
    if (c.inotify < 0)
        c.inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const uint32_t changes = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                             IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
    if (c.inotify >= 0 && c.dir_watch < 0)
        c.dir_watch = inotify_add_watch(c.inotify, dir, changes | IN_ONLYDIR);
    /* the file's own watch sees writes through its other names too */
    int file_watch = c.inotify >= 0 ? inotify_add_watch(c.inotify, path, changes) : -1;

    char *raw = nullptr;
    int size = 0;
    if (!get_file_content(path, &raw, &size) || size < 0) {
        free(raw);
        c.valid = false;
        return false;
    }
    CText content(raw);
    c.answer.assign("HTTP/1.1 200 OK\r\nContent-Length: ");
    append_num(c.answer, size);
    c.answer += kRespEnd;
    /* The page goes out byte for byte, whatever it holds. */
    c.answer.append(content.get(), (size_t)size);
    /* kept only when every change can be seen: both watches set, and the
     * name not a symbolic link, whose target's folder nobody watches */
    struct stat sb;
    c.valid = c.dir_watch >= 0 && file_watch >= 0 && lstat(path, &sb) == 0 && S_ISREG(sb.st_mode);
    return true;
}

} // namespace

void portal_https_to_http(uint16_t port_redirect, https_conn_t *peer, https_req_t *req)
{
    (void)port_redirect;
    (void)req;
    if (!peer)
        return;
    static const std::string path = [] {
        char p[512];
        return root_path(p, sizeof(p), kPagePath) == 0 ? std::string(p) : std::string();
    }();
    PageCache &c = t_page;
    if (path.empty()) {
        PROD_DBG_ERR(kMod, "out of memory");
        return;
    }
    if (c.inotify >= 0 && !c.watched)
        page_events(c, strrchr(path.c_str(), '/') + 1);
    if (!c.valid && !page_load(c, path.c_str())) {
        PROD_DBG_ERR(kMod, "out of memory");
        return;
    }
    metrics_count_redirect(HTTPS2HTTP_PORT, 1);
    send_logged(peer, c.answer.data(), (int)c.answer.size(), get_dbg_level(kMod));
}

namespace
{

/* The eventfds that tell the two servers' threads to read "portal.ipv6"
 * again (redirect_follow_address); -1 before they start. */
std::atomic<int> g_rebind[2] = {-1, -1};

/* The addresses both servers listen on: every IPv4 address ("*"), and the
 * portal's IPv6 address when "portal.ipv6" holds a usable one. */
int rd_listen_addr(char *out, size_t size)
{
    char ip6[INET6_ADDRSTRLEN] = "";
    if (redirect_portal_ipv6(ip6, sizeof(ip6)) == 0)
        return str_fmt(out, size, "* %s", ip6) == 0 ? 0 : -1;
    return str_copy(out, size, "*") == 0 ? 0 : -1;
}

} // namespace

int redirect_portal_ipv6(char *out, size_t size)
{
    char text[256] = "";
    if (out && size)
        out[0] = '\0';
    if (!out || !GetValue(PORTAL_IPV6_KEY, text) || text[0] == '\0')
        return -1;
    struct in6_addr a;
    if (inet_pton(AF_INET6, text, &a) != 1 || IN6_IS_ADDR_V4MAPPED(&a) ||
        IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_MULTICAST(&a) ||
        !inet_ntop(AF_INET6, &a, out, (socklen_t)size)) {
        /* once per value and thread: it is asked at every restart */
        thread_local std::string logged;
        if (logged != text) {
            logged = text;
            PROD_DBG_ERR(kMod,
                         "%s \"%s\" is no unicast IPv6 address of the LAN (a link-local one "
                         "cannot be listened on without its interface): not listening on IPv6",
                         PORTAL_IPV6_KEY, text);
        }
        out[0] = '\0';
        return -1;
    }
    return 0;
}

void redirect_follow_address(void)
{
    uint64_t one = 1;
    for (auto &fd : g_rebind) {
        int f = fd.load();
        if (f >= 0 && write(f, &one, sizeof(one)) != (ssize_t)sizeof(one))
            PROD_DBG_ERR(kMod, "cannot tell a redirect server to rebind: %s", strerror(errno));
    }
}

void portal_run_rd_server1(void *arg)
{
    (void)arg;
    set_name("redirect1");
    https_server_opts_t o;
    memset(&o, 0, sizeof(o));
    o.gate = has_policy;
    o.watch_fd = -1;
    o.rebind_fd = g_rebind[0].load();
    o.listen_addr = rd_listen_addr;
    https_run_server_opts(REDIRECT_PORT, portal_https_rd, &o);
    PROD_DBG_ERR(kMod, "redirect server on port %d stopped", REDIRECT_PORT);
}

namespace
{

/* The server loop's call when the page's inotify descriptor is readable. */
void page_watch_ready()
{
    const char *name = strrchr(kPagePath, '/') + 1;
    page_events(t_page, name);
}

} // namespace

void portal_run_rd_server(void *arg)
{
    (void)arg;
    set_name("https2http");
    PageCache &c = t_page;
    if (c.inotify < 0)
        c.inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    https_server_opts_t o;
    memset(&o, 0, sizeof(o));
    o.watch_fd = -1;
    o.rebind_fd = g_rebind[1].load();
    o.listen_addr = rd_listen_addr;
    if (c.inotify >= 0) {
        c.watched = true;
        o.watch_fd = c.inotify;
        o.on_change = page_watch_ready;
    }
    https_run_server_opts(HTTPS2HTTP_PORT, portal_https_to_http, &o);
    c.watched = false;
    PROD_DBG_ERR(kMod, "redirect server on port %d stopped", HTTPS2HTTP_PORT);
}

int redirect_start_servers(void)
{
    static std::once_flag once;
    static int started = 0;
    std::call_once(once, [] {
        https_limits_t lim;
        https_get_limits(&lim);
        lim.max_per_client = client_conns_setting();
        https_set_limits(&lim);
        for (auto &fd : g_rebind) {
            int f = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (f < 0)
                PROD_DBG_ERR(kMod,
                             "cannot make a redirect server's eventfd: %s (it does not "
                             "follow %s)",
                             strerror(errno), PORTAL_IPV6_KEY);
            fd.store(f);
        }
        void (*bodies[])(void *) = {portal_run_rd_server1, portal_run_rd_server};
        int ok = 0;
        for (auto body : bodies) {
            pthread_t t;
            int err = pthread_create(&t, nullptr, run_thread, (void *)body);
            if (err != 0) {
                PROD_DBG_ERR(kMod, "cannot start a redirect server thread: %s", strerror(err));
                continue;
            }
            pthread_detach(t);
            ok++;
        }
        started = ok == 2;
    });
    return started;
}
