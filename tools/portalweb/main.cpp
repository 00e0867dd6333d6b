/* portalweb: a stand-in for the router's web server, as far as the captive
 * portal needs it (docs/journey.md). It serves the login pages on port 80 of
 * every IPv4 address of its network namespace, and over TLS on the port of
 * the setting "portal.login.https_port" (default 8443) with the certificate
 * of the captive-portal API ("portal.capi.cert", "portal.capi.key"),
 * publishes the guests' logins and code requests on the bus, and takes
 * admitd's result callbacks on http://127.0.0.1/goform/localMsg.
 *
 *   portalweb [--port N] [--tls-port N] [--wait-ms N]
 *
 * --tls-port: the TLS port instead of the setting's; 0 serves no TLS port.
 * --wait-ms: how long a result page waits for admitd's callback before it
 * says that none came (default 15000). "portalweb: ready" on standard output
 * says the port accepts connections; one line per callback follows.
 * SIGTERM or SIGINT ends it with status 0. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cfm.h"
#include "foreground.h"
#include "https.h"
#include "portal_auth.h"
#include "site.h"
#include "sys.h"

namespace
{

int g_port = 80;
int g_tls_port = -1; // -1: the setting's

int usage(FILE *to)
{
    fprintf(to, "usage: portalweb [--port N] [--tls-port N] [--wait-ms N]\n"
                "Stands in for the router's web server: login pages of the portal policies on\n"
                "port N (default 80) of every IPv4 address, and over TLS on the port of\n"
                "portal.login.https_port (default 8443; 0: none) with the certificate of\n"
                "portal.capi.cert and portal.capi.key, logins published on the bus, and\n"
                "admitd's callbacks on http://127.0.0.1/goform/localMsg. Needs ROUTER_ROOT\n"
                "and the bus broker of that root.\n");
    return to == stdout ? 0 : 2;
}

void *serve(void *)
{
    set_thread_name("web");
    https_run_server("*", (uint16_t)g_port, web::site_handle);
    fprintf(stderr, "portalweb: cannot serve port %d\n", g_port);
    exit(1);
}

/* A whole decimal number in [lo, hi], or -1. */
long number(const char *text, long lo, long hi)
{
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    return *text && *end == '\0' && v >= lo && v <= hi ? v : -1;
}

/* The file a certificate setting names, below the root; "" when unset. */
std::string file_setting(const char *key)
{
    char value[256] = "";
    char path[512] = "";
    if (!GetValue(key, value) || value[0] == '\0' || root_path(path, sizeof(path), value) != 0)
        return "";
    return path;
}

/* The login pages over TLS, with the API's certificate: the page that the
 * API's "user-portal-url" names is served on the portal's host name. */
void *serve_tls(void *)
{
    set_thread_name("web-tls");
    std::string cert = file_setting("portal.capi.cert");
    std::string key = file_setting("portal.capi.key");
    https_run_server_cert("*", (uint16_t)g_tls_port, web::site_handle, cert.c_str(), key.c_str());
    fprintf(stderr, "portalweb: cannot serve port %d\n", g_tls_port);
    exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
            return usage(stdout);
        if (i + 1 >= argc)
            return usage(stderr);
        if (strcmp(argv[i], "--port") == 0) {
            g_port = (int)number(argv[++i], 1, 65535);
            if (g_port < 0)
                return usage(stderr);
        } else if (strcmp(argv[i], "--tls-port") == 0) {
            g_tls_port = (int)number(argv[++i], 0, 65535);
            if (g_tls_port < 0)
                return usage(stderr);
        } else if (strcmp(argv[i], "--wait-ms") == 0) {
            long ms = number(argv[++i], 1, 600000);
            if (ms < 0)
                return usage(stderr);
            web::site_set_wait_ms(ms);
        } else {
            return usage(stderr);
        }
    }
    system_raise_fd_limit();

    /* The server thread inherits the blocked set: only this thread takes
     * the signals that end the program. */
    foreground_block_stop_signals();

    if (!get_portal_auth_table()) {
        fprintf(stderr, "portalweb: cannot open the portal policies\n");
        return 1;
    }
    if (!start_thread(serve, nullptr)) {
        fprintf(stderr, "portalweb: cannot start the server\n");
        return 1;
    }
    if (g_tls_port < 0) {
        char text[16] = "";
        g_tls_port = 8443;
        if (GetValue("portal.login.https_port", text) && text[0] != '\0' &&
            (g_tls_port = (int)number(text, 1, 65535)) < 0) {
            fprintf(stderr, "portalweb: portal.login.https_port is no port\n");
            return 1;
        }
    }
    if (g_tls_port > 0 && !start_thread(serve_tls, nullptr)) {
        fprintf(stderr, "portalweb: cannot start the TLS server\n");
        return 1;
    }
    bool open = g_tls_port > 0 ? foreground_wait_ports({g_port, g_tls_port})
                               : foreground_wait_ports({g_port});
    if (!open) {
        fprintf(stderr, "portalweb: port %d or %d does not open\n", g_port, g_tls_port);
        return 1;
    }
    printf("portalweb: ready\n");
    fflush(stdout);
    foreground_wait_and_exit();
}
