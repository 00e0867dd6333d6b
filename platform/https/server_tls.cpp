/* Starting an HTTP(S) server with its TLS context: the process's own
 * (tls.h), one made from a certificate of the server's own with the
 * process's as the fallback, or none, when the server answers plain HTTP
 * only. The handshake itself is a state of the connection
 * (server_conn.cpp). Touches nothing but the context it makes and frees. */
#include "server_impl.h"

#include <signal.h>

#include "tls.h"

using namespace https_server;

int https_run_server(const char *addr, uint16_t port, https_handler_t handler)
{
    return https_run_server_gated(addr, port, handler, nullptr);
}

namespace
{

int run_server(const char *addr, uint16_t port, https_handler_t handler, https_gate_t gate,
               SSL_CTX *ctx, Watch watch = Watch())
{
    signal(SIGPIPE, SIG_IGN); /* a client gone mid-write is an error return, not a signal */
    https_limits_t lim;
    https_get_limits(&lim);
    if (!ctx)
        PROD_DBG_ERR(kMod, "port %u serves plain HTTP only: no certificate", port);
    Server srv(port, handler, gate, lim, ctx, watch);
    if (srv.setup(addr) != 0)
        return -1;
    return srv.run();
}

} // namespace

int https_run_server_gated(const char *addr, uint16_t port, https_handler_t handler,
                           https_gate_t gate)
{
    if (!handler)
        return -1;
    return run_server(addr, port, handler, gate, https_tls_server_ctx());
}

int https_run_server_watching(const char *addr, uint16_t port, https_handler_t handler,
                              int watch_fd, void (*on_change)(void))
{
    if (!handler)
        return -1;
    Watch watch;
    watch.fd = watch_fd;
    watch.on_change = on_change;
    return run_server(addr, port, handler, nullptr, https_tls_server_ctx(), watch);
}

namespace
{

SSL_CTX *own_ctx(uint16_t port, const char *cert_path, const char *key_path)
{
    SSL_CTX *own = nullptr;
    if (cert_path && cert_path[0] && key_path && key_path[0])
        own = https_tls_ctx_from_files(cert_path, key_path);
    if (!own)
        PROD_DBG_ERR(kMod,
                     "warning: port %u has no usable certificate of its own (%s): using "
                     "the fallback %s of the root, self-signed unless one was installed",
                     port, cert_path && cert_path[0] ? cert_path : "none set", HTTPS_TLS_CERT_FILE);
    return own;
}

} // namespace

int https_run_server_cert(const char *addr, uint16_t port, https_handler_t handler,
                          const char *cert_path, const char *key_path)
{
    if (!handler)
        return -1;
    SSL_CTX *own = own_ctx(port, cert_path, key_path);
    int rc = run_server(addr, port, handler, nullptr, own ? own : https_tls_server_ctx());
    /* the server's connections, and their sessions, are gone by now */
    SSL_CTX_free(own);
    return rc;
}

int https_run_server_cert_following(uint16_t port, https_handler_t handler, const char *cert_path,
                                    const char *key_path, int rebind_fd,
                                    int (*listen_addr)(char *out, size_t size))
{
    if (!handler || !listen_addr)
        return -1;
    Watch watch;
    watch.rebind_fd = rebind_fd;
    watch.listen_addr = listen_addr;
    SSL_CTX *own = own_ctx(port, cert_path, key_path);
    int rc = run_server(nullptr, port, handler, nullptr, own ? own : https_tls_server_ctx(), watch);
    SSL_CTX_free(own);
    return rc;
}

int https_run_server_opts(uint16_t port, https_handler_t handler, const https_server_opts_t *opts)
{
    if (!handler || !opts || (!opts->addr && !opts->listen_addr))
        return -1;
    Watch watch;
    watch.fd = opts->on_change ? opts->watch_fd : -1;
    watch.on_change = opts->on_change;
    watch.rebind_fd = opts->listen_addr ? opts->rebind_fd : -1;
    watch.listen_addr = opts->listen_addr;
    SSL_CTX *own = opts->cert_path ? own_ctx(port, opts->cert_path, opts->key_path) : nullptr;
    int rc = run_server(opts->listen_addr ? nullptr : opts->addr, port, handler, opts->gate,
                        own ? own : https_tls_server_ctx(), watch);
    SSL_CTX_free(own);
    return rc;
}
