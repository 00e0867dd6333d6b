/* The loop of an HTTP(S) server: the listening socket and the epoll set
 * (setup), the turns of epoll_wait (run), the two lists of deadlines and the
 * connections past them, and dropping a connection. Touches the connections
 * only to tell them of read events, time and drop them;
 * what they do is server_conn.cpp's, who may come in server_accept.cpp's. */
#include "server_impl.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace https_server
{

const char *kMod = "portal";

long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

namespace
{

/* The epoll tag of the watched descriptor (the listening socket's is null). */
char g_watch_tag;

} // namespace

/* A listening socket on addr ("*": every local IPv4 address), or -1. A given
 * address is bound with IP_FREEBIND, so that it may come to an interface
 * later (an alias that a restart gives), and until then nothing arrives. */
int Server::open_listener(const char *addr) const
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    bool any = !addr || strcmp(addr, "*") == 0 || addr[0] == '\0';
    if (any) {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) {
        PROD_DBG_ERR(kMod, "bad listen address '%s'", addr);
        return -1;
    }
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (!any)
        setsockopt(fd.fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof(one));
    if (bind(fd.fd, (struct sockaddr *)&sa, sizeof(sa)) != 0 || listen(fd.fd, SOMAXCONN) != 0) {
        PROD_DBG_ERR(kMod, "cannot listen on %s:%u: %s", any ? "*" : addr, port_, strerror(errno));
        return -1;
    }
    int ready = fd.fd;
    fd.fd = -1;
    return ready;
}

int Server::setup(const char *addr)
{
    ep_.fd = epoll_create1(EPOLL_CLOEXEC);
    if (ep_.fd < 0)
        return -1;
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    if (watch_.listen_addr) {
        /* no address yet: the server listens nowhere until one comes */
        char want[INET_ADDRSTRLEN] = "";
        if (watch_.listen_addr(want, sizeof(want)) == 0 && (listen_.fd = open_listener(want)) >= 0)
            str_copy(bound_, want);
    } else if ((listen_.fd = open_listener(addr)) < 0) {
        return -1;
    }
    ev.data.ptr = nullptr; /* the listening socket */
    if (listen_.fd >= 0 && epoll_ctl(ep_.fd, EPOLL_CTL_ADD, listen_.fd, &ev) != 0)
        return -1;
    if ((watch_.on_change || watch_.listen_addr) && watch_.fd >= 0) {
        ev.data.ptr = &g_watch_tag;
        watch_polled_ = epoll_ctl(ep_.fd, EPOLL_CTL_ADD, watch_.fd, &ev) == 0;
    }
    PROD_DBG_DBG(kMod, "port %u: up to %ld connections, %d per client", port_,
                 std::min(share_.cap(), (long)lim_.max_conns), lim_.max_per_client);
    return 0;
}

/* The listening socket follows listen_addr: a new address gets a socket of
 * its own before the old one closes (when it cannot, the old one stays);
 * none closes it. Accepted connections go on either way. */
void Server::rebind()
{
    uint64_t count;
    while (read(watch_.fd, &count, sizeof(count)) > 0) {
    }
    char want[INET_ADDRSTRLEN] = "";
    if (watch_.listen_addr(want, sizeof(want)) != 0)
        want[0] = '\0';
    if (strcmp(want, bound_) == 0 && (listen_.fd >= 0 || !want[0]))
        return;
    int next = -1;
    if (want[0] && (next = open_listener(want)) < 0)
        return;
    if (listen_.fd >= 0) {
        if (!resume_at_)
            epoll_ctl(ep_.fd, EPOLL_CTL_DEL, listen_.fd, nullptr);
        close(listen_.fd);
    }
    listen_.fd = next;
    if (next < 0)
        resume_at_ = 0; /* nothing to resume */
    str_copy(bound_, want);
    if (listen_.fd >= 0 && !resume_at_) {
        struct epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        epoll_ctl(ep_.fd, EPOLL_CTL_ADD, listen_.fd, &ev);
    }
    PROD_DBG_DBG(kMod, "port %u: listening on %s", port_, want[0] ? want : "no address");
}

int Server::run()
{
    std::vector<struct epoll_event> evs(256);
    for (;;) {
        long long next = next_deadline();
        if (resume_at_ && (!next || resume_at_ < next))
            next = resume_at_;
        if (long long logs = logs_due(); logs && (!next || logs < next))
            next = logs;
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
        flush_logs();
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
        if (watched && watch_.listen_addr)
            rebind();
        /* Connections first: the ones that closed meanwhile free their
         * slots before new ones are counted against the caps. */
        in_turn_ = true;
        for (int i = 0; i < n; i++) {
            void *p = evs[i].data.ptr;
            if (!p || p == &g_watch_tag)
                continue;
            Conn *c = (Conn *)p;
            /* bytes came (or the peer went) since the connection last read,
             * perhaps while it was writing: it must read again */
            if (evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))
                c->drained = false;
            drive(c);
        }
        write_turn();
        if (listener && !resume_at_)
            accept_all();
        expire();
        if (resume_at_ && now_ms() >= resume_at_)
            resume_accepting();
    }
}

/* The answers the turn's connections left to write: each connection goes on
 * from there (drive), and writes what comes next at once. */
void Server::write_turn()
{
    in_turn_ = false;
    Conn *c = writes_;
    writes_ = nullptr;
    writes_tail_ = &writes_;
    while (c) {
        Conn *next = c->write_next;
        c->write_next = nullptr;
        drive(c);
        c = next;
    }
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

} // namespace https_server
