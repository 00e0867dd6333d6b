/* E-mail codes sent and their share counts ("auth-email" in the file
 * /var/mem.db). */
#ifndef ADMITD_EMAIL_H
#define ADMITD_EMAIL_H

#include "db.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    EMAIL_COL_ACCOUNT = 0,
    EMAIL_COL_CODE,
    EMAIL_COL_SHARE_COUNT,
    EMAIL_COL_DELETE_TIME,
    EMAIL_COL_NUM
};

db_table_t *get_email_table(void);

#ifdef __cplusplus
}
#endif

#endif
