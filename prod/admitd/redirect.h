/* The redirect servers of admitd.
 *
 * "redirect1" (TCP 4433) answers every request of a client that has not
 * logged in with a 302 to the login page of the client's portal policy;
 * "https2http" (TCP 443) answers with the fixed page
 * /webroot/portal_https2http.html, which leads a browser from HTTPS back to
 * plain HTTP. Each server runs on its own thread, started once and kept for
 * the life of the process. The handlers only read tables and settings; their
 * one shared state is the redirect counter (atomic). */
#ifndef ADMITD_REDIRECT_H
#define ADMITD_REDIRECT_H

#include <stddef.h>
#include <stdint.h>

#include "https.h"

#ifdef __cplusplus
extern "C" {
#endif

#define REDIRECT_PORT 4433
#define HTTPS2HTTP_PORT 443
/* Portal address used when "lan.portal_ip" is unset or empty. */
#define PORTAL_DEFAULT_IP "192.168.244.244"
/* Setting: connections one client address may hold at once on each of the
 * two servers (a positive number; unset: the default). Read when the servers
 * start. */
#define REDIRECT_CLIENT_CONNS_KEY "portal.redirect.client_conns"
#define REDIRECT_CLIENT_CONNS_DEFAULT 16
/* Setting: the portal's IPv6 address on the LAN (a unique local or global
 * unicast address), where the nftables backend diverts held guests' IPv6
 * web requests. Both servers listen on it as well as on every IPv4
 * address, read when they start and at every redirect_follow_address. */
#define PORTAL_IPV6_KEY "portal.ipv6"

/* Thread bodies: name the thread, then serve until the server cannot go on.
 * The argument is ignored. */
void portal_run_rd_server1(void *arg);
void portal_run_rd_server(void *arg);

/* Request handlers of the two servers (port_redirect is not used). A client
 * without policy gets no bytes at all. An IPv6 client is taken for the IPv4
 * address of its device (portal_device_of_ipv6) and answered as that
 * address would be; one whose IPv4 address is unknown gets a 302 to the
 * login page without a policy ID (port 4433). */
void portal_https_rd(uint16_t port_redirect, https_conn_t *peer, https_req_t *req);
void portal_https_to_http(uint16_t port_redirect, https_conn_t *peer, https_req_t *req);

/* Starts both server threads once per process (later calls start nothing and
 * report what the first did), with the per-client connection cap of
 * REDIRECT_CLIENT_CONNS_KEY. Nonzero when both threads were started. Raise
 * the descriptor limit before (system_raise_fd_limit): the servers size
 * their connection tables from it. */
int redirect_start_servers(void);

/* Makes both servers read PORTAL_IPV6_KEY again and listen on the address
 * it holds now (a changed one gets its socket before the old one closes;
 * none, or one that is no usable address, leaves them on IPv4 alone). Called
 * by the portal restart (capi_follow_address); the servers' threads rebind. */
void redirect_follow_address(void);

/* The canonical text of PORTAL_IPV6_KEY into out (INET6_ADDRSTRLEN bytes):
 * 0, or -1 when it is unset or no unicast, non-link-local IPv6 address
 * (logged once per value). */
int redirect_portal_ipv6(char *out, size_t size);

/* The redirect answer for the given parts, as a malloc'ed text the caller
 * frees, its byte count in *length; null when memory is short. The requested
 * URL must already be percent-encoded. */
char *redirect_build_response(const char *portal_ip, const char *rd_url, const char *data, int rd,
                              int *length);

#ifdef __cplusplus
}
#endif

#endif
