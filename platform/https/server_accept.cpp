/* Accepting connections and their limits: how many a turn of the loop takes
 * from the listening socket, the caps a new connection is admitted under
 * (the server's share of the descriptors, max_conns, max_per_client;
 * conn_limits.h), the back-off when the process runs out of descriptors, and
 * the limits set for the process's servers (https_set_limits). Touches a
 * new connection only to set it up and hand it to the loop. */
#include "server_impl.h"

#include <errno.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace https_server
{

namespace
{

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

} // namespace

/* Where the client of fd meant to go, when the kernel redirected it here
 * (nftables' redirect or dnat): true and c->orig set when the original
 * destination differs from the socket's own address or port. */
static bool original_destination(int fd, int family, Conn *c)
{
    if (family == AF_INET6) {
        struct sockaddr_in6 orig, local;
        socklen_t olen = sizeof(orig), llen = sizeof(local);
        if (getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &orig, &olen) != 0 ||
            getsockname(fd, (struct sockaddr *)&local, &llen) != 0)
            return false;
        if (memcmp(&orig.sin6_addr, &local.sin6_addr, sizeof(orig.sin6_addr)) == 0 &&
            orig.sin6_port == local.sin6_port)
            return false;
        c->orig.v6 = orig;
        return true;
    }
    struct sockaddr_in orig, local;
    socklen_t olen = sizeof(orig), llen = sizeof(local);
    if (getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &orig, &olen) != 0 ||
        getsockname(fd, (struct sockaddr *)&local, &llen) != 0)
        return false;
    if (orig.sin_addr.s_addr == local.sin_addr.s_addr && orig.sin_port == local.sin_port)
        return false;
    c->orig.v4 = orig;
    return true;
}

https_conn::ClientKey client_key(const https_conn_t &c)
{
    if (c.addr.sin_family == AF_INET6)
        return https_conn::client_key_of(c.addr6.sin6_addr);
    return https_conn::client_key_of(c.addr.sin_addr);
}

