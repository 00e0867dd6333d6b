/* HTTP(S) server: one epoll loop per server on the thread that runs it.
 *
 * Connection lifecycle:
 *   SNIFF      peek at the first byte: 0x16 starts TLS, anything else is HTTP
 *   HANDSHAKE  SSL_accept until done
 *   READ       gather bytes until a whole request (head and body) is there,
 *              then call the handler
 *   WRITE      write what the handler sent, then READ again (keep-alive) or
 *   LINGER     half-close and drain until the client closes, so that it
 *              reads the answer before the socket goes (no reset)
 * Each state has a deadline; the loop closes connections past it. Deadlines
 * are kept in two lists, one per length of time (idle_ms, and the linger
 * time), so that a new deadline is a move to the tail of its list and the
 * heads are the next to expire.
 *
 * Reading: a read that does not fill the buffer has emptied the socket, so
 * after the answer the loop waits for the next request without another read
 * (epoll is level-triggered: bytes that came meanwhile wake it at once). A
 * TLS connection reads ahead, whole records at a time, and is read again only
 * while its session holds bytes.
 *
 * Accepting: a connection beyond the server's share of the descriptors, its
 * max_conns or its client's max_per_client is closed at once. When accept
 * runs out of descriptors, the listening socket leaves the epoll set for a
 * short back-off and comes back when it is over (the loop's timeout covers
 * it), so that the loop neither spins on it nor stops running time-outs.
 *
 * Watching: a server run with https_run_server_watching has one more
 * descriptor in its epoll set, for its handler; the handler's callback runs
 * before the connections of a turn in which it is readable. */
#include "https.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "bounded_str.h"
#include "conn_limits.h"
#include "http_parse.h"
#include "log.h"
#include "tls.h"
#include "unique_fd.h"

