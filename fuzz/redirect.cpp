// Fuzz target "redirect": the redirect responders of admitd fed a whole
// request, as the server hands it to them.
//
// Fixture: a scratch root with real tables (portal policies, interface
// bindings, mesh stations) in which each client address below has a fixed
// policy or none, the portal address setting and the fixed HTTPS-to-HTTP
// page. https_send is wrapped (-Wl,--wrap=https_send) so that the answer is
// captured instead of written to a socket.
//
// Input: byte 0 picks the client, byte 1 the server (bit 0: 443 fixed page,
// else 4433 redirect), TLS (bit 1) and a connection redirected by the kernel
// (bit 2); the rest is what the client sent. The request is parsed and
// assembled as the server does (platform/https/server_conn.cpp, Server::process);
// malformed or unfinished requests never reach a handler there, nor here.
//
// Checks: a client without policy, or a request without any host, gets no
// byte; otherwise exactly one answer: the 302 with a Location of the
// policy's login page whose data parameter decodes to the URL the client
// asked for, a body that links the same place and a Content-Length that
// counts it; or the fixed page byte for byte behind its 200 head.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "cfm.h"
#include "db.h"
#include "fuzz_check.h"
#include "fuzz_root.h"
#include "http_parse.h"
#include "https.h"
#include "mesh/sta.h"
#include "portal_auth.h"
#include "redirect.h"

