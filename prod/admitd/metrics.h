/* Metrics of admitd in the Prometheus text format (version 0.0.4).
 *
 * Counters are relaxed atomics, bumped from any thread with no lock: the
 * login path pays one atomic add per counter. Gauges (guests online, the
 * process's memory and descriptors) are read when the text
 * is made. The text is served at http://<addr>:<port>/metrics by a thread of
 * its own ("metrics") and, when a path is set, written to that file for
 * node_exporter's textfile collector (a temporary file renamed over it)
 * every METRICS_TEXTFILE_SECONDS. docs/observability.md lists the metrics. */
#ifndef ADMITD_METRICS_H
#define ADMITD_METRICS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Settings, read once when the metrics start. */
#define METRICS_PORT_KEY "admitd.metrics.port" /* "0": not served; unset: the default */
#define METRICS_PORT_DEFAULT 9477
#define METRICS_ADDR_KEY "admitd.metrics.addr"         /* dotted IPv4; unset: 127.0.0.1 */
#define METRICS_TEXTFILE_KEY "admitd.metrics.textfile" /* path below the root; unset: none */
#define METRICS_TEXTFILE_SECONDS 15

/* The login types counted ("type" label). */
typedef enum {
    METRICS_LOGIN_ONEKEY = 0,
    METRICS_LOGIN_ACCOUNT,
    METRICS_LOGIN_SMS,
    METRICS_LOGIN_EMAIL,
    METRICS_LOGIN_WEWIFI,
    METRICS_LOGIN_OTHER,
    METRICS_LOGIN_NUM
} metrics_login_t;

/* The login type of a request's type word ("onekey", "Web", ...). */
int metrics_login_type(const char *word);
const char *metrics_login_type_name(int type);
/* The label of an auth_res_type_t ("ok", "password", ...). */
const char *metrics_result_name(int res);

void metrics_count_login(int type, int res);
void metrics_count_kick(int reason);
void metrics_count_event(const char *event);
/* A redirect server's answer: served (1) or refused (0), by its port. */
void metrics_count_redirect(int port, int served);
/* An answer of the captive-portal API, by the status line it begins with. */
void metrics_count_capi(const char *response);
/* A code request's outcome: channel "sms" or "email", the gateway word. */
void metrics_count_code(const char *channel, const char *gateway, int sent);
void metrics_count_module_failure(void);

/* The whole text (malloc'ed, the caller frees), or null. Any thread. */
char *metrics_text(void);

/* Writes the text to the path atomically; 0 on success, -1 (logged). */
int metrics_write_textfile(const char *path);

/* Starts the server thread and the textfile writer as the settings say;
 * once per process. */
void metrics_start(void);

#ifdef __cplusplus
}
#endif

#endif
