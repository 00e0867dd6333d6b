#include "redirect.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "bounded_str.h"
#include "cfm.h"
#include "db.h"
#include "portal_auth.h"
#include "portal_lookup.h"
#include "prod_common_debug.h"
#include "sys.h"

namespace
{

const char *kMod = "portal";
const char *kPagePath = "/webroot/portal_https2http.html";

#define RD_BODY_FMT                                                                                \
    "<html><head></head><body>This document has moved to <a "                                      \
    "href=\"http://%s/%s?data=%s&rd=%d\">here</a>.</body></html>"
#define RD_RESP_FMT                                                                                \
    "HTTP/1.1 302 Redirect\r\nServer: portal-auth\r\nLocation: "                                   \
    "http://%s/%s?data=%s&rd=%d\r\nContent-Length: %d\r\n\r\n%s"

/* Redirects answered since the process started; only grows. */
std::atomic<int> g_rd_count{0};

struct CFree {
    void operator()(void *p) const { free(p); }
};
using CText = std::unique_ptr<char, CFree>;

/* Formats into a new buffer sized for the whole text; null when memory is
 * short. *length gets the byte count. */
__attribute__((format(printf, 2, 3))) char *fmt_alloc(int *length, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0)
        return nullptr;
    char *buf = (char *)malloc((size_t)n + 1);
    if (!buf)
        return nullptr;
    va_start(ap, fmt);
    int cut = str_vfmt(buf, (size_t)n + 1, fmt, ap);
    va_end(ap);
    if (cut != 0) {
        free(buf);
        return nullptr;
    }
    if (length)
        *length = n;
    return buf;
}

/* Whether a text can stand unencoded inside the Location header and the
 * quoted href: no control byte, space, quote or angle bracket. */
bool safe_in_link(const char *text)
{
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        if (*p <= ' ' || *p >= 0x7f || *p == '"' || *p == '\'' || *p == '<' || *p == '>' ||
            *p == '\\')
            return false;
    }
    return true;
}

void send_logged(https_conn_t *peer, const char *resp, int len)
{
    if (get_dbg_level(kMod) > PROD_DBG_DEBUG)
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

/* The client's portal policy: its auth id (> 0) and portal type, or 0 when it
 * has none (no station, no binding, no portal-auth row). */
int find_policy(const https_conn_t *peer, int *portal_type)
{
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer->addr.sin_addr, ip, sizeof(ip));
    int auth_id = portal_find_auth_id(ip);
    db_table_t *tb = get_portal_auth_table();
    if (!tb || auth_id <= 0)
        return 0;
    db_row_t *row = tb->get(tb, auth_id);
    if (!row)
        return 0;
    *portal_type = row->values[PORTAL_COL_AUTH_TYPE].i;
    free(row);
    return auth_id;
}

/* Gate of port 4433: only a client with a policy may see the server at all
 * (its TLS handshake, an error status for a malformed request). */
int has_policy(const https_conn_t *peer)
{
    int type = 0;
    return find_policy(peer, &type) > 0;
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
    int body_len = 0;
    CText body(fmt_alloc(&body_len, RD_BODY_FMT, portal_ip, rd_url, data, rd));
    if (!body)
        return nullptr;
    return fmt_alloc(length, RD_RESP_FMT, portal_ip, rd_url, data, rd, body_len, body.get());
}

void portal_https_rd(uint16_t port_redirect, https_conn_t *peer, https_req_t *req)
{
    (void)port_redirect;
    if (!peer || !req)
        return;
    int portal_type = 0;
    int auth_id = find_policy(peer, &portal_type);
    if (auth_id <= 0)
        return;
    char rd_url[256];
    int cut = str_fmt(rd_url, sizeof(rd_url), "%s?ID=%d", get_portal_rd_url(portal_type), auth_id);
    if (cut != 0) {
        PROD_DBG_ERR(kMod, "login page path too long for auth id %d", auth_id);
        return;
    }

    int rd = g_rd_count.fetch_add(1) + 1;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer->addr.sin_addr, ip, sizeof(ip));
    PROD_DBG_DBG(kMod, "redirecting %s:%u auth id %d...", ip, ntohs(peer->addr.sin_port), auth_id);

    if (!req->protocol || !req->hostname || !req->url) {
        PROD_DBG_ERR(kMod, "req->protocol %p req->hostname %p req->url %p", (void *)req->protocol,
                     (void *)req->hostname, (void *)req->url);
        return;
    }

    CText requested(fmt_alloc(nullptr, "%s://%s:%u%s", req->protocol, req->hostname,
                              (unsigned)req->port, req->url));
    if (!requested) {
        PROD_DBG_ERR(kMod, "out of memory");
        return;
    }
    CText encoded(url_encode(requested.get()));
    const char *data = encoded ? encoded.get() : requested.get();
    if (!encoded && !safe_in_link(data)) {
        PROD_DBG_ERR(kMod, "out of memory");
        return;
    }

    char portal_ip[16] = "";
    if (!GetValue("lan.portal_ip", portal_ip) || portal_ip[0] == '\0')
        str_copy(portal_ip, PORTAL_DEFAULT_IP);

    int len = 0;
    CText resp(redirect_build_response(portal_ip, rd_url, data, rd, &len));
    if (!resp) {
        PROD_DBG_ERR(kMod, "out of memory");
        return;
    }
    send_logged(peer, resp.get(), len);
}

void portal_https_to_http(uint16_t port_redirect, https_conn_t *peer, https_req_t *req)
{
    (void)port_redirect;
    (void)req;
    if (!peer)
        return;
    char path[512];
    char *raw = nullptr;
    int size = 0;
    if (root_path(path, sizeof(path), kPagePath) != 0 || !get_file_content(path, &raw, &size) ||
        size < 0) {
        free(raw);
        PROD_DBG_ERR(kMod, "out of memory");
        return;
    }
    CText content(raw);
    int head_len = 0;
    CText head(fmt_alloc(&head_len, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", size));
    size_t total = (size_t)head_len + (size_t)size;
    CText resp(head ? (char *)malloc(total + 1) : nullptr);
    if (!resp) {
        PROD_DBG_ERR(kMod, "out of memory");
        return;
    }
    /* The page goes out byte for byte, whatever it holds. */
    memcpy(resp.get(), head.get(), (size_t)head_len);
    memcpy(resp.get() + head_len, content.get(), (size_t)size);
    resp.get()[total] = '\0';
    send_logged(peer, resp.get(), (int)total);
}

void portal_run_rd_server1(void *arg)
{
    (void)arg;
    set_name("redirect1");
    https_run_server_gated("*", REDIRECT_PORT, portal_https_rd, has_policy);
    PROD_DBG_ERR(kMod, "redirect server on port %d stopped", REDIRECT_PORT);
}

void portal_run_rd_server(void *arg)
{
    (void)arg;
    set_name("https2http");
    https_run_server("*", HTTPS2HTTP_PORT, portal_https_to_http);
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
