/* SMS verification codes: the handler of "auth.send.sms", its queue and the
 * four "sms.N" workers that send a code through the policy's gateway, store
 * it in auth-smsuser and report the result to the web server.
 *
 * A request is "extra~phone~policy id~" (policy id 0: a test request, whose
 * gateway settings come from the "test.sms." keys and which the 30-second
 * interval does not hold back). Gateway hosts are the settings
 * "sms.jxt.host" (reached as http://HOST:8009/..., no default) and
 * "sms.nexmo.host" (https://HOST/..., HOST may carry a port; default
 * "rest.nexmo.com"); see docs/sms.md. */
#ifndef ADMITD_SMS_H
#define ADMITD_SMS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SMS_PROVIDER_JXT = 1,
    SMS_PROVIDER_NEXMO = 2,
    SMS_PROVIDER_CUSTOM = 3, /* and every other value */
    SMS_PROVIDER_MAX = 4,
} sms_provider_t;

/* The result reported to the web server ("auth.sms.result"). */
typedef enum {
    SMS_SUCCESS = 0,
    SMS_TIMEOUT = 1, /* no answer, or not with status 200 */
    SMS_FAILED = 2,
} sms_result_t;

/* Gateway settings of one request, each text cut to its width. */
typedef struct {
    char name[64];         /* account name or API key */
    char pwd[64];          /* password or API secret: never logged */
    char content[256];     /* message template with "$$CODE$$" */
    char api_url[255];     /* URL template of a custom gateway */
    char encode[64];       /* character set of the message */
    char fail_feature[64]; /* text in an answer that means failure */
    int provider;          /* sms_provider_t */
} sms_t;

/* Handler of "auth.send.sms" (bus thread): starts the workers not yet
 * running and queues the request. A request the queue refuses (too long for
 * a worker's buffer, or the queue full) is reported at once as SMS_FAILED. */
void async_send_sms(char *type, void *data, unsigned int len);

/* What a worker takes from one request text "extra~phone~policy id~". */
typedef struct {
    char extra[100]; /* up to 99 characters, returned unchanged in the report */
    char phone[17];  /* up to 16 characters */
    int auth_id;     /* the policy; 0: a test request */
    int test;        /* 1 when auth_id is 0 */
} sms_request_t;

/* Reads a request as "%99[^~]~%16[^~]~%d~" does, except that a policy id
 * out of an int's range is refused rather than wrapped (into another policy,
 * or 0, a test request). 1 when all three fields were read; otherwise 0 with the phone empty,
 * auth_id and test 0, and the extra info as far as it was read (what the failure report carries). A
 * null text is 0 with every field empty. Reads nothing but the text. */
int sms_parse_request(const char *text, sms_request_t *req);

/* The text whose presence in a gateway's answer means failure: built in for
 * JXT ("-") and Nexmo ("\"error-text\":"), whatever sms->fail_feature holds;
 * sms->fail_feature for every other provider (possibly empty). */
const char *get_fail_feature(const sms_t *sms);

/* The verdict on a gateway's answer as https_post returns it (status line,
 * headers, empty line, body): SMS_FAILED when the fail feature is empty;
 * SMS_TIMEOUT when the status line is not "HTTP/<version> 200", alone or
 * followed by a blank and a reason phrase; SMS_FAILED when there is no body
 * (nothing after the first empty line) or it holds the fail feature;
 * SMS_SUCCESS otherwise. Logs the failures; reads no table. */
int check_sms_rsp(const sms_t *sms, const char *rsp);

/* Handles one request text as a worker does (parse, settings, interval,
 * code, gateway request, verdict, storage) and reports it: exactly one
 * report per call, also for a null or unreadable text. */
void send_sms(const char *info);

#ifdef __cplusplus
}
#endif

#endif
