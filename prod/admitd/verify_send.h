/* Pieces shared by the SMS and e-mail code senders: the code itself, the
 * worker threads, the request queues and the result report to the web
 * server's form handler.
 *
 * The bus handlers queue requests (verify_enqueue) and start the workers
 * (verify_start_workers), both on the bus thread; each worker takes requests
 * with verify_dequeue into its own buffer and reports with verify_report.
 * Everything here is safe from any thread except verify_start_workers, whose
 * counter belongs to the caller's thread. */
#ifndef ADMITD_VERIFY_SEND_H
#define ADMITD_VERIFY_SEND_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills out with `digits` decimal digits (each uniform: bytes from getrandom,
 * rejection sampling so no digit is favoured) and a NUL; size must exceed
 * digits. 1 on success, 0 on failure (getrandom failing, or size too small),
 * out then empty. */
int verify_gen_code(char *out, size_t size, int digits);

/* Reads the policy id of a request as "%d" reads a number (blanks, one
 * sign, decimal digits; what follows the digits is not looked at), but only
 * when the number fits an int: 1 with *id set then. 0 (and *id untouched)
 * when the text starts with no number or with one out of range, which "%d"
 * would turn into some other policy id, 0 (a test request) among them. */
int verify_read_policy_id(const char *text, int *id);

/* Starts worker threads running body(n) for n = *started .. total-1, at most
 * `total` attempts in this call; *started counts only the threads that
 * started. A failed start logs "Failed(%d) to to create thread, %s." with
 * errno and its text (module "admitd"). */
void verify_start_workers(int *started, int total, void *(*body)(void *));

/* Queues one request text (with its NUL, len = strlen + 1) on queue `qid`
 * for workers whose buffer holds `room` bytes. A request longer than
 * room - 1 characters is refused with an error log line (outside text
 * escaped) and returns 0; a full queue also logs and returns 0. 1 when
 * queued. Only the text up to its first NUL within len is queued. */
int verify_enqueue(int qid, const char *data, unsigned len, size_t room);

/* Takes the next request of queue `qid` into buf, always NUL-terminated
 * within size (never reads or writes past buf). 1 when one was taken, 0 when
 * the queue is empty. */
int verify_dequeue(int qid, char *buf, size_t size);

/* Reports one result to the web server's form handler:
 * "http://127.0.0.1/goform/localMsg?msg=%s&data=%d~%s~%d~%s" with msg
 * ("auth.sms.result" or "auth.email.result"), the test flag, the key (phone
 * or address, percent-encoded), the result and the extra info
 * (percent-encoded); the URL is sized from its parts (never cut). Requests it
 * with https_post; no answer: error "rsp is null" (module "prod"); else debug
 * "rsp = `%s`" (module "prod"). A null key or extra info counts as empty. */
void verify_report(const char *msg, int test, const char *key, int result, const char *extra);

/* verify_report by the report thread ("verify.report", started on the first
 * call), for callers that must not wait for the form handler (the bus
 * thread: a report can take as long as the HTTP client's time-out). Reports
 * are made in the order handed over; when kReportsWaitingMax are already
 * waiting, or the thread cannot be started, the report is dropped with an
 * error line. Safe from any thread. */
void verify_report_later(const char *msg, int test, const char *key, int result, const char *extra);

#ifdef __cplusplus
}
#endif

#endif
