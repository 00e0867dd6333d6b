/* Delivery of one verification mail by SMTP: session, message (headers and a
 * Base64 body in UTF-8), STARTTLS, SMTP AUTH and the server's verdict, done
 * by libESMTP. Called by the e-mail workers, one delivery per request; each
 * delivery has its own session and buffers, so deliveries may run at the same
 * time on different threads. The process environment is never changed.
 *
 * Settings read at every delivery (configuration store):
 *   "sys.timezone.offset"   int, seconds east of Greenwich: the zone of the
 *                           Date header (unset: 0)
 *   "email.timeout.connect" int, seconds to wait for the connection, and
 *                           then as long for the server's greeting (unset:
 *                           10)
 *   "email.timeout.step"    int, seconds for each later step: every answer,
 *                           the start and the end of the data (unset: 30)
 *   "email.ca.file"         text, a PEM file (a path below the root) of
 *                           certificate authorities trusted for STARTTLS
 *                           besides the system's CA store (which also follows
 *                           SSL_CERT_FILE and SSL_CERT_DIR)
 */
#ifndef ADMITD_MAIL_H
#define ADMITD_MAIL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Results of a code request. EMAIL_TIMEOUT is part of the reported codes but
 * never produced. */
enum {
    EMAIL_SUCCESS = 0,
    EMAIL_TIMEOUT = 1,
    EMAIL_FAILED = 2,
};

/* Mail settings of one request, cleared and filled per request. */
typedef struct {
    int ssl_enable; /* nonzero: the session must use TLS (STARTTLS) */
    int smtp_port;
    int user_max; /* logins one code admits (0: none; negative: any number) */
    char test_name[64];
    char user_name[64];     /* sender mailbox, also the SMTP login */
    char user_password[64]; /* SMTP password; never logged */
    char smtp_server[64];   /* host name or address */
    char content[256];      /* the mail text in UTF-8, the code in it */
    char subject[256];      /* in UTF-8 */
} PORTAL_MAIL_CFG;

/* Delivers the mail of cfg to the address. EMAIL_SUCCESS when the server
 * accepted the message with status 250, EMAIL_FAILED otherwise (also for an
 * address that mail_address_ok refuses, a sender with bytes that break a
 * header, and TLS required by cfg but not offered or not trusted: then
 * neither the credentials nor the message are sent). */
int send_mail(PORTAL_MAIL_CFG *cfg, const char *address);

/* Nonzero when the address can go into a header and an SMTP command as it
 * is: exactly one "@" with text on both sides, and no control byte, space,
 * angle bracket or quote. */
int mail_address_ok(const char *address);

#ifdef __cplusplus
}
#endif

#endif
