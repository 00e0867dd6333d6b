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

/* Thread bodies: name the thread, then serve until the server cannot go on.
 * The argument is ignored. */
void portal_run_rd_server1(void *arg);
void portal_run_rd_server(void *arg);

/* Request handlers of the two servers (port_redirect is not used). A client
 * without policy gets no bytes at all. */
void portal_https_rd(uint16_t port_redirect, https_conn_t *peer, https_req_t *req);
void portal_https_to_http(uint16_t port_redirect, https_conn_t *peer, https_req_t *req);

/* Starts both server threads once per process (later calls start nothing and
 * report what the first did), with the per-client connection cap of
 * REDIRECT_CLIENT_CONNS_KEY. Nonzero when both threads were started. Raise
 * the descriptor limit before (system_raise_fd_limit): the servers size
 * their connection tables from it. */
int redirect_start_servers(void);

/* The redirect answer for the given parts, as a malloc'ed text the caller
 * frees, its byte count in *length; null when memory is short. The requested
 * URL must already be percent-encoded. */
char *redirect_build_response(const char *portal_ip, const char *rd_url, const char *data, int rd,
                              int *length);

#ifdef __cplusplus
}
#endif

#endif
