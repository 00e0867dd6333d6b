/* HTTP(S) functions of the platform: a small server for fixed answers and a
 * client for one request at a time.
 *
 * Server. https_run_server listens on one TCP port and serves plain HTTP and
 * TLS on it, told apart by the first byte a client sends (0x16 starts a TLS
 * handshake). It runs a non-blocking event loop on the calling thread and
 * calls the handler on that thread, one request at a time, so handlers of one
 * server never run at the same time. Each connection is bounded: the request
 * head (request line and headers) must fit in https_limits_t.max_header bytes
 * and arrive, TLS handshake included, within idle_ms. A server holds at most
 * its share of the process's descriptors (see https_run_server), never more
 * than max_conns connections, and at most max_per_client connections of one
 * client address; further ones are closed on accept without a byte sent.
 * Malformed requests are answered with a 4xx status (or, when a gate says
 * so, closed without a byte) and never passed to the handler. A request the
 * handler answered (https_send) keeps the connection open for the next one
 * unless the client asked to close or the kernel redirected the connection
 * here (its original destination was another address or port: once the
 * client is let through, a new connection goes where it meant to); one the
 * handler did not answer closes it without a byte sent.
 *
 * Certificate (or chain) and key come from $ROUTER_ROOT/etc/portal/server.crt
 * and server.key (PEM); when either is missing, a self-signed pair (EC P-256,
 * ten years) is made once and stored there for every later start.
 *
 * Client. https_init once per process, then https_post from any thread.
 *
 * Texts returned by this module are malloc'ed and belong to the caller, who
 * frees them. */
#ifndef PLATFORM_HTTPS_H
#define PLATFORM_HTTPS_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One parsed request. Every text points into the server's buffer of the
 * connection and lives until the handler returns; texts that a request does
 * not carry are null (content, hostname without Host header and original
 * destination). */
typedef struct {
    char *method;    /* "GET", ... */
    char *protocol;  /* "http" or "https": how the request was received */
    char *hostname;  /* host the client asked for, without port (an IPv6
                        literal keeps its brackets) */
    int port;        /* port the client asked for (see https_run_server) */
    char *uri;       /* path of the target, without the query */
    char *url;       /* the whole target as received, beginning with "/" */
    char *content;   /* body (Content-Length bytes), null when none */
    char *headers;   /* header lines as received, each ending in "\r\n" */
    int header_len;  /* bytes of headers */
    int content_len; /* bytes of content */
    char *buf;       /* the whole request head as received */
} https_req_t;

/* One client connection, valid while the handler runs. The client's
 * address is addr for an IPv4 client (addr.sin_family AF_INET) and addr6
 * for an IPv6 one (addr6.sin6_family AF_INET6); the two share their family
 * field, so addr.sin_family tells which. Ports are in network order. */
typedef struct {
    void *ssl; /* the TLS session (SSL *), null for plain HTTP */
    int fd;    /* the socket */
    union {
        struct sockaddr_in addr;   /* an IPv4 client */
        struct sockaddr_in6 addr6; /* an IPv6 client */
    };
} https_conn_t;

/* Room for https_peer_ip's text. */
#define HTTPS_PEER_IP_LEN 46 /* INET6_ADDRSTRLEN */

/* The client's address as text ("192.168.0.10", "fd00::10"; an IPv6 address
 * that maps an IPv4 one, "::ffff:a.b.c.d", is written as the IPv4 address)
 * into out (size bytes, HTTPS_PEER_IP_LEN is enough); 0, or -1 when the
 * connection has no address of either family (out is then empty). */
int https_peer_ip(const https_conn_t *peer, char *out, size_t size);

/* The client's IPv4 address when it came over IPv4 (or as an IPv4-mapped
 * IPv6 address): 1 and *out set (network order); 0 otherwise. */
int https_peer_ipv4(const https_conn_t *peer, struct in_addr *out);

/* Called for every request; port_redirect is the server's own port. */
typedef void (*https_handler_t)(uint16_t port_redirect, https_conn_t *peer, https_req_t *req);

