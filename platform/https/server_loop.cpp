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

/* Binding an IPv6 address that is on no interface yet (Linux 4.15). */
#ifdef IPV6_FREEBIND
constexpr int kIpv6Freebind = IPV6_FREEBIND;
#else
constexpr int kIpv6Freebind = 78;
#endif

} // namespace

/* A listening socket on addr ("*": every local IPv4 address, "::" every
 * local IPv6 address, or one address of either family), or -1; *family is
 * its family. A given address is bound with IP_FREEBIND (IPV6_FREEBIND), so
 * that it may come to an interface later (an alias that a restart gives),
 * and until then nothing arrives. */
int Server::open_listener(const char *addr, int *family) const
{
    struct sockaddr_in sa;
    struct sockaddr_in6 sa6;
    memset(&sa, 0, sizeof(sa));
    memset(&sa6, 0, sizeof(sa6));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(port_);
    bool any = !addr || strcmp(addr, "*") == 0 || addr[0] == '\0';
    bool any6 = !any && strcmp(addr, "::") == 0;
    int fam = AF_INET;
    if (any) {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, addr, &sa.sin_addr) == 1) {
        fam = AF_INET;
    } else if (inet_pton(AF_INET6, addr, &sa6.sin6_addr) == 1) {
        fam = AF_INET6;
    } else {
        PROD_DBG_ERR(kMod, "bad listen address '%s'", addr);
        return -1;
    }
    Fd fd(socket(fam, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) {
        PROD_DBG_ERR(kMod, "cannot listen on %s port %u: %s", any ? "*" : addr, port_,
                     strerror(errno));
        return -1;
    }
    int one = 1;
    setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (fam == AF_INET6) {
        setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        if (!any6)
            setsockopt(fd.fd, IPPROTO_IPV6, kIpv6Freebind, &one, sizeof(one));
    } else if (!any) {
        setsockopt(fd.fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof(one));
    }
    const struct sockaddr *bind_to =
        fam == AF_INET6 ? (const struct sockaddr *)&sa6 : (const struct sockaddr *)&sa;
    socklen_t bind_len = fam == AF_INET6 ? sizeof(sa6) : sizeof(sa);
    if (bind(fd.fd, bind_to, bind_len) != 0 || listen(fd.fd, SOMAXCONN) != 0) {
        PROD_DBG_ERR(kMod, "cannot listen on %s port %u: %s", any ? "*" : addr, port_,
                     strerror(errno));
        return -1;
    }
    *family = fam;
    int ready = fd.fd;
    fd.fd = -1;
    return ready;
}

namespace
{

/* The words of a list of addresses, at most HTTPS_MAX_LISTEN of them;
 * false when there are more or one is too long (logged). */
bool split_addrs(const char *text, std::vector<std::string> *out)
{
    out->clear();
    const char *p = text ? text : "";
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        const char *start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',')
            p++;
        if (p == start)
            break;
        std::string word(start, (size_t)(p - start));
        bool seen = false;
        for (const std::string &w : *out)
            seen = seen || w == word;
        if (seen)
            continue;
        if (out->size() >= HTTPS_MAX_LISTEN || word.size() > INET6_ADDRSTRLEN) {
            PROD_DBG_ERR(kMod, "too many or too long listen addresses: '%s'", text);
            return false;
        }
        out->push_back(word);
    }
    return true;
}

} // namespace

void Server::watch_listener(Listener &l)
{
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.ptr = &l;
    epoll_ctl(ep_.fd, EPOLL_CTL_ADD, l.fd, &ev);
}

void Server::close_listener(Listener &l)
{
    if (l.fd < 0)
        return;
    if (!resume_at_)
        epoll_ctl(ep_.fd, EPOLL_CTL_DEL, l.fd, nullptr);
    close(l.fd);
    l.fd = -1;
    l.family = 0;
    l.addr[0] = '\0';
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
        rebind();
    } else {
        std::vector<std::string> addrs;
        if (!split_addrs(addr, &addrs))
            return -1;
        if (addrs.empty())
            addrs.push_back("*");
        for (size_t i = 0; i < addrs.size(); i++) {
            Listener &l = listen_[i];
            if ((l.fd = open_listener(addrs[i].c_str(), &l.family)) < 0)
                return -1;
            str_copy(l.addr, addrs[i].c_str());
            ev.data.ptr = &l;
            if (epoll_ctl(ep_.fd, EPOLL_CTL_ADD, l.fd, &ev) != 0)
                return -1;
        }
    }
    if (watch_.on_change && watch_.fd >= 0) {
        ev.data.ptr = &watch_tag_;
        watch_polled_ = epoll_ctl(ep_.fd, EPOLL_CTL_ADD, watch_.fd, &ev) == 0;
    }
    if (watch_.listen_addr && watch_.rebind_fd >= 0) {
        ev.data.ptr = &rebind_tag_;
        rebind_polled_ = epoll_ctl(ep_.fd, EPOLL_CTL_ADD, watch_.rebind_fd, &ev) == 0;
    }
    PROD_DBG_DBG(kMod, "port %u: up to %ld connections, %d per client", port_,
                 std::min(share_.cap(), (long)lim_.max_conns), lim_.max_per_client);
    return 0;
}

