/* The result callbacks of logins, sent by a thread of their own so that the
 * bus thread decides the next login while the form handler answers the
 * last. Callbacks go in the order they were queued, one at a time on the
 * thread's kept connection; each one's announcement (when it has one) is
 * published right after its callback was answered, or given up on. */
#ifndef ADMITD_AUTH_REPORT_H
#define ADMITD_AUTH_REPORT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Queues the callback "portal.auth.result" with the data "res~extra~auth
 * id" (the extra information percent-encoded); with announce nonzero the
 * online table's announcement (sync_online_table) follows it. While
 * AUTH_REPORT_QUEUE_MAX callbacks wait, the caller waits for room. */
void auth_report_queue(int res, const char *extra_info, int auth_id, int announce);

/* Waits until every queued callback was sent and answered (or given up on)
 * and its announcement published. */
void auth_report_drain(void);

enum { AUTH_REPORT_QUEUE_MAX = 4096 };

#ifdef __cplusplus
}
#endif

#endif
