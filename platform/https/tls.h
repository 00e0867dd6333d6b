/* TLS side of the HTTP(S) server: the one server context of the process.
 *
 * The certificate and key are $ROUTER_ROOT/etc/portal/server.crt and
 * server.key. When either is missing, a self-signed pair is made with
 * libcrypto (EC P-256, SHA-256, ten years, CN "portal") and written there
 * (key 0600) under a lock file, so that concurrent starts, also of other
 * processes, end with one matching pair. */
#ifndef PLATFORM_HTTPS_TLS_H
#define PLATFORM_HTTPS_TLS_H

#include <openssl/ssl.h>

/* The process's own pair, below the root. */
#define HTTPS_TLS_CERT_FILE "/etc/portal/server.crt"
#define HTTPS_TLS_KEY_FILE "/etc/portal/server.key"

/* The process's server context, made on first call (thread-safe); null when
 * no certificate could be loaded or made (logged once). Lives as long as the
 * process. */
SSL_CTX *https_tls_server_ctx(void);

/* A new server context with the certificate (or chain) and key of the two
 * PEM files (full paths); null when they cannot be loaded or do not match
 * (logged). The caller frees it (SSL_CTX_free). */
SSL_CTX *https_tls_ctx_from_files(const char *cert_path, const char *key_path);

/* Makes a self-signed pair into the two files unless both exist; 0 on
 * success. */
int https_tls_ensure_cert(const char *cert_path, const char *key_path);

#endif
