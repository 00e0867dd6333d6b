/* Kernel portal adapter of admitd: every call of admitd into the kernel
 * portal bridge (white lists, admitted users, the module switch, temporary
 * passes, the global timers), the PTRACE_JSON trace of the documents, and the
 * "kmsg" thread that turns the module's offline events into
 * "portal.user.kick.ip" messages.
 *
 * The control operations run on admitd's bus thread (or during start-up on
 * the same thread) and take no lock; they build one document per call,
 * delete it on every path, and log their failures; an admission and the
 * withdrawals also report their results to the caller. Texts are only copied into documents,
 * never used as formats.
 * Log modules: "admitd" for white lists and admitted users, "portal" for the
 * switch, temporary passes, global timers and the listener. */
#ifndef ADMITD_ADAPTER_H
#define ADMITD_ADAPTER_H

#include <cjson/cJSON.h>
#include <stddef.h>

/* Starts the bridge's backend (the setting "portal.module.backend"): 1 when
 * it runs, 0 when it cannot (logged), and then admitd must not run: a
 * backend that cannot hold anyone is no portal. When stopping the backend
 * changes the system (nftables removes its table), it also starts the
 * thread that kernel_stop_on_signal hands the end of the process to. Call
 * once, at start-up, before any other operation of this adapter. */
int kernel_start_backend(void);

/* Stops the backend, for an end of the process on purpose (the bus loop
 * returned, start-up failed half-way). */
void kernel_stop_backend(void);

/* From a signal handler that is about to end the process: when the backend
 * must be stopped first, hands the signal to the thread that stops it and
 * then ends the process with the signal's default action, and returns 1;
 * returns 0 when there is nothing to stop (the caller ends the process).
 * Async-signal-safe. A process that crashes (a signal not handled this way)
 * leaves the backend as it was: with nftables, its table holds the guests
 * until admitd starts again and builds it afresh. */
int kernel_stop_on_signal(int signo);

/* Replace the module's MAC (IP) white list with the num texts of the array:
 * one clear, then one add call per entry. num <= 0 only clears. NULL entries
 * are left out. */
void kernel_upd_white_mac(const char *const *macs, int num);
void kernel_upd_white_ip(const char *const *ips, int num);

/* Admit ip, bound to the device mac ("Mac" of the document; null or empty:
 * the IP alone), for expire_time seconds from now (0: the module's online
 * time, km_portal_set_expire_time; no limit only when that is 0 too): 1 when
 * the module took the admission, 0 when it did not (logged), so that the
 * caller can undo what it recorded for the guest. */
int kernel_add_portal_user(const char *ip, const char *mac, int expire_time);
/* Withdraws ip: 1 when the module holds it no more (it took the
 * withdrawal, or it is not loaded: an absent module holds nobody, and one
 * loaded again starts empty; a document it refuses names no address it could
 * have admitted). 0 when it refused (logged): ip then waits in a list of
 * withdrawals, done again before every later withdrawal and by
 * kernel_retry_withdrawals, until the module takes it. An admission of the
 * same ip (kernel_add_portal_user) cancels its waiting withdrawal: the
 * system let it in again. Bus thread only. */
int kernel_del_portal_user(const char *ip);
/* Withdraws every admission: 1 when the module took it (or is absent), and
 * then no withdrawal waits any more; 0 when it refused (logged), and the
 * caller must withdraw whoever it knows of one by one. Inside a batch the
 * waiting withdrawals go only when the batch's end is taken. */
int kernel_clr_portal_users(void);
/* Does the waiting withdrawals again; the maintenance run calls it at every
 * tick. */
void kernel_retry_withdrawals(void);

/* Makes the module calls that follow, up to kernel_batch_end, one change of
 * the module (km_portal_batch_begin): for a caller that makes many in a
 * row. 1 when the batch is open; 0 when it is not (logged), and then the
 * calls are made one by one as always and kernel_batch_end must not be
 * called. kernel_batch_end: 1 when the batch's changes are held; 0 when
 * the module could not take them (logged), and then it holds what it held
 * before the batch, whatever the calls in it reported. */
int kernel_batch_begin(void);
int kernel_batch_end(void);

/* Nonzero switches the portal function and access-point authentication on,
 * 0 switches both off; both calls are always made. */
void kernel_enable_portal(int enable);

/* Temporary pass for ip, bound to the device mac (null or empty: the IP
 * alone); how long it lasts is the module's business. */
void kernel_add_portal_user_temp(const char *ip, const char *mac);

/* The module's online time ("ExpireTime") and aging time ("AgingTime"). */
void kernel_set_portal_global_cfg(int online_time, int aging_time);

/* Writes the document to standard output in the console-trace form with the
 * word "json", when the "json" debug level is 3 or more; nothing otherwise.
 * Thread-safe; the document is only read. */
void kernel_trace_json(int line, const char *func, const cJSON *doc);
#define PTRACE_JSON(doc) kernel_trace_json(__LINE__, __func__, (doc))

/* The "kmsg" thread's body: waits on the module's event socket forever and
 * publishes the IP of each offline event on "portal.user.kick.ip". arg is
 * ignored; it never returns. Run it through kernel_start_portal_listener. */
void *kernel_wait_portal_msg(void *arg);

/* Room for the "portal.user.kick.ip" payload the listener publishes. */
#define KERNEL_KICK_PAYLOAD_SIZE 1024

/* The listener's reading of one received event: writes the client IP of the
 * event (its "Ip" string), cut to size - 1 bytes, into payload and returns 1;
 * 0 with payload empty when the event names no IP (no "Ip", not a string, or
 * empty). The payload goes out with its NUL. */
int kernel_event_kick_payload(const cJSON *event, char *payload, size_t size);

/* The listener's departures on their way to their handler: the handler of
 * "portal.user.kick.ip" calls kernel_event_handled for each message. The
 * listener waits while KERNEL_KICKS_IN_FLIGHT_MAX are on their way, so that
 * a burst of departures (thousands of admissions ending in one second) waits
 * in the module instead of overflowing the bus's inbox, where it would be
 * dropped. When the handler takes nothing for 2 s the messages on their way
 * count as lost (a broker that went away) and the count starts again. */
#define KERNEL_KICKS_IN_FLIGHT_MAX 512
void kernel_event_handled(void);

/* Starts the "kmsg" thread once (later calls do nothing): 1 when it runs, 0
 * when it could not be started. */
int kernel_start_portal_listener(void);

/* Nonzero asks the listener to reopen its socket (after the module was
 * reloaded): it is woken from its wait, and the call returns once it has
 * reopened (or after 2 s, logged), so that the reloaded module's events
 * are not lost. Callable from any thread but the listener's. */
void kernel_set_portal_reset_flag(int flag);

#endif
