/* One verification mail through libESMTP: create_mail_session (server, TLS,
 * time-outs), create_mail_message (envelope, headers, body),
 * create_mail_authctx (SMTP AUTH), then one session run and the verdict of
 * the message's transfer status.
 *
 * The Date header is written into the message text here, from the clock and
 * the configured zone, so that nothing depends on TZ or the local zone of
 * the process; libESMTP keeps a Date header that it finds in the text. */
#include "mail.h"

#include "admitd.h"
#include "bounded_str.h"
#include "mail_connect.h"
#include "cfm.h"
#include "print.h"
#include "prod_common_debug.h"
#include "sys.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

/* libESMTP's header wants these first; <openssl/ssl.h> before it declares
 * smtp_starttls_set_ctx. */
#include <stddef.h>
#include <auth-client.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <libesmtp.h>

namespace
{

constexpr int kConnectTimeoutDefault = 10;
constexpr int kStepTimeoutDefault = 30;
constexpr int kTimeoutMax = 3600;

/* The encoded word "=?utf-8?b?" + Base64 + "?=" fits 255 characters when
 * the Base64 part has at most 240, that is 180 bytes of subject. */
constexpr size_t kSubjectBytesMax = 180;

/* A setting in seconds as libESMTP's milliseconds; the default when the
 * setting is unset or not a usable number. */
long timeout_ms(const char *key, int fallback)
{
    int s = prod_cfm_get_int_val(key);
    if (s <= 0 || s > kTimeoutMax)
        s = fallback;
    return (long)s * 1000;
}

/* Trusts the system's CA store and the CA file of "email.ca.file".
 * libESMTP verifies the peer against it and checks the server's name.
 *
 * TLS 1.2 only: libESMTP 1.1 loses track of the server's answer now and then
 * when TLS 1.3 session tickets arrive after the handshake, and the session
 * then waits for its time-out (a few deliveries in a hundred). TLS 1.2 sends
 * its tickets inside the handshake. */
SSL_CTX *mail_tls_ctx()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return nullptr;
    if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) ||
        !SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_default_verify_paths(ctx);
    char file[256] = "";
    GetValue("email.ca.file", file);
    if (file[0]) {
        char path[512];
        if (root_path(path, sizeof(path), file) != 0 ||
            SSL_CTX_load_verify_locations(ctx, path, nullptr) != 1)
            PROD_DBG_ERR(ADMITD_LOG, "cannot read the CA file %s; the system's CA store only",
                         file);
    }
    return ctx;
}

/* Session events. A TLS peer whose issuer is unknown here (verification
 * result 20) is accepted only when the policy does not ask for TLS: the
 * session would then go on in plain text anyway when the server offered no
 * STARTTLS, so an unverified encryption is still better than none. With TLS
 * asked for, every certificate fault ends the session (libESMTP's default)
 * and is logged. */
void smtp_event_callback(smtp_session_t session, int event_no, void *arg, ...)
{
    (void)session;
    const PORTAL_MAIL_CFG *cfg = static_cast<const PORTAL_MAIL_CFG *>(arg);
    const char *server = cfg ? cfg->smtp_server : "";
    switch (event_no) {
    case SMTP_EV_INVALID_PEER_CERTIFICATE: {
        va_list ap;
        va_start(ap, arg);
        long result = va_arg(ap, long);
        int *ok = va_arg(ap, int *);
        va_end(ap);
        if (cfg && !cfg->ssl_enable && result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY &&
            ok) {
            *ok = 1;
            PROD_DBG_DBG(ADMITD_LOG, "TLS without a known issuer accepted for %s", server);
        } else {
            PROD_DBG_ERR(ADMITD_LOG, "TLS certificate of %s refused: %s", server,
                         X509_verify_cert_error_string(result));
        }
        break;
    }
    case SMTP_EV_NO_PEER_CERTIFICATE:
        PROD_DBG_ERR(ADMITD_LOG, "TLS peer %s has no certificate", server);
        break;
    case SMTP_EV_WRONG_PEER_CERTIFICATE:
        PROD_DBG_ERR(ADMITD_LOG, "TLS certificate is not one of %s", server);
        break;
    case SMTP_EV_EXTNA_STARTTLS:
        PROD_DBG_ERR(ADMITD_LOG, "%s offers no STARTTLS, which is required; nothing sent", server);
        break;
    default:
        break;
    }
}

