/* The state of a connection of an HTTP(S) server: from the first byte
 * (plain or TLS) through the TLS handshake, reading a request, handing it to
 * the handler and writing its answer, to the linger (drive), and the
 * handler's way to answer (https_send). Touches only its connection, and
 * the loop through want, set_deadline and drop. */
#include "server_impl.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <openssl/err.h>

namespace https_server
{

namespace
{

constexpr size_t kMaxPending = 1u << 20;
constexpr int kTlsRecord = 0x16;

/* The connection whose request is being handled; https_send checks it. */
thread_local Conn *t_current = nullptr;

const char *status_line(http_parse_result_t res)
{
    switch (res) {
    case HTTP_PARSE_TOO_LARGE:
        return "431 Request Header Fields Too Large";
    case HTTP_PARSE_BODY_TOO_LARGE:
        return "413 Content Too Large";
    case HTTP_PARSE_UNSUPPORTED:
        return "501 Not Implemented";
    default:
        return "400 Bad Request";
    }
}

/* After each read of a TLS connection's socket by OpenSSL: whether it came
 * short or would block, so that the socket is empty until its next read
 * event (read_some). */
long note_socket_read(BIO *b, int oper, const char *, size_t len, int, long, int ret,
                      size_t *processed)
{
    if (oper == (BIO_CB_READ | BIO_CB_RETURN)) {
        Conn *c = (Conn *)BIO_get_callback_arg(b);
        c->sock_empty = ret > 0 ? *processed < len : BIO_should_retry(b) != 0;
    }
    return ret;
}

} // namespace

Io Server::read_some(Conn *c)
{
    char buf[16384];
    bool got = false;
    while (c->in.size() < read_cap()) {
        size_t room = read_cap() - c->in.size();
        int want_len = (int)(room < sizeof(buf) ? room : sizeof(buf));
        if (c->ssl) {
            int n = SSL_read(c->ssl, buf, want_len);
            if (n > 0) {
                c->in.append(buf, (size_t)n);
                got = true;
                /* more in the session, or perhaps in the socket: OpenSSL's
                 * last read of it filled what it asked for */
                if (SSL_has_pending(c->ssl) || !c->sock_empty)
                    continue;
                c->drained = true;
                return Io::Data;
            }
            int e = SSL_get_error(c->ssl, n);
            ERR_clear_error();
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                return got ? Io::Data : Io::Again; /* the socket said EAGAIN */
            if (got)
                return Io::Data;
            return e == SSL_ERROR_ZERO_RETURN ? Io::Eof : Io::Error;
        }
        ssize_t n = recv(c->pub.fd, buf, (size_t)want_len, 0);
        if (n > 0) {
            c->in.append(buf, (size_t)n);
            got = true;
            if ((size_t)n < (size_t)want_len) {
                c->drained = true;
                return Io::Data;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return got ? Io::Data : Io::Again;
        if (got)
            return Io::Data;
        return n == 0 ? Io::Eof : Io::Error;
    }
    return got ? Io::Data : Io::Error; /* full buffer without a request: refused */
}

Io Server::flush(Conn *c)
{
    while (c->out_off < c->out.size()) {
        const char *p = c->out.data() + c->out_off;
        size_t left = c->out.size() - c->out_off;
        if (c->ssl) {
            int n = SSL_write(c->ssl, p, (int)(left > 65536 ? 65536 : left));
            if (n > 0) {
                c->out_off += (size_t)n;
                continue;
            }
            int e = SSL_get_error(c->ssl, n);
            ERR_clear_error();
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ)
                return Io::Again; /* the socket said EAGAIN */
            return Io::Error;
        }
        ssize_t n = send(c->pub.fd, p, left, MSG_NOSIGNAL);
        if (n > 0) {
            c->out_off += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Io::Again;
        return Io::Error;
    }
    c->out.clear();
    c->out_off = 0;
    return Io::Data;
}

/* Returns false when c was dropped: a client the gate refuses gets no error
 * status, only the close. */
bool Server::reply_error(Conn *c, http_parse_result_t res)
{
    PROD_DBG_DBG(kMod, "port %u: %s from %s", port_, http_parse_result_str(res),
                 PeerText(c->pub).text);
    if (!may_answer(c)) {
        drop(c);
        return false;
    }
    c->out = "HTTP/1.1 ";
    c->out += status_line(res);
    c->out += "\r\nServer: portal-auth\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    c->out_off = 0;
    c->close_after = true;
    c->st = St::Write;
    set_deadline(c, lim_.idle_ms);
    return true;
}

void Server::start_linger(Conn *c)
{
    if (c->ssl) {
        SSL_shutdown(c->ssl); /* close_notify; the answer to it is not awaited */
        ERR_clear_error();
    }
    shutdown(c->pub.fd, SHUT_WR);
    c->st = St::Linger;
    set_deadline(c, lim_.idle_ms < kLingerMs ? lim_.idle_ms : kLingerMs);
}

/* One request from c->in: returns false when c was dropped. Sets c->st to
 * Write when there is something to write. */
bool Server::process(Conn *c)
{
    http_head_t h;
    http_parse_result_t res =
        http_parse_head(c->in.data(), c->in.size(), (size_t)lim_.max_header, lim_.max_body, &h);
    if (res == HTTP_PARSE_INCOMPLETE)
        return true;
    if (res != HTTP_PARSE_OK)
        return reply_error(c, res);
    size_t total = h.head_len + (size_t)h.content_length;
    if (c->in.size() < total)
        return true; /* the body is still coming */

    const bool tls = c->ssl != nullptr;
    const char *proto = tls ? "https" : "http";
    /* an IPv6 address in brackets, as a Host header holds it */
    char orig_ip[INET6_ADDRSTRLEN + 2] = "";
    const bool orig6 = c->pub.addr.sin_family == AF_INET6;
    if (c->redirected && !h.has_host) {
        if (!orig6) {
            inet_ntop(AF_INET, &c->orig.v4.sin_addr, orig_ip, sizeof(orig_ip));
        } else if (inet_ntop(AF_INET6, &c->orig.v6.sin6_addr, orig_ip + 1, sizeof(orig_ip) - 2)) {
            orig_ip[0] = '[';
            str_append(orig_ip, sizeof(orig_ip), "]");
        }
    }

    /* Texts of the request, each NUL-terminated, in one block. */
    const char *d = c->in.data();
    size_t head_off = h.skip, head_len = h.head_len - h.skip;
    size_t need = h.method.len + strlen(proto) + h.host.len + strlen(orig_ip) + h.path.len +
                  h.target.len + (size_t)h.content_length + h.headers.len + head_len + 9;
    c->arena.assign(need, '\0');
    size_t at = 0;
    auto put = [&](const char *src, size_t n) {
        char *dst = c->arena.data() + at;
        memcpy(dst, src, n);
        dst[n] = '\0';
        at += n + 1;
        return dst;
    };
    https_req_t req;
    memset(&req, 0, sizeof(req));
    req.method = put(d + h.method.off, h.method.len);
    req.protocol = put(proto, strlen(proto));
    if (h.has_host)
        req.hostname = put(d + h.host.off, h.host.len);
    else if (orig_ip[0])
        req.hostname = put(orig_ip, strlen(orig_ip));
    if (c->redirected)
        req.port = ntohs(orig6 ? c->orig.v6.sin6_port : c->orig.v4.sin_port);
    else if (h.host_port > 0)
        req.port = h.host_port;
    else
        req.port = tls ? 443 : 80;
    req.uri = put(d + h.path.off, h.path.len);
    req.url = put(d + h.target.off, h.target.len);
    if (h.content_length > 0)
        req.content = put(d + h.head_len, (size_t)h.content_length);
    req.content_len = (int)h.content_length;
    req.headers = put(d + h.headers.off, h.headers.len);
    req.header_len = (int)h.headers.len;
    req.buf = put(d + head_off, head_len);

    /* A request that came behind another may have been sent after this
     * turn's look at the watch. */
    if (watch_.on_change && (!watch_polled_ || c->behind))
        watch_.on_change();
    c->responded = false;
    t_current = c;
    handler_(port_, &c->pub, &req);
    t_current = nullptr;
    c->arena.clear();
    c->in.erase(0, total);
    c->behind = !c->in.empty();

    if (!c->responded) {
        /* Nothing to say to this client: it gets no bytes at all. */
        drop(c);
        return false;
    }
    /* A connection the kernel redirected here stays redirected for its
     * life: once the client has been let through, its next request on it
     * would still come here. Closed after each answer, it makes the client
     * connect again, and then to where it meant to go. */
    if (!h.keep_alive || c->redirected)
        c->close_after = true;
    c->st = St::Write;
    set_deadline(c, lim_.idle_ms);
    return true;
}

void Server::drive(Conn *c)
{
    for (;;) {
        switch (c->st) {
        case St::Sniff: {
            unsigned char b;
            ssize_t n;
            do
                n = recv(c->pub.fd, &b, 1, MSG_PEEK);
            while (n < 0 && errno == EINTR);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (n <= 0) {
                drop(c);
                return;
            }
            tls_clients_ = b == kTlsRecord;
            if (b != kTlsRecord) {
                c->st = St::Read;
                opening_--;
                continue;
            }
            if (!ctx_ || !may_answer(c)) {
                drop(c);
                return;
            }
            c->ssl = SSL_new(ctx_);
            if (!c->ssl || SSL_set_fd(c->ssl, c->pub.fd) != 1) {
                drop(c);
                return;
            }
            SSL_set_read_ahead(c->ssl, 1);
            BIO *rbio = SSL_get_rbio(c->ssl);
            BIO_set_callback_arg(rbio, (char *)c);
            BIO_set_callback_ex(rbio, note_socket_read);
            c->st = St::Handshake;
            continue;
        }
        case St::Handshake: {
            int r = SSL_accept(c->ssl);
            if (r == 1) {
                c->pub.ssl = c->ssl;
                c->st = St::Read;
                opening_--;
                continue;
            }
            int e = SSL_get_error(c->ssl, r);
            ERR_clear_error();
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                return; /* the socket said EAGAIN */
            PROD_DBG_DBG(kMod, "port %u: TLS handshake with %s failed", port_,
                         PeerText(c->pub).text);
            drop(c);
            return;
        }
        case St::Read: {
            if (!c->in.empty()) {
                if (!process(c))
                    return;
                if (c->st != St::Read)
                    continue;
            }
            if (c->drained) {
                /* nothing more to read now: the next read event tells */
                c->drained = false;
                return;
            }
            Io r = read_some(c);
            if (r == Io::Data)
                continue;
            if (r == Io::Again)
                return;
            drop(c);
            return;
        }
        case St::Write: {
            if (in_turn_) {
                /* with the turn's other answers (write_turn) */
                *writes_tail_ = c;
                writes_tail_ = &c->write_next;
                return;
            }
            Io r = flush(c);
            if (r == Io::Again)
                return;
            if (r == Io::Error) {
                drop(c);
                return;
            }
            if (c->close_after) {
                start_linger(c);
                continue;
            }
            c->st = St::Read;
            set_deadline(c, lim_.idle_ms);
            continue;
        }
        case St::Linger: {
            char buf[4096];
            ssize_t n;
            while ((n = recv(c->pub.fd, buf, sizeof(buf), 0)) > 0 || (n < 0 && errno == EINTR)) {
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            drop(c);
            return;
        }
        }
    }
}

} // namespace https_server

using namespace https_server;

int https_send(https_conn_t *conn, const void *bytes, int length)
{
    Conn *c = t_current;
    if (!c || conn != &c->pub || length < 0 || (!bytes && length > 0))
        return -1;
    if (c->out.size() - c->out_off + (size_t)length > kMaxPending)
        return -1;
    c->out.append((const char *)bytes, (size_t)length);
    c->responded = true;
    return 0;
}