/* Decides whether a client may get bytes that the server sends on its own
 * (a TLS handshake, an error status): nonzero when it may. Called on the
 * server's thread with the connection (ssl still null). */
typedef int (*https_gate_t)(const https_conn_t *peer);

typedef struct {
    int max_conns;      /* connections served at once, at most (the share of
                           the descriptors may allow fewer) */
    int max_header;     /* bytes of request line and headers */
    int max_body;       /* bytes of a request body */
    int idle_ms;        /* time for a TLS handshake plus one request head, for
                           a body, for writing an answer, and between requests */
    int max_per_client; /* connections of one client address at once */
} https_limits_t;

/* The limits used by servers started later (defaults: 4096 connections,
 * 8192-byte heads, 16384-byte bodies, 10000 ms, 16 connections per client).
 * Call before starting them. */
void https_set_limits(const https_limits_t *limits);
void https_get_limits(https_limits_t *limits);

/* Addresses one server listens on, at most. */
#define HTTPS_MAX_LISTEN 4

/* Serves addr and port until it cannot serve any more: returns -1 only when
 * it cannot listen or its event loop fails, after logging why. addr lists
 * the addresses to listen on, separated by spaces (at most
 * HTTPS_MAX_LISTEN): "*" is every local IPv4 address, "::" every local IPv6
 * address, any other a dotted IPv4 or an IPv6 address, bound with
 * IP_FREEBIND or IPV6_FREEBIND so that it need not be on an interface yet.
 * IPv6 sockets take IPv6 clients only (IPV6_V6ONLY), so an IPv4 client
 * always comes as an IPv4 one. Every address must be listened on, or the
 * server does not start. Without a usable certificate it serves plain HTTP
 * only. Ignores SIGPIPE for the process (a client gone mid-answer is an
 * error return of the write instead).
 *
 * Descriptors: the servers running in a process share the descriptors that
 * the soft RLIMIT_NOFILE at their start leaves after a reserve for the rest
 * of the process (raise it first: system_raise_fd_limit), each an equal
 * share, whatever the number of addresses it listens on. The per-client cap
 * counts a client by its address, IPv4 or IPv6 (an IPv6 client by its
 * whole address). When accept fails all the same for want of descriptors
 * (EMFILE, ENFILE) or kernel memory, the server stops watching its
 * listening sockets for 100 ms instead of retrying at once; waiting clients
 * stay in the kernel's queue meanwhile. Refusals and shortages are logged
 * at most once a second per server and kind, with the count since the last
 * line.
 *
 * req->hostname is the Host header's host, or the original destination
 * address when the kernel redirected the connection here and no Host header
 * came (an IPv6 one in brackets). req->port is the original destination port
 * of a redirected connection (SO_ORIGINAL_DST, IP6T_SO_ORIGINAL_DST for an
 * IPv6 one), otherwise the Host header's port, otherwise 80 or 443 by
 * protocol. */
int https_run_server(const char *addr, uint16_t port, https_handler_t handler);

/* https_run_server with a gate (null: every client may get bytes). A client
 * the gate refuses gets no byte that the handler did not send: a TLS
 * connection of it is closed before the handshake, a malformed request is
 * closed without its error status. */
int https_run_server_gated(const char *addr, uint16_t port, https_handler_t handler,
                           https_gate_t gate);

/* https_run_server (without a gate) for a handler that keeps what it read
 * from files and learns of their changes from watch_fd (an inotify
 * descriptor, say): the loop watches watch_fd beside its connections and
 * calls on_change, on its own thread, before it handles any request of a
 * turn in which watch_fd was readable (or might have been: a turn that took
 * a full batch of events), and before a request that came behind another
 * one in the same bytes (pipelined). So a change whose event was queued
 * before the client began to send its request is known to the handler when
 * it answers, without a read of watch_fd per request. When watch_fd cannot
 * be watched, on_change is called before every request. on_change must not
 * wait (read watch_fd without blocking); watch_fd stays the caller's. */
