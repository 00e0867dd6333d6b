/* Kicks: withdraw online users (connection limit lifted, kernel admission
 * removed, online row deleted) by account, interface, type or user name, and
 * the once-a-minute sweep of expired accounts. Bus thread only. */
#ifndef ADMITD_KICK_H
#define ADMITD_KICK_H

#include "db.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Withdraws one user (an auth-online row). 1 when its row went (or was gone
 * already); 0 when the row could not be deleted (logged with the address):
 * the guest's admission is withdrawn, but its row stays online until a
 * caller's retry deletes it. */
int kick_online_user(const db_row_t *user);

/* Bus handler shape. kick_by_acct_id: data points to the account id (a
 * 4-byte int; fewer bytes from the bus are ignored, and so is an id below
 * 1, which names no account); also called directly with no topic. kick_by_intf / kick_by_type: data is the text. */
void kick_by_acct_id(char *type, void *data, unsigned int len);
void kick_by_intf(char *type, void *data, unsigned int len);
void kick_by_type(char *type, void *data, unsigned int len);

/* Removes the kernel admissions and rows of every user online under the
 * name; their connection limits stay; no announcement. 1 when done (also
 * when nobody was online under it), 0 when the online users could not be
 * read (logged): then nothing changed; 0 also when their rows could not be
 * deleted (logged): the admissions are withdrawn, the rows stay. */
int kick_by_username(const char *username);

/* A kick by account, interface or type whose read of the online users, or
 * delete of one of their rows, failed is not lost: it is logged, announces
 * nothing when the read failed, and waits until the store answers again.
 * kick_retry_pending does the waiting kicks again, in the order they came
 * (each announces the online table when done); the kicks above call it
 * first, the maintenance run at every tick. */
void kick_retry_pending(void);

/* Kicks the users of every enabled account whose date or quota is used up;
 * at most once per 60 seconds of uptime. A failed read of the accounts is
 * logged, and the next maintenance run sweeps again. */
void kick_expired_accts(void);

#ifdef __cplusplus
}
#endif

#endif
