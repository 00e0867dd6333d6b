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

#ifdef __cplusplus
}
#endif

#endif