smtp_session_t create_mail_session(PORTAL_MAIL_CFG *cfg)
{
    smtp_session_t session = smtp_create_session();
    if (!session) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to smtp_create_session");
        return nullptr;
    }
    char server[128];
    if (!cfg->smtp_server[0] || cfg->smtp_port <= 0 || cfg->smtp_port > 65535 ||
        str_fmt(server, sizeof(server), "%s:%d", cfg->smtp_server, cfg->smtp_port) != 0 ||
        !smtp_set_server(session, server)) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to smtp_set_server");
        smtp_destroy_session(session);
        return nullptr;
    }
    /* With TLS asked for, a server without STARTTLS ends the session before
     * the credentials or the message go out. Otherwise TLS when offered. */
    if (!smtp_starttls_enable(session, cfg->ssl_enable ? Starttls_REQUIRED : Starttls_ENABLED) &&
        cfg->ssl_enable) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to smtp_starttls_enable");
        smtp_destroy_session(session);
        return nullptr;
    }
    SSL_CTX *ctx = mail_tls_ctx();
    int ctx_set = ctx && smtp_starttls_set_ctx(session, ctx);
    SSL_CTX_free(ctx); /* the session holds its own reference */
    if (!ctx_set) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to smtp_starttls_enable");
        smtp_destroy_session(session);
        return nullptr;
    }
    smtp_set_eventcb(session, smtp_event_callback, cfg);
    /* without these a server that never answers holds the worker for many
     * minutes (the standard's minimums); the connect itself is bounded by
     * the greeting's time as well, around the session's run (mail_connect.h) */
    const int over = Timeout_OVERRIDE_RFC2822_MINIMUM;
    long connect = timeout_ms("email.timeout.connect", kConnectTimeoutDefault);
    long step = timeout_ms("email.timeout.step", kStepTimeoutDefault);
    smtp_set_timeout(session, Timeout_GREETING | over, connect);
    for (int which : {Timeout_ENVELOPE, Timeout_DATA, Timeout_TRANSFER, Timeout_DATA2})
        smtp_set_timeout(session, which | over, step);
    return session;
}

/* 36 characters in the groups 8-4-4-4-12 from "1234567890ABCDEF". */
void generate_guid(char *guid, size_t size)
{
    static const char kDigits[] = "1234567890ABCDEF";
    unsigned char random[36];
    if (size < 37)
        return;
    if (getrandom(random, sizeof(random), 0) != (ssize_t)sizeof(random)) {
        for (size_t i = 0; i < sizeof(random); i++)
            random[i] = (unsigned char)rand();
    }
    for (size_t i = 0; i < 36; i++)
        guid[i] = (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : kDigits[random[i] & 0x0F];
    guid[36] = '\0';
}

int mail_encode_subject(char *out, size_t size, const char *subject)
{
    size_t n = strlen(subject);
    if (n > kSubjectBytesMax) {
        n = kSubjectBytesMax;
        /* back to the first byte of the character that would be split */
        while (n > 0 && ((unsigned char)subject[n] & 0xC0) == 0x80)
            n--;
    }
    char b64[256];
    if (b64_encode(b64, sizeof(b64), subject, n) < 0)
        return -1;
    return str_fmt(out, size, "=?utf-8?b?%s?=", b64);
}

int mail_date_line(char *out, size_t size, time_t now, int offset)
{
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t shown = now + offset;
    struct tm tm;
    if (!gmtime_r(&shown, &tm))
        return -1;
    int magnitude = offset < 0 ? -offset : offset;
    return str_fmt(out, size, "Date: %s, %02d %s %04d %02d:%02d:%02d %c%02d%02d\r\n",
                   kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                   tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+', magnitude / 3600,
                   magnitude % 3600 / 60);
}

/* The zone of the Date header; a value of a day or more is no zone. */
int zone_offset()
{
    int offset = prod_cfm_get_int_val("sys.timezone.offset");
    if (offset <= -86400 || offset >= 86400) {
        PROD_DBG_ERR(ADMITD_LOG, "sys.timezone.offset %d is no zone; the Date is in UTC", offset);
        return 0;
    }
    return offset;
}

/* No control byte, space, angle bracket or quote: the text can stand in a
 * header and in an SMTP command as it is. */
bool mail_text_ok(const char *text)
{
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        if (*p <= 0x20 || *p == 0x7F || *p == '<' || *p == '>' || *p == '"' || *p == '\'')
            return false;
    }
    return true;
}

smtp_message_t create_mail_message(smtp_session_t session, PORTAL_MAIL_CFG *cfg,
                                   const char *address, char *text, size_t text_size)
{
    smtp_message_t message = smtp_add_message(session);
    time_t now = time(nullptr);
    int offset = zone_offset();
    if (!message) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to smtp_add_message");
        return nullptr;
    }
    char subject[256];
    if (mail_encode_subject(subject, sizeof(subject), cfg->subject) != 0 ||
        !smtp_set_header(message, "Subject", subject)) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to smtp_set_header");
        return nullptr;
    }
    if (!smtp_set_header_option(message, "Subject", Hdr_OVERRIDE, 1)) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to smtp_set_header_option");
        return nullptr;
    }
    if (!smtp_set_header(message, "To", address, address)) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to smtp_set_header");
        return nullptr;
    }
    smtp_set_header(message, "X-Mailer", "VizaRovazo 1, 0, 0");
    smtp_set_header(message, "X-Priority", "3");
    smtp_set_header(message, "X-Has-Attach", "no");
    char guid[37];
    generate_guid(guid, sizeof(guid));
    smtp_set_header(message, "X-GUID", guid);
    if (!smtp_set_header(message, "From", cfg->user_name, cfg->user_name)) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to smtp_set_header");
        return nullptr;
    }
    if (!smtp_set_reverse_path(message, cfg->user_name)) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to smtp_set_reverse_path");
        return nullptr;
    }
    if (!smtp_add_recipient(message, address)) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to smtp_add_recipient");
        return nullptr;
    }
    /* the text this code writes: the Date, the MIME lines and the body */
    char date[64];
    char body[384];
    bool fits = mail_date_line(date, sizeof(date), now, offset) == 0 &&
                b64_encode(body, sizeof(body), cfg->content, strlen(cfg->content)) >= 0 &&
                str_fmt(text, text_size,
                        "%sContent-Type: text/plain; charset=\"utf-8\"\r\n"
                        "MIME-Version: 1.0\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\n%s",
                        date, body) == 0;
    if (!fits || !smtp_set_message_str(message, text)) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to smtp_set_message_str");
        return nullptr;
    }
    return message;
}

