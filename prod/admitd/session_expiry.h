/* The end of a login's online time: a policy admits its guests for its
 * hours, and the kernel module drops an admission whose time ran out
 * without a word. The maintenance run withdraws the online rows whose time
 * is up, so that the table, the captive-portal API and the next login agree
 * with the module. Bus thread only. */
#ifndef ADMITD_SESSION_EXPIRY_H
#define ADMITD_SESSION_EXPIRY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Withdraws (reason "expired") the online users whose admission's end has
 * passed (online_seconds_left: the row's "end time", or for a row without
 * one its start and its policy's hours), then announces the table when
 * anyone went. A table that cannot be
 * read is logged and swept again at the next run. */
void kick_expired_sessions(void);

#ifdef __cplusplus
}
#endif

#endif