namespace
{

const char *kMod = "portal";
constexpr size_t kMaxPending = 1u << 20;
constexpr int kLingerMs = 2000;
constexpr int kTlsRecord = 0x16;
constexpr int kAcceptBackoffMs = 100;
/* Connections taken from the listening socket per turn of the loop: one at
 * least, more while fewer than a few connections are still opening (not yet
 * past their first byte, or in their TLS handshake): kOpeningTls when the
 * last client to show its first byte came with TLS, kOpeningPlain when it
 * came plain. The ones waiting stay in the kernel's queue (the socket stays
 * readable) while the loop serves those it has, so that a burst of TLS
 * clients does not hold a thousand handshakes half done at once, each with
 * its buffers, while a burst of plain clients is taken in a few turns
 * instead of one a turn. */
constexpr int kAcceptBatch = 64;
constexpr size_t kOpeningTls = 8;
constexpr size_t kOpeningPlain = 64;

std::mutex g_limits_mu;
https_limits_t g_limits = {4096, 8192, 16384, 10000, 16};

long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* "a.b.c.d:port" of a client, for logs (inet_ntoa is not thread-safe). */
struct PeerText {
    char text[INET_ADDRSTRLEN + 8];
    explicit PeerText(const struct sockaddr_in &a)
    {
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
        str_fmt(text, sizeof(text), "%s:%u", ip, ntohs(a.sin_port));
    }
};

enum class St { Sniff, Handshake, Read, Write, Linger };

struct Conn;

/* Connections whose deadlines are now plus one length of time, in the order
 * they got them, which is the order of the deadlines. */
struct TimerList {
    int ms = 0;
    Conn *head = nullptr;
    Conn *tail = nullptr;
};

struct Conn {
    https_conn_t pub{};
    St st = St::Sniff;
    SSL *ssl = nullptr;
    uint32_t events = 0;
    long long deadline = 0;
    TimerList *timers = nullptr; /* the list holding it, null when none */
    Conn *timer_prev = nullptr;
    Conn *timer_next = nullptr;
    bool drained = false; /* the last read emptied the socket */
    bool redirected = false;
    struct sockaddr_in orig {
    };
    std::string in;
    std::string out;
    size_t out_off = 0;
    bool close_after = false;
    bool responded = false;
    bool behind = false;     /* in holds bytes that came behind the last request */
    std::vector<char> arena; /* texts of the request being handled */
};

/* The connection whose request is being handled; https_send checks it. */
thread_local Conn *t_current = nullptr;

enum class Io { Data, Again, Eof, Error };

using Fd = unique_fd;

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

/* The epoll tag of the watched descriptor (the listening socket's is null). */
char g_watch_tag;

/* A descriptor the loop watches for the handler (https_run_server_watching). */
struct Watch {
    int fd = -1;
    void (*on_change)(void) = nullptr;
};

class Server
{
  public:
    Server(uint16_t port, https_handler_t handler, https_gate_t gate, const https_limits_t &lim,
           SSL_CTX *ctx, Watch watch)
        : port_(port), handler_(handler), gate_(gate), lim_(lim), ctx_(ctx), watch_(watch)
    {
        idle_.ms = lim_.idle_ms;
        linger_.ms = lim_.idle_ms < kLingerMs ? lim_.idle_ms : kLingerMs;
    }
    ~Server()
    {
        while (idle_.head || linger_.head)
            drop(idle_.head ? idle_.head : linger_.head);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    int setup(const char *addr);
    int run();

  private:
    void accept_all();
    bool admit(int *fd, const struct sockaddr_in &peer);
    void pause_accepting(int err);
    void resume_accepting();
    bool may_answer(Conn *c) const { return !gate_ || gate_(&c->pub) != 0; }
    void drive(Conn *c);
    bool process(Conn *c);
    Io read_some(Conn *c);
    Io flush(Conn *c);
    bool reply_error(Conn *c, http_parse_result_t res);
    void start_linger(Conn *c);
    void set_deadline(Conn *c, int ms);
    void clear_deadline(Conn *c);
    long long next_deadline() const;
    void want(Conn *c, uint32_t ev);
    void drop(Conn *c);
    void expire();
    size_t read_cap() const { return (size_t)lim_.max_header + (size_t)lim_.max_body + 1; }

    uint16_t port_;
    https_handler_t handler_;
    https_gate_t gate_;
    https_limits_t lim_;
    SSL_CTX *ctx_;
    Watch watch_;
    bool watch_polled_ = false; /* watch_.fd is in the epoll set */
    Fd ep_, listen_;
    https_conn::BudgetShare share_;
    https_conn::ClientTable clients_;
    https_conn::RateLog log_full_, log_client_, log_nofd_;
    long long resume_at_ = 0; /* 0: the listening socket is watched */
    size_t nconns_ = 0;
    size_t opening_ = 0;       /* connections in St::Sniff or St::Handshake */
    bool tls_clients_ = false; /* the last connection sniffed came with TLS */
    /* the loop's only timer structures: deadlines idle_ms and linger from now */
    TimerList idle_, linger_;
};

int Server::setup(const char *addr)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    if (!addr || strcmp(addr, "*") == 0 || addr[0] == '\0') {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) {
        PROD_DBG_ERR(kMod, "bad listen address '%s'", addr);
        return -1;
    }
    listen_.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_.fd < 0)
        return -1;
    int one = 1;
    setsockopt(listen_.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(listen_.fd, (struct sockaddr *)&sa, sizeof(sa)) != 0 ||
        listen(listen_.fd, SOMAXCONN) != 0) {
        PROD_DBG_ERR(kMod, "cannot listen on %s:%u: %s", addr ? addr : "*", port_, strerror(errno));
        return -1;
    }
    ep_.fd = epoll_create1(EPOLL_CLOEXEC);
    if (ep_.fd < 0)
        return -1;
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr; /* the listening socket */
    if (epoll_ctl(ep_.fd, EPOLL_CTL_ADD, listen_.fd, &ev) != 0)
        return -1;
    if (watch_.on_change && watch_.fd >= 0) {
        ev.data.ptr = &g_watch_tag;
        watch_polled_ = epoll_ctl(ep_.fd, EPOLL_CTL_ADD, watch_.fd, &ev) == 0;
    }
    PROD_DBG_DBG(kMod, "port %u: up to %ld connections, %d per client", port_,
                 std::min(share_.cap(), (long)lim_.max_conns), lim_.max_per_client);
    return 0;
}