/* The listening sockets follow listen_addr: an address already listened on
 * keeps its socket, a new one gets a socket of its own before the ones no
 * longer wanted close; one that cannot be opened is left out, and an old
 * socket of its family stays in its stead. None closes them all. Accepted
 * connections go on either way. */
void Server::rebind()
{
    uint64_t count;
    while (watch_.rebind_fd >= 0 && read(watch_.rebind_fd, &count, sizeof(count)) > 0) {
    }
    char want_text[kListenText] = "";
    std::vector<std::string> want;
    if (watch_.listen_addr(want_text, sizeof(want_text)) != 0)
        want_text[0] = '\0';
    if (!split_addrs(want_text, &want))
        return;
    bool keep[HTTPS_MAX_LISTEN] = {};
    bool changed = false;
    std::vector<int> failed_families;
    for (const std::string &w : want) {
        bool have = false;
        for (size_t i = 0; i < HTTPS_MAX_LISTEN; i++) {
            if (listen_[i].fd >= 0 && w == listen_[i].addr) {
                keep[i] = have = true;
            }
        }
        if (have)
            continue;
        int family = 0;
        int fd = open_listener(w.c_str(), &family);
        if (fd < 0) {
            struct in6_addr a6;
            failed_families.push_back(inet_pton(AF_INET6, w.c_str(), &a6) == 1 || w == "::"
                                          ? AF_INET6
                                          : AF_INET);
            continue;
        }
        size_t slot = 0;
        while (slot < HTTPS_MAX_LISTEN && (listen_[slot].fd >= 0 || keep[slot]))
            slot++;
        if (slot == HTTPS_MAX_LISTEN) {
            /* every slot holds an old socket: the first one not kept goes */
            for (slot = 0; slot < HTTPS_MAX_LISTEN && keep[slot]; slot++) {
            }
            if (slot == HTTPS_MAX_LISTEN) {
                close(fd);
                continue;
            }
            close_listener(listen_[slot]);
        }
        Listener &l = listen_[slot];
        l.fd = fd;
        l.family = family;
        str_copy(l.addr, w.c_str());
        keep[slot] = true;
        changed = true;
        if (!resume_at_)
            watch_listener(l);
    }
    /* an old socket stays for a new address of its family that failed */
    for (int family : failed_families) {
        for (size_t i = 0; i < HTTPS_MAX_LISTEN; i++) {
            if (listen_[i].fd >= 0 && !keep[i] && listen_[i].family == family) {
                keep[i] = true;
                break;
            }
        }
    }
    for (size_t i = 0; i < HTTPS_MAX_LISTEN; i++) {
        if (listen_[i].fd >= 0 && !keep[i]) {
            close_listener(listen_[i]);
            changed = true;
        }
    }
    bool any = false;
    for (const Listener &l : listen_)
        any = any || l.fd >= 0;
    if (!any)
        resume_at_ = 0; /* nothing to resume */
    if (changed || !failed_families.empty())
        PROD_DBG_DBG(kMod, "port %u: listening on %s", port_,
                     want_text[0] ? want_text : "no address");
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
        unsigned listening = 0; /* bit i: listen_[i] is readable */
        bool watched = n == (int)evs.size(), rebinding = watched;
        for (int i = 0; i < n; i++) {
            void *p = evs[i].data.ptr;
            if (!is_own_tag(p))
                continue;
            if (p == &watch_tag_)
                watched = true;
            else if (p == &rebind_tag_)
                rebinding = true;
            else
                listening |= 1u << ((Listener *)p - listen_);
        }
        if (watched && watch_.on_change)
            watch_.on_change();
        if (rebinding && watch_.listen_addr)
            rebind();
        /* Connections first: the ones that closed meanwhile free their
         * slots before new ones are counted against the caps. */
        in_turn_ = true;
        for (int i = 0; i < n; i++) {
            void *p = evs[i].data.ptr;
            if (is_own_tag(p))
                continue;
            Conn *c = (Conn *)p;
            /* bytes came (or the peer went) since the connection last read,
             * perhaps while it was writing: it must read again */
            if (evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))
                c->drained = false;
            drive(c);
        }
        write_turn();
        for (size_t i = 0; listening && i < HTTPS_MAX_LISTEN; i++)
            if ((listening & (1u << i)) && !resume_at_ && listen_[i].fd >= 0)
                accept_all(listen_[i]);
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
    clients_.remove(client_key(c->pub));
    delete c;
    nconns_--;
}

void Server::expire()
{
    long long now = now_ms();
    for (long long next; (next = next_deadline()) != 0 && next <= now;) {
        Conn *c = idle_.head && idle_.head->deadline == next ? idle_.head : linger_.head;
        PROD_DBG_DBG(kMod, "port %u: closing %s after its time-out", port_,
                     PeerText(c->pub).text);
        drop(c);
    }
}

} // namespace https_server
