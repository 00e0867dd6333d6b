/* Checks of the verification codes that the SMS and e-mail workers stored.
 * Both run inside a login on the bus thread and use up what a code allows. */
#include "admitd.h"
#include "auth.h"
#include "email.h"
#include "prod_common_debug.h"
#include "smsuser.h"
#include "sys.h"

#include <stdlib.h>
#include <string.h>

namespace
{

/* An SMS code is good for this long after it was stored. */
constexpr int kSmsCodeLifetime = 3600;
/* A used-up e-mail code is kept this long before it is due for removal. */
constexpr int kEmailCodeLinger = 60;

bool same(const char *a, const char *b)
{
    return a && b && strcmp(a, b) == 0;
}

} // namespace

int check_phone_code(auth_info_t *info)
{
    db_row_t *row = g_smsuser_tb->find(g_smsuser_tb, SMSUSER_COL_PHONE, db_str(info->username));
    if (!row)
        return 0;
    bool fresh = row->values[SMSUSER_COL_START_TIME].i + kSmsCodeLifetime >= get_sys_uptime();
    bool good = fresh && same(row->values[SMSUSER_COL_CODE].s, info->password);
    if (good)
        g_smsuser_tb->del(g_smsuser_tb, row->id);
    free(row);
    return good ? 1 : 0;
}

int check_mail_code(auth_info_t *info)
{
    db_row_t *row = g_emailuser_tb->find(g_emailuser_tb, EMAIL_COL_ACCOUNT, db_str(info->username));
    if (!row) {
        PROD_DBG_DBG(ADMITD_LOG, "email account %s not found", info->username);
        return AUTH_RES_VERIFY_CODE_ERR;
    }
    int res = AUTH_RES_OK;
    int shares = row->values[EMAIL_COL_SHARE_COUNT].i;
    if (!same(row->values[EMAIL_COL_CODE].s, info->password)) {
        PROD_DBG_DBG(ADMITD_LOG, "email code of %s does not match", info->username);
        res = AUTH_RES_VERIFY_CODE_ERR;
    } else if (shares == 0) {
        res = AUTH_RES_REACH_OL_LIMIT;
    } else if (shares > 0) {
        if (shares == 1)
            g_emailuser_tb->set_col(g_emailuser_tb, row->id, EMAIL_COL_DELETE_TIME,
                                    db_int(get_sys_uptime() + kEmailCodeLinger));
        g_emailuser_tb->set_col(g_emailuser_tb, row->id, EMAIL_COL_SHARE_COUNT, db_int(shares - 1));
    }
    free(row);
    return res;
}
