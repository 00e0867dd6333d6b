/* The captive-portal API of admitd: a small HTTPS server that tells each
 * client, by its own address, whether it is held by the portal, where it
 * logs in and how long its admission lasts (a JSON object of media type
 * application/captive+json), and the DHCP option that hands the API's URI to
 * the clients.
 *
 * The server has its own thread ("captive-api") and port, beside the two
 * redirect servers, with the same connection limits. It listens only on the
 * portal's addresses ("lan.portal_ip" and "portal.ipv6"), which it follows
 * at every portal restart. An IPv6 client is answered for the IPv4 address
 * of its device (portal_device_of_ipv6), with the MAC of its IPv6 neighbour
 * entry. It only reads tables, settings, the module and the kernel's
 * neighbour table. The URI is https://<portal host name 1>:<port>/<path>.
 * docs/captive-api.md describes the answers and the settings. */
#ifndef ADMITD_CAPI_H
#define ADMITD_CAPI_H

#include <stddef.h>
#include <stdint.h>

#include "https.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Settings. Port and certificate are read when the server starts; the path,
 * the venue URL and the portal host name at every request; the DHCP switch
 * at every portal restart. */
#define CAPI_PORT_KEY "portal.capi.port" /* 1 to 65535; unset: CAPI_PORT_DEFAULT */
#define CAPI_PORT_DEFAULT 8908
#define CAPI_PATH_KEY "portal.capi.path" /* unset: CAPI_PATH_DEFAULT */
#define CAPI_PATH_DEFAULT "captive-portal/api"
#define CAPI_VENUE_KEY "portal.capi.venue_url" /* unset: no "venue-info-url" */
#define CAPI_CERT_KEY "portal.capi.cert"       /* PEM certificate (chain), below the root */
#define CAPI_KEY_KEY "portal.capi.key"         /* PEM key, below the root */
#define CAPI_DHCP_KEY "portal.capi.dhcp"       /* "0": no DHCP option; unset or "1": on */
/* TLS port of the web server's login pages, in "user-portal-url" (left out
 * of it when 443); unset: CAPI_LOGIN_PORT_DEFAULT */
#define CAPI_LOGIN_PORT_KEY "portal.login.https_port"
#define CAPI_LOGIN_PORT_DEFAULT 8443

/* DHCPv4 and DHCPv6 options of the API's URI. */
#define CAPI_DHCP_OPTION 114
#define CAPI_DHCP6_OPTION 103

/* Starts the server thread once per process (later calls start nothing and
 * report what the first did). Nonzero when the thread was started. Call
 * after redirect_start_servers, whose connection limits it shares. */
int capi_start_server(void);

/* Makes the server listen on the portal's addresses as they are now
 * ("lan.portal_ip", when it is an IPv4 address, and "portal.ipv6", when it
 * is a usable IPv6 address; nowhere when neither is), and the redirect
 * servers on "portal.ipv6" (redirect_follow_address). Called by the portal
 * restart, after the alias changed; the servers' threads rebind. */
void capi_follow_address(void);

/* Request handler of the server (port_redirect is not used). */
void capi_https_api(uint16_t port_redirect, https_conn_t *peer, https_req_t *req);

/* The API's URI into out; 0 when it fitted and the host name and path are
 * usable, -1 otherwise (logged). */
int capi_uri(char *out, size_t size);

/* Hands the API's URI to DHCP clients as option 114 and to DHCPv6 clients
 * as option 103 when portal_on is nonzero and the DHCP switch is on, and stops handing it out
 * otherwise. Called by the portal restart. */
void capi_dhcp_option_apply(int portal_on);

#ifdef __cplusplus
}
#endif

#endif