void Server::accept_all(Listener &l)
{
    const size_t opening_max = tls_clients_ ? kOpeningTls : kOpeningPlain;
    for (int taken = 0; taken < kAcceptBatch && (taken == 0 || opening_ < opening_max); taken++) {
        struct sockaddr_storage peer;
        socklen_t plen = sizeof(peer);
        int fd = accept4(l.fd, (struct sockaddr *)&peer, &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pause_accepting(errno);
            return; /* EAGAIN: nobody is waiting */
        }
        https_conn_t pub;
        memset(&pub, 0, sizeof(pub));
        if (peer.ss_family == AF_INET6)
            memcpy(&pub.addr6, &peer, sizeof(pub.addr6));
        else
            memcpy(&pub.addr, &peer, sizeof(pub.addr));
        if (!admit(&fd, pub))
            continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        Conn *c = new Conn;
        c->pub = pub;
        c->pub.fd = fd;
        c->redirected = original_destination(fd, peer.ss_family, c);
        struct epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        /* once for the connection's life: it waits for either direction
         * only after the socket said EAGAIN there (server_impl.h) */
        ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
        ev.data.ptr = c;
        if (epoll_ctl(ep_.fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(fd);
            clients_.remove(client_key(pub));
            delete c;
            continue;
        }
        nconns_++;
        opening_++;
        set_deadline(c, lim_.idle_ms);
    }
}

/* Whether a connection just accepted may stay: within the server's share,
 * its max_conns and its client's max_per_client. When it stays, it is
 * counted for its client and moved to the connections' range of descriptors
 * (*fd is updated); when not, it is closed. */
bool Server::admit(int *fd, const https_conn_t &peer)
{
    long cap = std::min(share_.cap(), (long)lim_.max_conns);
    if ((long)nconns_ >= cap) {
        close(*fd);
        log_full(log_full_.note(now_ms()));
        return false;
    }
    if (!clients_.add(client_key(peer), lim_.max_per_client)) {
        close(*fd);
        https_peer_ip(&peer, last_refused_, sizeof(last_refused_));
        log_client(log_client_.note(now_ms()));
        return false;
    }
    *fd = https_conn::move_above(*fd, share_.floor());
    return true;
}

void Server::log_full(unsigned long n)
{
    if (n)
        PROD_DBG_ERR(kMod, "port %u: connection table full (%zu): %lu connections refused", port_,
                     nconns_, n);
}

void Server::log_client(unsigned long n)
{
    if (n)
        PROD_DBG_ERR(kMod,
                     "port %u: %lu connections refused for their client's cap of %d (the "
                     "last from %s)",
                     port_, n, lim_.max_per_client, last_refused_);
}

void Server::log_nofd(unsigned long n)
{
    if (n)
        PROD_DBG_ERR(kMod,
                     "port %u: out of descriptors (%s) with %zu connections: not accepting for "
                     "%d ms (%lu shortages)",
                     port_, strerror(last_nofd_err_), nconns_, kAcceptBackoffMs, n);
}

void Server::flush_logs()
{
    long long now = now_ms();
    log_full(log_full_.flush(now));
    log_client(log_client_.flush(now));
    log_nofd(log_nofd_.flush(now));
}

long long Server::logs_due() const
{
    long long due = 0;
    for (const https_conn::RateLog *l : {&log_full_, &log_client_, &log_nofd_})
        if (l->due() && (!due || l->due() < due))
            due = l->due();
    return due;
}

/* The process is out of descriptors (or memory): stop watching the
 * listening socket for a while, so that the loop does not spin on a client it
 * cannot take while the connections it holds go on (and time out). */
void Server::pause_accepting(int err)
{
    last_nofd_err_ = err;
    log_nofd(log_nofd_.note(now_ms()));
    if (resume_at_)
        return;
    for (Listener &l : listen_)
        if (l.fd >= 0)
            epoll_ctl(ep_.fd, EPOLL_CTL_DEL, l.fd, nullptr);
    resume_at_ = now_ms() + kAcceptBackoffMs;
}

void Server::resume_accepting()
{
    bool ok = true;
    for (Listener &l : listen_) {
        if (l.fd < 0)
            continue;
        struct epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN;
        ev.data.ptr = &l;
        if (epoll_ctl(ep_.fd, EPOLL_CTL_ADD, l.fd, &ev) != 0 && errno != EEXIST)
            ok = false;
    }
    if (ok) {
        resume_at_ = 0;
        return;
    }
    /* Not even that: try again after another back-off (the ones added
     * stay; EEXIST then says so). */
    resume_at_ = now_ms() + kAcceptBackoffMs;
}

} // namespace https_server

using namespace https_server;

int https_peer_ip(const https_conn_t *peer, char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    out[0] = '\0';
    if (!peer)
        return -1;
    struct in_addr v4;
    if (https_peer_ipv4(peer, &v4))
        return inet_ntop(AF_INET, &v4, out, (socklen_t)size) ? 0 : -1;
    if (peer->addr.sin_family == AF_INET6 &&
        inet_ntop(AF_INET6, &peer->addr6.sin6_addr, out, (socklen_t)size))
        return 0;
    out[0] = '\0';
    return -1;
}

int https_peer_ipv4(const https_conn_t *peer, struct in_addr *out)
{
    if (!peer || !out)
        return 0;
    if (peer->addr.sin_family == AF_INET) {
        *out = peer->addr.sin_addr;
        return 1;
    }
    if (peer->addr.sin_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&peer->addr6.sin6_addr)) {
        memcpy(&out->s_addr, peer->addr6.sin6_addr.s6_addr + 12, 4);
        return 1;
    }
    return 0;
}

namespace
{

std::mutex g_limits_mu;
https_limits_t g_limits = {4096, 8192, 16384, 10000, 16};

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
