/* The result callbacks of logins, sent by threads of their own so that the
 * bus thread decides the next logins while the form handler answers the
 * last. The callbacks of one client address go in the order they were
 * queued, through one thread and its kept connection; those of other
 * addresses may go beside them through the other threads. A callback's
 * announcement (when it has one) is published after the callback was
 * answered or given up on; callbacks queued together on one thread share
 * one announcement, published after the last of them. */
#ifndef ADMITD_AUTH_REPORT_H
#define ADMITD_AUTH_REPORT_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    AUTH_REPORT_THREADS = 4,
    AUTH_REPORT_QUEUE_MAX = 4096, /* callbacks waiting per thread at most */
};

/* Queues the callback "portal.auth.result" with the data "res~extra~auth
 * id" (the extra information percent-encoded) of a login of the client ip
 * (null: ""); with announce nonzero the online table's announcement
 * (sync_online_table) follows it. While the thread's queue is full, the
 * caller waits for room. */
void auth_report_queue(const char *ip, int res, const char *extra_info, int auth_id, int announce);

/* Waits until every queued callback was sent and answered (or given up on)
 * and its announcement published. */
void auth_report_drain(void);

#ifdef __cplusplus
}
#endif

#endif
