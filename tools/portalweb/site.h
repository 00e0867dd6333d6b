/* The stand-in's web site: what the router's web server does for the
 * portal. Guests get the login page of their policy, send logins and code
 * requests (published on the bus as the web server publishes them) and poll
 * for the answer; admitd's callbacks on /goform/localMsg, taken from the
 * loopback address only, settle those answers. */
#ifndef PORTALWEB_SITE_H
#define PORTALWEB_SITE_H

#include "https.h"

#include <stdint.h>

namespace web
{

/* How long a guest's result page waits for the callback before it says that
 * none came (it keeps looking when asked again). */
void site_set_wait_ms(long long ms);

/* The handler for https_run_server. */
void site_handle(uint16_t port, https_conn_t *peer, https_req_t *req);

} // namespace web

#endif