int Server::run()
{
    std::vector<struct epoll_event> evs(256);
    for (;;) {
        long long next = next_deadline();
        if (resume_at_ && (!next || resume_at_ < next))
            next = resume_at_;
        int timeout = -1;
        if (next) {
            long long wait = next - now_ms();
            timeout = wait < 0 ? 0 : (int)(wait > 60000 ? 60000 : wait);
        }
        int n = epoll_wait(ep_.fd, evs.data(), (int)evs.size(), timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            PROD_DBG_ERR(kMod, "epoll_wait: %s", strerror(errno));
            return -1;
        }
        /* The handler's watch before any request of the turn: a change
         * queued before a request of this turn began to come is ready now
         * (unless the batch was full and left it in the kernel's list). */
        bool listener = false, watched = n == (int)evs.size();
        for (int i = 0; i < n; i++) {
            if (!evs[i].data.ptr)
                listener = true;
            else if (evs[i].data.ptr == &g_watch_tag)
                watched = true;
        }
        if (watched && watch_.on_change)
            watch_.on_change();
        /* Connections first: the ones that closed meanwhile free their
         * slots before new ones are counted against the caps. */
        for (int i = 0; i < n; i++) {
            void *p = evs[i].data.ptr;
            if (p && p != &g_watch_tag)
                drive((Conn *)p);
        }
        if (listener && !resume_at_)
            accept_all();
        expire();
        if (resume_at_ && now_ms() >= resume_at_)
            resume_accepting();
    }
}

void Server::accept_all()
{
    const size_t opening_max = tls_clients_ ? kOpeningTls : kOpeningPlain;
    for (int taken = 0; taken < kAcceptBatch && (taken == 0 || opening_ < opening_max); taken++) {
        struct sockaddr_in peer;
        socklen_t plen = sizeof(peer);
        int fd = accept4(listen_.fd, (struct sockaddr *)&peer, &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pause_accepting(errno);
            return; /* EAGAIN: nobody is waiting */
        }
        if (!admit(&fd, peer))
            continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        Conn *c = new Conn;
        c->pub.fd = fd;
        c->pub.addr = peer;
        /* Where the client meant to go, when the kernel redirected it here. */
        struct sockaddr_in orig, local;
        socklen_t olen = sizeof(orig), llen = sizeof(local);
        if (getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &orig, &olen) == 0 &&
            getsockname(fd, (struct sockaddr *)&local, &llen) == 0 &&
            (orig.sin_addr.s_addr != local.sin_addr.s_addr || orig.sin_port != local.sin_port)) {
            c->redirected = true;
            c->orig = orig;
        }
        struct epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        if (epoll_ctl(ep_.fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(fd);
            clients_.remove(peer.sin_addr.s_addr);
            delete c;
            continue;
        }
        c->events = EPOLLIN;
        nconns_++;
        opening_++;
        set_deadline(c, lim_.idle_ms);
    }
}

/* Whether a connection just accepted may stay: within the server's share,
 * its max_conns and its client's max_per_client. When it stays, it is
 * counted for its client and moved to the connections' range of descriptors
 * (*fd is updated); when not, it is closed. */
bool Server::admit(int *fd, const struct sockaddr_in &peer)
{
    long cap = std::min(share_.cap(), (long)lim_.max_conns);
    if ((long)nconns_ >= cap) {
        close(*fd);
        if (unsigned long n = log_full_.note(now_ms()))
            PROD_DBG_ERR(kMod, "port %u: connection table full (%zu): %lu connections refused",
                         port_, nconns_, n);
        return false;
    }
    if (!clients_.add(peer.sin_addr.s_addr, lim_.max_per_client)) {
        close(*fd);
        if (unsigned long n = log_client_.note(now_ms())) {
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
            PROD_DBG_ERR(kMod,
                         "port %u: %lu connections refused for their client's cap of %d (the "
                         "last from %s)",
                         port_, n, lim_.max_per_client, ip);
        }
        return false;
    }
    *fd = https_conn::move_above(*fd, share_.floor());
    return true;
}

/* The process is out of descriptors (or memory): stop watching the
 * listening socket for a while, so that the loop does not spin on a client it
 * cannot take while the connections it holds go on (and time out). */