/* Hands the login to libESMTP: the password where the mechanism asks for
 * it, the account name for everything else. */
int authinteract(auth_client_request_t request, char **result, int fields, void *arg)
{
    PORTAL_MAIL_CFG *cfg = static_cast<PORTAL_MAIL_CFG *>(arg);
    if (!cfg) {
        CONSOLE_TRACE(PRINT_FG_RED, "Invalid mail info\n");
        return 0;
    }
    for (int i = 0; i < fields; i++)
        result[i] = (request[i].flags & AUTH_PASS) ? cfg->user_password : cfg->user_name;
    return 1;
}

auth_context_t create_mail_authctx(smtp_session_t session, PORTAL_MAIL_CFG *cfg)
{
    auth_context_t ctx = auth_create_context();
    if (!ctx) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to auth_create_context");
        return nullptr;
    }
    /* PLAIN and LOGIN send the password as it is; allowed */
    auth_set_mechanism_flags(ctx, AUTH_PLUGIN_PLAIN, 0);
    auth_set_interact_cb(ctx, authinteract, cfg);
    if (!smtp_auth_set_context(session, ctx)) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to smtp_auth_set_context");
        auth_destroy_context(ctx);
        return nullptr;
    }
    return ctx;
}

} // namespace

int mail_address_ok(const char *address)
{
    if (!address || !mail_text_ok(address))
        return 0;
    const char *at = strchr(address, '@');
    return at && at != address && at[1] && !strchr(at + 1, '@');
}

int send_mail(PORTAL_MAIL_CFG *cfg, const char *address)
{
    int res = EMAIL_FAILED;
    if (!cfg || !mail_address_ok(address)) {
        PROD_DBG_ERR(ADMITD_LOG, "no mail to an invalid address");
        return res;
    }
    if (!mail_text_ok(cfg->user_name)) {
        PROD_DBG_ERR(ADMITD_LOG, "the sender mailbox of the policy is not usable");
        return res;
    }
    char text[512];
    smtp_message_t message = nullptr;
    auth_context_t authctx = nullptr;
    smtp_session_t session = create_mail_session(cfg);
    if (session)
        message = create_mail_message(session, cfg, address, text, sizeof(text));
    if (message)
        authctx = create_mail_authctx(session, cfg);
    if (authctx) {
        char err[128];
        long connect_ms = timeout_ms("email.timeout.connect", kConnectTimeoutDefault);
        int started;
        bool unreachable;
        {
            mail_connect_bound bound(connect_ms);
            started = smtp_start_session(session);
            unreachable = mail_connect_timed_out();
        }
        if (unreachable)
            PROD_DBG_ERR(ADMITD_LOG, "no connection to %s:%d within %ld s", cfg->smtp_server,
                         cfg->smtp_port, connect_ms / 1000);
        if (!started)
            PROD_DBG_ERR(ADMITD_LOG,
                         "Failed to smtp_start_session, %s. (Normally caused by server)",
                         smtp_strerror(smtp_errno(), err, sizeof(err)));
        if (started) {
            const smtp_status_t *status = smtp_message_transfer_status(message);
            if (!status) {
                PROD_DBG_ERR(ADMITD_LOG, "Failed to smtp_message_transfer_status");
            } else {
                /* the server's text without its line break */
                char said[128] = "";
                str_copy(said, status->text);
                said[strcspn(said, "\r\n")] = '\0';
                PROD_DBG_DBG(ADMITD_LOG, "code=%d [%s]", status->code, said);
                if (status->code == 250)
                    res = EMAIL_SUCCESS;
                /* A session that ended before the message (time-out, TLS
                 * refused or missing) still counts as started. libESMTP keeps
                 * its last error per thread, so the text may be older. */
                if (status->code == 0)
                    PROD_DBG_ERR(ADMITD_LOG, "no answer to the mail from %s (last error: %s)",
                                 cfg->smtp_server, smtp_strerror(smtp_errno(), err, sizeof(err)));
            }
        }
    }
    if (session)
        smtp_destroy_session(session);
    if (authctx)
        auth_destroy_context(authctx);
    return res;
}
