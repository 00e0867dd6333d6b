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
 * Waiting: a connection's socket is in the epoll set once, for reading and
 * writing, edge-triggered: the loop hears of it when bytes come or room to
 * write appears, not at every turn while it stays readable. So a connection
 * waits only after its socket said EAGAIN in the direction it waits for (or
 * OpenSSL said want-read or want-write, which is the same), or after a read
 * that did not fill what it asked for: that read emptied the socket, and
 * bytes that come after it are a new event. A read event clears what the
 * connection knew (drained), since the bytes it tells of may have come
 * while the connection was writing and did not read. A TLS connection reads
 * ahead, whole records at a time, and is read again while its session holds
 * bytes or the socket's last read filled what OpenSSL asked for
 * (sock_empty, seen by a callback on the socket's BIO).
 * The listening socket stays level-triggered: a turn takes only some of the
 * clients waiting, and the rest must wake the next turn.
 *
 * Writing: the answers to the requests read in one turn of the loop go out
 * together at its end, one after the other. An answer on loopback or a LAN
 * wakes the client's thread that waits for it, and that wake-up is most of
 * what a send costs; the answers of one burst find the client's threads
 * woken by the first ones still awake, and the client reads several with
 * one wake-up instead of one each.
 *
 * Accepting: a connection beyond the server's share of the descriptors, its
 * max_conns or its client's max_per_client is closed at once. When accept
 * runs out of descriptors, the listening socket leaves the epoll set for a
 * short back-off and comes back when it is over (the loop's timeout covers
 * it), so that the loop neither spins on it nor stops running time-outs.
 *
 * Watching: a server run with https_run_server_watching has one more
 * descriptor in its epoll set, for its handler; the handler's callback runs
 * before the connections of a turn in which it is readable.
 *
 * The server's files, one concern each; all of them see this header:
 *   server_loop.cpp    the loop: the listening socket's set-up, the turns of
 *                      epoll (a read event clears what a connection knew
 *                      of its socket; the turn's answers written at its
 *                      end), the deadlines and their expiry, dropping a
 *                      connection
 *   server_accept.cpp  accepting and the limits: taking connections from the
 *                      listening socket into the epoll set (edge-
 *                      triggered), the caps they are admitted under,
 *                      the back-off when descriptors run out, the limits set
 *                      for the process (https_set_limits)
 *   server_conn.cpp    the connection's state: its states from the first
 *                      byte to the linger (the TLS handshake among them),
 *                      reading, writing, a request handed to the handler and
 *                      its answer (https_send)
 *   server_tls.cpp     the servers by their TLS context: the process's, one
 *                      of a certificate of their own, or plain HTTP only
 * Nothing here is seen outside platform/https: https.h is the face. */
#ifndef PLATFORM_HTTPS_SERVER_IMPL_H
#define PLATFORM_HTTPS_SERVER_IMPL_H

#include "https.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "bounded_str.h"
#include "conn_limits.h"
#include "http_parse.h"
#include "log.h"
#include "unique_fd.h"

namespace https_server
{

/* The log module of the servers (server_loop.cpp). */
extern const char *kMod;
constexpr int kLingerMs = 2000;

/* Milliseconds of the monotonic clock (server_loop.cpp). */
long long now_ms();

/* "a.b.c.d:port" or "[v6]:port" of a client, for logs (inet_ntoa is not
 * thread-safe). */
struct PeerText {
    char text[INET6_ADDRSTRLEN + 10];
    explicit PeerText(const https_conn_t &c)
    {
        char ip[HTTPS_PEER_IP_LEN] = "";
        https_peer_ip(&c, ip, sizeof(ip));
        if (c.addr.sin_family == AF_INET6)
            str_fmt(text, sizeof(text), "[%s]:%u", ip, ntohs(c.addr6.sin6_port));
        else
            str_fmt(text, sizeof(text), "%s:%u", ip, ntohs(c.addr.sin_port));
    }
};

/* The per-client cap's key of a client: its IPv6 address, or for an IPv4
 * client the IPv4-mapped one (::ffff:a.b.c.d). */
https_conn::ClientKey client_key(const https_conn_t &c);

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
    long long deadline = 0;
    TimerList *timers = nullptr; /* the list holding it, null when none */
    Conn *timer_prev = nullptr;
    Conn *timer_next = nullptr;
    bool drained = false;    /* the last read emptied the socket, and no read event came since */
    bool sock_empty = false; /* TLS: the socket's last read came short or would block */
    bool redirected = false;
    union {
        struct sockaddr_in v4;
        struct sockaddr_in6 v6;
    } orig{}; /* where a redirected connection meant to go (family as pub's) */
    std::string in;
    std::string out;
    size_t out_off = 0;
    bool close_after = false;
    bool responded = false;
    bool behind = false;        /* in holds bytes that came behind the last request */
    Conn *write_next = nullptr; /* in the turn's list of answers to write (Server::writes_) */
    std::vector<char> arena;    /* texts of the request being handled */
};

enum class Io { Data, Again, Eof, Error };

using Fd = unique_fd;

/* A descriptor the loop watches for the handler (https_run_server_watching). */
struct Watch {
    int fd = -1;
    void (*on_change)(void) = nullptr;
    /* https_run_server_cert_following: the addresses to listen on, asked
     * at the start and whenever rebind_fd (an eventfd) is readable */
    int rebind_fd = -1;
    int (*listen_addr)(char *out, size_t size) = nullptr;
};

/* Room for a list of listen addresses. */
constexpr size_t kListenText = 256;

/* One listening socket and the address text it was opened for. */
struct Listener {
    int fd = -1;
    int family = 0;
    char addr[INET6_ADDRSTRLEN + 2] = "";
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
        for (Listener &l : listen_)
            if (l.fd >= 0)
                close(l.fd);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    /* addr: a list of addresses (https_run_server's), or null with a
     * watch's listen_addr to ask */
    int setup(const char *addr);
    int run();

  private:
    int open_listener(const char *addr, int *family) const;
    /* The epoll tags of the descriptors other than connections all lie in
     * the server itself (a connection is an allocation of its own): one
     * comparison tells a connection's event from the others'. */
    bool is_own_tag(const void *p) const
    {
        return p >= (const void *)this && p < (const void *)(this + 1);
    }
    void watch_listener(Listener &l);
    void close_listener(Listener &l);
    void rebind();
    void accept_all(Listener &l);
    bool admit(int *fd, const https_conn_t &peer);
    void pause_accepting(int err);
    void resume_accepting();
    /* The refusal lines (n refusals each); a burst's last count is written
     * by the loop when its second is over (flush_logs, logs_due). */
    void log_full(unsigned long n);
    void log_client(unsigned long n);
    void log_nofd(unsigned long n);
    void flush_logs();
    long long logs_due() const;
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
    void drop(Conn *c);
    void expire();
    void write_turn();
    size_t read_cap() const { return (size_t)lim_.max_header + (size_t)lim_.max_body + 1; }

    uint16_t port_;
    https_handler_t handler_;
    https_gate_t gate_;
    https_limits_t lim_;
    SSL_CTX *ctx_;
    Watch watch_;
    bool watch_polled_ = false; /* watch_.fd is in the epoll set */
    bool rebind_polled_ = false; /* watch_.rebind_fd is in the epoll set */
    char watch_tag_ = 0, rebind_tag_ = 0; /* the epoll tags of watch_.fd, watch_.rebind_fd */
    Fd ep_;
    Listener listen_[HTTPS_MAX_LISTEN]; /* the listening sockets (fd -1: free) */
    https_conn::BudgetShare share_;
    https_conn::ClientTable clients_;
    https_conn::RateLog log_full_, log_client_, log_nofd_;
    char last_refused_[HTTPS_PEER_IP_LEN] = ""; /* the client of the last cap refusal */
    int last_nofd_err_ = 0;
    long long resume_at_ = 0; /* 0: the listening socket is watched */
    size_t nconns_ = 0;
    size_t opening_ = 0;       /* connections in St::Sniff or St::Handshake */
    bool tls_clients_ = false; /* the last connection sniffed came with TLS */
    /* the loop's only timer structures: deadlines idle_ms and linger from now */
    TimerList idle_, linger_;
    /* While the connections of a turn are driven (in_turn_), an answer waits
     * in writes_, a list through Conn::write_next, and the turn writes them
     * all after the last request it read (write_turn). */
    bool in_turn_ = false;
    Conn *writes_ = nullptr;
    Conn **writes_tail_ = &writes_;
};

} // namespace https_server

#endif
