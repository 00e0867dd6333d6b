/* E-mail verification codes: requests from the login page ("auth.send.email")
 * are queued on the bus thread and handled by ten workers ("email.0" to
 * "email.9"), which load the policy's mail settings, make a 6-digit code,
 * mail it (mail.h), store it in "auth-email" with the number of logins it
 * admits, and report the result to the web server's form handler
 * ("auth.email.result"). The workers start with the first request and live
 * as long as the process.
 *
 * Request: "extra info~address~policy id" (at most 255 bytes); policy id 0
 * is a test request, with the settings of the "test.email." keys. An address
 * that mail_address_ok refuses, or longer than a login's user name (32
 * characters), gets EMAIL_FAILED without a code or a mail: such an address
 * could never log in. */
#ifndef ADMITD_EMAIL_SEND_H
#define ADMITD_EMAIL_SEND_H

#ifdef __cplusplus
extern "C" {
#endif

/* Handler of "auth.send.email" (bus thread). */
void async_send_email(char *type, void *data, unsigned int len);

/* What a worker takes from one request text "extra~address~policy id". */
typedef struct {
    char extra[100];  /* up to 99 characters, returned unchanged in the report */
    char address[64]; /* up to 63 characters */
    int policy_id;    /* 0: a test request */
    int test;         /* 1 when policy_id is 0 */
} email_request_t;

/* Reads a request as "%99[^~]~%63[^~]~%d" does, except that a policy id out
 * of an int's range is refused rather than wrapped (into another policy, or
 * 0, a test request). 1 when all three fields were read; 0 otherwise (the request is then dropped
 * without a report), with the fields as far as they were read. A null text is 0 with every field
 * empty. Reads nothing but the text. */
int email_parse_request(const char *text, email_request_t *req);

/* Handles one request text as a worker does: parse, address check,
 * settings, code, send_mail, storage, and one report, unless the text is
 * dropped as unreadable. */
void email_handle_request(const char *request);

/* Removes the "auth-email" rows whose delete-time has passed; the number
 * removed. Run by the maintenance timer. */
int email_sweep_expired_codes(void);

#ifdef __cplusplus
}
#endif

#endif
