/* The running system follows the web interface's account changes: edits
 * renew the quota and re-limit or kick the account's users, deletions and
 * resets withdraw users, and a client's new IP moves its connection limit.
 * Bus thread only; every handler relays its message to the other nodes. */
#ifndef ADMITD_ACCOUNT_EVENTS_H
#define ADMITD_ACCOUNT_EVENTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* "auth.update.account": the account id as a 4-byte int (fewer bytes are
 * ignored). An edit that cannot be applied because the account or the count
 * of its users cannot be read is logged and waits;
 * upd_account_retry_pending applies the waiting edits (the next edit and
 * the maintenance run call it). */
void upd_account(char *type, void *data, unsigned int len);
void upd_account_retry_pending(void);
/* "auth.delete.account": decimal ids separated by "~". */
void del_account(char *type, void *data, unsigned int len);
/* "auth.reset.account.all" (payload ignored); also called with no message. */
void auth_reset_accounts(char *type, void *data, unsigned int len);
/* "auth.update.ip": "MAC~IP". */
void upd_userip(char *type, void *data, unsigned int len);

#ifdef __cplusplus
}
#endif

#endif
