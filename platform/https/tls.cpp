/*
 * Makes the TLS contexts that the servers run with. The process-wide one is built on first use:
 * its paths are resolved, a key and self-signed certificate are generated under a file lock if
 * either is unreadable, and the pair is loaded. A server with files of its own goes straight to
 * the loading step and frees that context itself. Failure at any step yields a null context, and a
 * server left with none answers plain HTTP.
 */
#include "tls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "log.h"
#include "sys.h"
#include "unique_fd.h"

namespace
{

const char *kMod = "portal";

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};

// Reports the oldest queued OpenSSL error, then empties the thread's queue, since leftover entries
// would confuse a later SSL_get_error on the same thread.
void log_ssl_error(const char *what)
{
    char buf[256];
    unsigned long e = ERR_get_error();
    ERR_error_string_n(e, buf, sizeof(buf));
    PROD_DBG_ERR(kMod, "%s: %s", what, e ? buf : "unknown error");
    ERR_clear_error();
}

/* Writes the key or the certificate in PEM, through a temporary file renamed
 * into place; the text is wiped from memory afterwards (it may be the key). */
bool write_pem(const std::string &path, mode_t mode, EVP_PKEY *key, X509 *cert)
{
    std::unique_ptr<BIO, BioFree> mem(BIO_new(BIO_s_mem()));
    if (!mem)
        return false;
    int ok = key ? PEM_write_bio_PrivateKey(mem.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                 : PEM_write_bio_X509(mem.get(), cert);
    char *text = nullptr;
    // text points into the BIO's own buffer, so it must be used and wiped before mem is destroyed.
    long len = ok ? BIO_get_mem_data(mem.get(), &text) : 0;
    bool written = ok && len > 0 &&
                   file_replace(path.c_str(), text, (size_t)len, mode, FILE_REPLACE_SYNC) == 0;
    if (text && len > 0)
        OPENSSL_cleanse(text, (size_t)len);
    return written;
}

bool make_self_signed(const std::string &cert_path, const std::string &key_path)
{
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
    if (!key) {
        log_ssl_error("key generation failed");
        return false;
    }
    std::unique_ptr<X509, X509Free> x(X509_new());
    if (!x)
        return false;
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof(serial)) != 1)
        return false;
    // BN_bin2bn takes byte 0 as the most significant, so a first byte of 0xff becomes 0x7f and the
    // number stays below 2^127.
    serial[0] &= 0x7f; /* a positive serial number */
    BIGNUM *bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    if (!bn)
        return false;
    // Given the certificate's own serial field, this fills it in place and returns it, so sn must
    // not be freed.
    ASN1_INTEGER *sn = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
    BN_free(bn);
    if (!sn)
        return false;
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(x.get(), 2);
    // Starting a day back lets clients whose clocks run up to 24 hours slow accept a fresh
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 10L * 365 * 24 * 3600);
    X509_set_pubkey(x.get(), key.get());
    X509_NAME *name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)"portal", -1, -1,
                               0);
    X509_set_issuer_name(x.get(), name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:portal");
    if (ext) {
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers every field set above.
    if (!X509_sign(x.get(), key.get(), EVP_sha256())) {
        log_ssl_error("certificate signing failed");
        return false;
    }
    /* The key goes first: a certificate without its key is never left. */
    if (!write_pem(key_path, 0600, key.get(), nullptr) ||
        !write_pem(cert_path, 0644, nullptr, x.get())) {
        PROD_DBG_ERR(kMod, "cannot write %s", cert_path.c_str());
        return false;
    }
    return true;
}

} // namespace

int https_tls_ensure_cert(const char *cert_path, const char *key_path)
{
    // The usual case takes no lock. If just one of the two is unreadable, both are made anew, as
    // they must match.
    if (access(cert_path, R_OK) == 0 && access(key_path, R_OK) == 0)
        return 0;
    std::string dir(cert_path);
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos) {
        dir.resize(slash);
        make_dirs(dir.c_str(), 0755);
    }
    std::string lock_path = dir + "/.cert.lock";
    unique_fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.fd < 0) {
        PROD_DBG_ERR(kMod, "cannot open %s", lock_path.c_str());
        return -1;
    }
    if (flock(lock.fd, LOCK_EX) != 0)
        return -1;
    /* Another process may have made them while we waited. */
    if (access(cert_path, R_OK) == 0 && access(key_path, R_OK) == 0)
        return 0;
    PROD_DBG_ERR(kMod, "no certificate in %s, making a self-signed one", dir.c_str());
    return make_self_signed(cert_path, key_path) ? 0 : -1;
}

// Returns a context the caller must free, or null when the files don't load or the key doesn't
// belong to the certificate.
SSL_CTX *https_tls_ctx_from_files(const char *cert_path, const char *key_path)
{
    if (!cert_path || !key_path)
        return nullptr;
    SSL_CTX *c = SSL_CTX_new(TLS_server_method());
    if (!c) {
        log_ssl_error("SSL_CTX_new");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // A write may finish in part, and its retry may pass the same bytes from another address,
    // which suits non-blocking connections whose output buffers move.
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
    if (SSL_CTX_use_certificate_chain_file(c, cert_path) != 1 ||
        SSL_CTX_use_PrivateKey_file(c, key_path, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(c) != 1) {
        std::string what = std::string("cannot load ") + cert_path + " and " + key_path;
        log_ssl_error(what.c_str());
        SSL_CTX_free(c);
        return nullptr;
    }
    return c;
}

// The context is shared and stays owned here, so callers must not free it. A failed first attempt
// also counts as done for call_once: later calls return null without trying again until the
// process restarts.
SSL_CTX *https_tls_server_ctx(void)
{
    static std::once_flag once;
    static SSL_CTX *ctx = nullptr;
    std::call_once(once, [] {
        char cert[512], key[512];
        if (root_path(cert, sizeof(cert), HTTPS_TLS_CERT_FILE) != 0 ||
            root_path(key, sizeof(key), HTTPS_TLS_KEY_FILE) != 0) {
            PROD_DBG_ERR(kMod, "certificate path too long");
            return;
        }
        if (https_tls_ensure_cert(cert, key) != 0)
            return;
        ctx = https_tls_ctx_from_files(cert, key);
    });
    return ctx;
}