void Server::pause_accepting(int err)
{
    if (unsigned long n = log_nofd_.note(now_ms()))
        PROD_DBG_ERR(kMod,
                     "port %u: out of descriptors (%s) with %zu connections: not accepting for "
                     "%d ms (%lu shortages)",
                     port_, strerror(err), nconns_, kAcceptBackoffMs, n);
    if (resume_at_)
        return;
    if (epoll_ctl(ep_.fd, EPOLL_CTL_DEL, listen_.fd, nullptr) == 0)
        resume_at_ = now_ms() + kAcceptBackoffMs;
}

void Server::resume_accepting()
{
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (epoll_ctl(ep_.fd, EPOLL_CTL_ADD, listen_.fd, &ev) == 0) {
        resume_at_ = 0;
        return;
    }
    /* Not even that: try again after another back-off. */
    resume_at_ = now_ms() + kAcceptBackoffMs;
}

void Server::clear_deadline(Conn *c)
{
    TimerList *l = c->timers;
    if (!l)
        return;
    (c->timer_prev ? c->timer_prev->timer_next : l->head) = c->timer_next;
    (c->timer_next ? c->timer_next->timer_prev : l->tail) = c->timer_prev;
    c->timers = nullptr;
    c->timer_prev = c->timer_next = nullptr;
}

/* ms is one of the two lists' times (idle_ms or the linger time). */
void Server::set_deadline(Conn *c, int ms)
{
    clear_deadline(c);
    TimerList *l = ms == idle_.ms ? &idle_ : &linger_;
    c->deadline = now_ms() + l->ms;
    c->timers = l;
    c->timer_prev = l->tail;
    (l->tail ? l->tail->timer_next : l->head) = c;
    l->tail = c;
}

/* The earliest deadline, 0 when no connection has one. */
long long Server::next_deadline() const
{
    long long a = idle_.head ? idle_.head->deadline : 0;
    long long b = linger_.head ? linger_.head->deadline : 0;
    if (!a || (b && b < a))
        return b;
    return a;
}

void Server::want(Conn *c, uint32_t ev)
{
    if (c->events == ev)
        return;
    struct epoll_event e;
    memset(&e, 0, sizeof(e));
    e.events = ev;
    e.data.ptr = c;
    if (epoll_ctl(ep_.fd, EPOLL_CTL_MOD, c->pub.fd, &e) == 0)
        c->events = ev;
}

void Server::drop(Conn *c)
{
    if (c->st == St::Sniff || c->st == St::Handshake)
        opening_--;
    clear_deadline(c);
    epoll_ctl(ep_.fd, EPOLL_CTL_DEL, c->pub.fd, nullptr);
    if (c->ssl)
        SSL_free(c->ssl);
    close(c->pub.fd);
    clients_.remove(c->pub.addr.sin_addr.s_addr);
    delete c;
    nconns_--;
}

void Server::expire()
{
    long long now = now_ms();
    for (long long next; (next = next_deadline()) != 0 && next <= now;) {
        Conn *c = idle_.head && idle_.head->deadline == next ? idle_.head : linger_.head;
        PROD_DBG_DBG(kMod, "port %u: closing %s after its time-out", port_,
                     PeerText(c->pub.addr).text);
        drop(c);
    }
}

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
                if (SSL_has_pending(c->ssl))
                    continue;
                c->drained = true;
                return Io::Data;
            }
            int e = SSL_get_error(c->ssl, n);
            ERR_clear_error();
            if (e == SSL_ERROR_WANT_READ) {
                want(c, EPOLLIN);
                return got ? Io::Data : Io::Again;
            }
            if (e == SSL_ERROR_WANT_WRITE) {
                want(c, EPOLLOUT);
                return got ? Io::Data : Io::Again;
            }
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
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            want(c, EPOLLIN);
            return got ? Io::Data : Io::Again;
        }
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
            if (e == SSL_ERROR_WANT_WRITE) {
                want(c, EPOLLOUT);
                return Io::Again;
            }
            if (e == SSL_ERROR_WANT_READ) {
                want(c, EPOLLIN);
                return Io::Again;
            }
            return Io::Error;
        }
        ssize_t n = send(c->pub.fd, p, left, MSG_NOSIGNAL);
        if (n > 0) {
            c->out_off += (size_t)n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            want(c, EPOLLOUT);
            return Io::Again;
        }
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
                 PeerText(c->pub.addr).text);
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
    char orig_ip[INET_ADDRSTRLEN] = "";
    if (c->redirected && !h.has_host)
        inet_ntop(AF_INET, &c->orig.sin_addr, orig_ip, sizeof(orig_ip));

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
        req.port = ntohs(c->orig.sin_port);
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
            ssize_t n = recv(c->pub.fd, &b, 1, MSG_PEEK);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                want(c, EPOLLIN);
                return;
            }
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
            if (e == SSL_ERROR_WANT_READ) {
                want(c, EPOLLIN);
                return;
            }
            if (e == SSL_ERROR_WANT_WRITE) {
                want(c, EPOLLOUT);
                return;
            }
            PROD_DBG_DBG(kMod, "port %u: TLS handshake with %s failed", port_,
                         PeerText(c->pub.addr).text);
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
                /* nothing more to read now: epoll tells when there is */
                c->drained = false;
                want(c, EPOLLIN);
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
            while ((n = recv(c->pub.fd, buf, sizeof(buf), 0)) > 0) {
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                want(c, EPOLLIN);
                return;
            }
            drop(c);
            return;
        }
        }
    }
}

} // namespace

