/* SMS codes sent and not yet used ("auth-smsuser" in the file /var/mem.db). */
#ifndef ADMITD_SMSUSER_H
#define ADMITD_SMSUSER_H

#include "db.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { SMSUSER_COL_PHONE = 0, SMSUSER_COL_CODE, SMSUSER_COL_START_TIME, SMSUSER_COL_NUM };

db_table_t *get_smsuser_table(void);

#ifdef __cplusplus
}
#endif

#endif
