/* The portal's user accounts ("auth-account" in the kept database "auth")
 * and the enabled-account cache. */
#ifndef ADMITD_ACCOUNT_H
#define ADMITD_ACCOUNT_H

#include "db.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    AUTH_ACCT_COL_ENABLED = 0,
    AUTH_ACCT_COL_USERNAME,
    AUTH_ACCT_COL_PASSWORD,
    AUTH_ACCT_COL_REMARK,
    AUTH_ACCT_COL_PERIOD_TYPE,
    AUTH_ACCT_COL_PERIOD,
    AUTH_ACCT_COL_ONLINE_LIMIT,
    AUTH_ACCT_COL_CONNECT_LIMIT,
    AUTH_ACCT_COL_UP_SPEED,
    AUTH_ACCT_COL_DOWN_SPEED,
    AUTH_ACCT_COL_USED_TIME,
    AUTH_ACCT_COL_NUM
};

enum {
    AUTH_ACCT_PERIOD_TYPE_FOREVER = 1,
    AUTH_ACCT_PERIOD_TYPE_PERIOD = 2, /* "period" is a number of online hours */
    AUTH_ACCT_PERIOD_TYPE_EXPIRY = 3, /* "period" is the last valid day */
};

db_table_t *get_auth_acct_table(void);

/* Nonzero when the account (the value array of its row) has expired: a
 * type 3 account after its last day, a type 2 account whose used time has
 * reached its hours. Null values: not expired. */
int auth_acct_is_expired(const db_val_t *values);

/* The enabled-account cache: the rows of the accounts whose "on" is 1, in
 * the store's order, owned by the list. Bus thread only. */
extern struct list_head acct_list;

/* Rebuilds acct_list; relays the handled message (if any) to the other mesh
 * nodes. Bus handler shape; also called with no message. When the accounts
 * cannot be read (logged) the list is kept, less the accounts that an
 * "auth.update.account" or "auth.delete.account" message names, and the
 * message is relayed all the same; reload_account_if_stale (the maintenance
 * run) rebuilds it then. */
void reload_account(char *type, void *data, unsigned int len);
void reload_account_if_stale(void);

/* The enabled account of that name in the cache, or null. */
db_row_t *acct_list_find(const char *username);

#ifdef __cplusplus
}
#endif

#endif