void https_set_limits(const https_limits_t *limits)
{
    if (!limits)
        return;
    std::lock_guard<std::mutex> lock(g_limits_mu);
    https_limits_t l = *limits;
    if (l.max_conns < 1)
        l.max_conns = 1;
    if (l.max_header < 256)
        l.max_header = 256;
    if (l.max_body < 0)
        l.max_body = 0;
    if (l.idle_ms < 100)
        l.idle_ms = 100;
    if (l.max_per_client < 1)
        l.max_per_client = 1;
    g_limits = l;
}

void https_get_limits(https_limits_t *limits)
{
    std::lock_guard<std::mutex> lock(g_limits_mu);
    *limits = g_limits;
}

int https_run_server(const char *addr, uint16_t port, https_handler_t handler)
{
    return https_run_server_gated(addr, port, handler, nullptr);
}

namespace
{

int run_server(const char *addr, uint16_t port, https_handler_t handler, https_gate_t gate,
               SSL_CTX *ctx, Watch watch = Watch())
{
    signal(SIGPIPE, SIG_IGN); /* a client gone mid-write is an error return, not a signal */
    https_limits_t lim;
    https_get_limits(&lim);
    if (!ctx)
        PROD_DBG_ERR(kMod, "port %u serves plain HTTP only: no certificate", port);
    Server srv(port, handler, gate, lim, ctx, watch);
    if (srv.setup(addr) != 0)
        return -1;
    return srv.run();
}

} // namespace

int https_run_server_gated(const char *addr, uint16_t port, https_handler_t handler,
                           https_gate_t gate)
{
    if (!handler)
        return -1;
    return run_server(addr, port, handler, gate, https_tls_server_ctx());
}

int https_run_server_watching(const char *addr, uint16_t port, https_handler_t handler,
                              int watch_fd, void (*on_change)(void))
{
    if (!handler)
        return -1;
    Watch watch;
    watch.fd = watch_fd;
    watch.on_change = on_change;
    return run_server(addr, port, handler, nullptr, https_tls_server_ctx(), watch);
}

int https_run_server_cert(const char *addr, uint16_t port, https_handler_t handler,
                          const char *cert_path, const char *key_path)
{
    if (!handler)
        return -1;
    SSL_CTX *own = nullptr;
    if (cert_path && cert_path[0] && key_path && key_path[0])
        own = https_tls_ctx_from_files(cert_path, key_path);
    if (!own)
        PROD_DBG_ERR(kMod,
                     "warning: port %u has no usable certificate of its own (%s): using "
                     "the fallback %s of the root, self-signed unless one was installed",
                     port, cert_path && cert_path[0] ? cert_path : "none set", HTTPS_TLS_CERT_FILE);
    int rc = run_server(addr, port, handler, nullptr, own ? own : https_tls_server_ctx());
    /* the server's connections, and their sessions, are gone by now */
    SSL_CTX_free(own);
    return rc;
}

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