int https_run_server_watching(const char *addr, uint16_t port, https_handler_t handler,
                              int watch_fd, void (*on_change)(void));

/* https_run_server (without a gate) with a certificate of its own: the PEM
 * files cert_path (the certificate or its chain) and key_path, full paths
 * (already below the root), read once at the start. When either is null or
 * empty, or the pair cannot be loaded, the server uses the process's pair of
 * $ROUTER_ROOT/etc/portal/ instead (self-signed when it was made here, see
 * above) and logs a warning line (error level) that says so. */
int https_run_server_cert(const char *addr, uint16_t port, https_handler_t handler,
                          const char *cert_path, const char *key_path);

/* https_run_server_cert on addresses that may change while it runs:
 * listen_addr writes the addresses to listen on into out (size bytes), in
 * the form of https_run_server's addr, and returns 0, or returns -1 when
 * there is none. It is asked at the start and each time rebind_fd (an
 * eventfd of the caller's, non-blocking) is readable; the loop reads it
 * empty. An address already listened on keeps its socket; a new one gets a
 * socket of its own before the sockets of addresses no longer wanted close.
 * When a new address cannot be listened on, it is logged and left out, and
 * the old socket of its family (IPv4 or IPv6) that it would have replaced
 * stays; none leaves the server listening nowhere. Connections already
 * accepted go on. */
int https_run_server_cert_following(uint16_t port, https_handler_t handler, const char *cert_path,
                                    const char *key_path, int rebind_fd,
                                    int (*listen_addr)(char *out, size_t size));

/* Everything a server may be run with; the functions above each use a part
 * of it. Zero (or null) fields are unused: https_server_opts_t o = {0}. */
typedef struct {
    const char *addr;     /* fixed addresses, as https_run_server's; null
                             with listen_addr */
    https_gate_t gate;    /* as https_run_server_gated's */
    int watch_fd;         /* with on_change, as https_run_server_watching's */
    void (*on_change)(void);
    const char *cert_path; /* as https_run_server_cert's; null: the
                              process's pair, without a warning */
    const char *key_path;
    int rebind_fd; /* with listen_addr, as https_run_server_cert_following's */
    int (*listen_addr)(char *out, size_t size);
} https_server_opts_t;

/* Runs a server with the options (see the functions above). Set the
 * unused descriptors (watch_fd, rebind_fd) to -1. */
int https_run_server_opts(uint16_t port, https_handler_t handler, const https_server_opts_t *opts);

/* Writes the bytes as the answer on the connection (through TLS when it has
 * it). Call only from the handler, with its peer. What the socket does not
 * take at once is written by the server loop afterwards. 0 on success, -1
 * when the connection is broken or the answer too large (1 MiB pending). */
int https_send(https_conn_t *conn, const void *bytes, int length);

/* Readies the HTTP client; nonzero on success. Repeat calls are harmless. */
int https_init(void);

/* Performs one POST without a body to url (http or https by its scheme) in
 * HTTP/1.1, with bounded connect (5 s) and total (15 s) time-outs, TLS peers
 * always verified: against the PEM file named by the setting "https.ca.file"
 * (a path below the root) when it is set, otherwise against the system's CA
 * store. Returns the whole answer as one text (status line, header lines,
 * empty line, body; the status line reads "HTTP/1.1 <code> <reason>") or null
 * when no answer came, or one that is no text (it holds a NUL byte). Safe
 * from any thread. */
char *https_post(const char *url);

/* The URL as it may be logged: without a user:password@ part and without its
 * query and fragment (either may carry credentials). Always terminated; 0
 * when it fitted, -1 when cut. */
int url_for_log(const char *url, char *out, size_t size);

/* Percent-encodes every byte except A-Z a-z 0-9 - _ .; null on failure
 * (also for a null text). "~" is encoded too: it separates the fields of
 * the form handler's data, which are split before they are decoded. */
char *url_encode(const char *text);

#ifdef __cplusplus
}
#endif

#endif