namespace
{

const char kPortalIp[] = "192.168.44.1";
const char kPage[] = "<html><body>\r\n\x01\xff<a href=\"http://x/\">http</a>\0tail</body></html>";
const size_t kPageLen = sizeof(kPage) - 1;

struct Client {
    const char *ip;
    int band; /* 0: wired (looked up through the kernel) */
    const char *ssid;
    int auth_id;   /* the policy the lookup must find, 0 for none */
    int auth_type; /* that policy's type */
};

/* Policies 1..3 exist; binding "Ghost" points to 9, which does not. */
const Client kClients[] = {
    {"10.0.0.1", 1, "Guest", 1, WEB_AUTH_TYPE_PASSWORD},
    {"10.0.0.2", 2, "Open", 2, WEB_AUTH_TYPE_NO_PASSWORD},
    {"10.0.0.3", 1, "Odd", 3, 7},
    {"10.0.0.4", 1, "Unbound", 0, 0},
    {"10.0.0.5", 1, "Ghost", 0, 0},
    {"10.0.0.6", 0, "", 0, 0},
    {"10.0.0.7", 1, "guest", 0, 0}, /* bindings match case and all */
    {"10.0.0.8", -1, "", 0, 0},     /* no station row at all */
};
constexpr size_t kClientNum = sizeof(kClients) / sizeof(kClients[0]);

const char *const kOrigIp = "203.0.113.5";
const uint16_t kOrigPort = 8080;

/* What the handler sent while it ran. */
https_conn_t *g_peer;
std::vector<std::string> g_sent;
int g_last_rd = 0;

void add_row(db_table_t *tb, db_val_t *v)
{
    if (!tb || !tb->add(tb, v)) {
        fprintf(stderr, "fuzz redirect: cannot set up table %s\n", tb ? tb->name : "?");
        abort();
    }
}

void setup()
{
    fuzz::scratch_root("fuzz-redirect");
    db_table_t *auth = get_portal_auth_table();
    for (int type : {(int)WEB_AUTH_TYPE_PASSWORD, (int)WEB_AUTH_TYPE_NO_PASSWORD, 7}) {
        db_val_t v[PORTAL_COL_NUM];
        memset(v, 0, sizeof(v));
        v[PORTAL_COL_NAME].s = (char *)"policy";
        v[PORTAL_COL_AUTH_TYPE].i = type;
        v[PORTAL_COL_EXPIRE_TIME].i = 2;
        add_row(auth, v);
    }
    db_table_t *inf = get_portal_interface_table();
    const struct {
        const char *name;
        int id;
    } binds[] = {{"Guest", 1}, {"Open", 2}, {"Odd", 3}, {"Ghost", 9}};
    for (const auto &b : binds) {
        db_val_t v[PORTAL_INF_COL_NUM];
        memset(v, 0, sizeof(v));
        v[PORTAL_INF_COL_INF].s = (char *)b.name;
        v[PORTAL_INF_COL_WIRELESS].i = 1;
        v[PORTAL_INF_COL_AUTHID].i = b.id;
        add_row(inf, v);
    }
    db_table_t *sta = get_mesh_sta_table();
    int i = 0;
    for (const Client &c : kClients) {
        if (c.band < 0)
            continue;
        std::string mac = "02:00:00:00:00:0" + std::to_string(++i); /* fewer than 10 */
        db_val_t v[MESH_STA_COL_NUM];
        memset(v, 0, sizeof(v));
        v[MESH_STA_COL_MAC].s = mac.data();
        v[MESH_STA_COL_IP].s = (char *)c.ip;
        v[MESH_STA_COL_FREQ_BAND].i = c.band;
        v[MESH_STA_COL_SSID].s = (char *)c.ssid;
        add_row(sta, v);
    }
    if (__wrap_SetValue("lan.portal_ip", kPortalIp) != 0 || CommitCfm() != 0) {
        fprintf(stderr, "fuzz redirect: cannot set the portal address\n");
        abort();
    }
    fuzz::write_root_file("/webroot/portal_https2http.html", std::string(kPage, kPageLen));
}

int hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

/* Decodes a percent-encoded text; every byte that is not unreserved must be
 * encoded, with capital hex digits as url_encode writes them. */
std::string decode(const std::string &enc)
{
    std::string out;
    for (size_t i = 0; i < enc.size(); i++) {
        if (enc[i] == '%') {
            FUZZ_CHECK(i + 2 < enc.size() && hex(enc[i + 1]) >= 0 && hex(enc[i + 2]) >= 0);
            unsigned char c = (unsigned char)(hex(enc[i + 1]) * 16 + hex(enc[i + 2]));
            FUZZ_CHECK(!unreserved(c));
            out += (char)c;
            i += 2;
        } else {
            FUZZ_CHECK(unreserved((unsigned char)enc[i]));
            out += enc[i];
        }
    }
    return out;
}

bool starts(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

void check_redirect(const std::string &answer, const Client &c, const std::string &requested)
{
    const std::string head = "HTTP/1.1 302 Redirect\r\nServer: portal-auth\r\nLocation: ";
    FUZZ_CHECK(starts(answer, head));
    size_t loc_end = answer.find("\r\n", head.size());
    FUZZ_CHECK(loc_end != std::string::npos);
    std::string loc = answer.substr(head.size(), loc_end - head.size());
    const std::string cl = "\r\nContent-Length: ";
    FUZZ_CHECK(answer.compare(loc_end, cl.size(), cl) == 0);
    size_t len_at = loc_end + cl.size(), len_end = answer.find("\r\n\r\n", len_at);
    FUZZ_CHECK(len_end != std::string::npos && len_end > len_at && len_end - len_at < 10);
    std::string digits = answer.substr(len_at, len_end - len_at);
    FUZZ_CHECK(digits.find_first_not_of("0123456789") == std::string::npos);
    std::string body = answer.substr(len_end + 4);
    FUZZ_CHECK(body.size() == (size_t)atol(digits.c_str()));
    FUZZ_CHECK(body == "<html><head></head><body>This document has moved to <a href=\"" + loc +
                           "\">here</a>.</body></html>");

    std::string want = std::string("http://") + kPortalIp + "/" + get_portal_rd_url(c.auth_type) +
                       "?ID=" + std::to_string(c.auth_id) + "?data=";
    FUZZ_CHECK(starts(loc, want));
    size_t rd_at = loc.rfind("&rd=");
    FUZZ_CHECK(rd_at != std::string::npos && rd_at >= want.size());
    FUZZ_CHECK(decode(loc.substr(want.size(), rd_at - want.size())) == requested);
    std::string rd = loc.substr(rd_at + 4);
    FUZZ_CHECK(!rd.empty() && rd.size() < 11 &&
               rd.find_first_not_of("0123456789") == std::string::npos);
    int n = atoi(rd.c_str());
    FUZZ_CHECK(n > g_last_rd);
    g_last_rd = n;
}

std::string text(const char *p)
{
    return p ? std::string(p) : std::string();
}

} // namespace

extern "C" int __wrap_https_send(https_conn_t *conn, const void *bytes, int length)
{
    FUZZ_CHECK(conn == g_peer && length >= 0 && (bytes || length == 0));
    g_sent.emplace_back((const char *)bytes, (size_t)length);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const Client &client = kClients[data[0] % kClientNum];
    const bool page = data[1] & 1, tls = data[1] & 2, redirected = data[1] & 4;
    const char *in = (const char *)data + 2;
    const size_t n = size - 2;

    /* The server's own parsing and assembly of the request. */
    https_limits_t lim;
    https_get_limits(&lim);
    http_head_t h;
    if (http_parse_head(in, n, (size_t)lim.max_header, lim.max_body, &h) != HTTP_PARSE_OK)
        return 0;
    if (n < h.head_len + (size_t)h.content_length)
        return 0;
    const char *proto = tls ? "https" : "http";
    auto cut = [&](size_t off, size_t len) { return std::string(in + off, len); };
    std::string method = cut(h.method.off, h.method.len), host = cut(h.host.off, h.host.len),
                uri = cut(h.path.off, h.path.len), url = cut(h.target.off, h.target.len),
                content = cut(h.head_len, (size_t)h.content_length),
                headers = cut(h.headers.off, h.headers.len), buf = cut(h.skip, h.head_len - h.skip),
                orig_ip = kOrigIp, protocol = proto;
    https_req_t req;
    memset(&req, 0, sizeof(req));
    req.method = method.data();
    req.protocol = protocol.data();
    if (h.has_host)
        req.hostname = host.data();
    else if (redirected)
        req.hostname = orig_ip.data();
    req.port = redirected ? kOrigPort : h.host_port > 0 ? h.host_port : tls ? 443 : 80;
    req.uri = uri.data();
    req.url = url.data();
    req.content = h.content_length > 0 ? content.data() : nullptr;
    req.content_len = (int)h.content_length;
    req.headers = headers.data();
    req.header_len = (int)h.headers.len;
    req.buf = buf.data();

    https_conn_t peer;
    memset(&peer, 0, sizeof(peer));
    peer.fd = -1;
    peer.addr.sin_family = AF_INET;
    peer.addr.sin_port = htons(40000);
    inet_pton(AF_INET, client.ip, &peer.addr.sin_addr);
    g_peer = &peer;
    g_sent.clear();

    if (page) {
        portal_https_to_http(HTTPS2HTTP_PORT, &peer, &req);
        FUZZ_CHECK(g_sent.size() == 1);
        FUZZ_CHECK(g_sent[0] == "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPageLen) +
                                    "\r\n\r\n" + std::string(kPage, kPageLen));
    } else {
        portal_https_rd(REDIRECT_PORT, &peer, &req);
        if (client.auth_id == 0 || !req.hostname) {
            FUZZ_CHECK(g_sent.empty());
        } else {
            FUZZ_CHECK(g_sent.size() == 1);
            std::string requested = protocol + "://" + text(req.hostname) + ":" +
                                    std::to_string((unsigned)req.port) + url;
            check_redirect(g_sent[0], client, requested);
        }
    }
    g_peer = nullptr;
    return 0;
}
