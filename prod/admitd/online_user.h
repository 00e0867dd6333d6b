/* Users reported online or offline by other services, the re-application of
 * an online table copied from another mesh node, and the used-time count of
 * accounts with a time quota. Bus thread only. */
#ifndef ADMITD_ONLINE_USER_H
#define ADMITD_ONLINE_USER_H

#include "db.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "auth.user.online": "type~username~IP~MAC". */
void user_online(char *type, void *data, unsigned int len);
/* "auth.user.offline": "type~username~MAC~IP" (MAC before IP). */
void user_offline(char *type, void *data, unsigned int len);
/* "auth.update.online.users": admits the whole online table again. */
void upd_online_users(char *type, void *data, unsigned int len);
/* Re-applies the online table again when the last re-application was not
 * taken (the table could not be read, the module refused the clear or the
 * batch); the maintenance run calls it at every tick. */
void upd_online_users_retry(void);
/* Adds the online time since the last count to every quota account. */
void upd_used_time(void);

/* The "end time" to store for an admission of `seconds` (0: none of its
 * own) that starts now: UTC seconds, or 0. */
long long online_end_time(int seconds);
/* What is left of the admission of an "auth-online" row at UTC time now:
 * seconds (at most INT_MAX) when it has an end ahead, 0 when it has no limit
 * of its own (the module's online time applies), -1 when its end has
 * passed. A row without a stored end (written by a node that did not store
 * it) ends at its "start time" plus its policy's hours; one without a
 * policy, or whose policy has no hours, has no limit of its own. */
long long online_seconds_left(const db_val_t *row, long long now);
/* Admits an "auth-online" row's device (not a PPPoE user) for what is left
 * of its time: 1 when admitted, 0 when the module refused (logged), -1 when
 * its end has passed (nothing admitted). */
int online_admit_row(const db_val_t *row);
/* Before a handler's first online_admit_row: the policies' hours are read
 * again (they are kept only for the rows of one handler). */
void online_admit_begin(void);
/* A roaming guest's admission on this node again: the row of ip is
 * admitted for what is left of its time. 0 when its end has passed (the
 * guest is to go offline), 1 otherwise (also when no row holds ip). */
int online_readmit(const char *ip);

/* At start-up with "portal.keep.sessions" 1 and the portal on: the online
 * table and the module's admissions are kept instead of emptied, and
 * online_keep_sessions_apply re-applies the table with each row's remaining
 * time once the module is up. online_keep_sessions: nonzero while that
 * start-up is under way (the start-up resets are then left out), so also
 * after online_keep_sessions_begin returned nonzero and until the apply. */
int online_keep_sessions_begin(void);
int online_keep_sessions(void);
void online_keep_sessions_apply(void);

#ifdef __cplusplus
}
#endif

#endif
