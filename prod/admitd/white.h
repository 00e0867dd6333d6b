/* Addresses that pass the portal without logging in ("auth-white" in the
 * kept database "default"). */
#ifndef ADMITD_WHITE_H
#define ADMITD_WHITE_H

#include "db.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    AUTH_WHITE_COL_ENABLED = 0,
    AUTH_WHITE_COL_TYPE,
    AUTH_WHITE_COL_ADDR,
    AUTH_WHITE_COL_REMARK,
    AUTH_WHITE_COL_NUM
};

enum {
    AUTH_WHITE_IP = 1,
    AUTH_WHITE_MAC = 2,
    AUTH_WHITE_HOSTNAME = 3,
};

db_table_t *get_auth_white_table(void);

#ifdef __cplusplus
}
#endif

#endif
