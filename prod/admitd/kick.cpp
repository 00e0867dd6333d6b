#include "kick.h"

#include "account.h"
#include "adapter.h"
#include "admitd.h"
#include "bounded_str.h"
#include "speed_limit.h"
#include "netctrl_extern.h"
#include "online.h"
#include "payload.h"
#include "prod_common_debug.h"
#include "ravmsg.h"
#include "sys.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace
{

/* Uptime of the last expiry sweep. */
int last_check;

/* Kicks every online row whose column equals the value, then announces the
 * online table. */
void kick_by_column(int col, db_val_t value)
{
    db_result_t users;
    db_result_init(&users);
    if (!g_online_tb->find_all(g_online_tb, col, value, &users)) {
        users.free(&users);
        return;
    }
    struct list_head *pos;
    list_for_each(pos, &users.rows) kick_online_user(list_entry(pos, db_row_t, link));
    users.free(&users);
    sync_online_table();
}

} // namespace

void kick_online_user(const db_row_t *user)
{
    const char *ip = user->values[AUTH_OL_COL_IP].s;
    const char *type = user->values[AUTH_OL_COL_TYPE].s;
    del_conn_limit(ip);
    if (!type || strcasecmp(type, "PPPoE") != 0)
        kernel_del_portal_user(ip);
    g_online_tb->del(g_online_tb, user->id);
}

void kick_by_acct_id(char *type, void *data, unsigned int len)
{
    /* from the bus the id is 4 bytes; direct callers pass no topic */
    int id;
    if (!payload_acct_id(data, type ? len : (unsigned int)sizeof(int), &id))
        return;
    PROD_DBG_DBG(ADMITD_LOG, "Kick users whose ACCT-ID = %d", id);
    if (pppoes_is_enabled()) {
        char msg[64];
        str_fmt(msg, sizeof(msg), "op=%d,order=%d", NETCTRL_MODULE_PPPOES_OP_USER_DEL, id);
        api_module_send(NETCTRL_MODULE_PPPOE_SERVER, msg);
    }
    kick_by_column(AUTH_OL_COL_USER_ID, db_int(id));
}

void kick_by_intf(char *type, void *data, unsigned int len)
{
    (void)type;
    (void)len;
    if (!data)
        return;
    const char *intf = static_cast<const char *>(data);
    PROD_DBG_DBG(ADMITD_LOG, "Kick users on `%s`", intf);
    kick_by_column(AUTH_OL_COL_INTF, db_str(intf));
}

void kick_by_type(char *type, void *data, unsigned int len)
{
    (void)type;
    (void)len;
    if (!data)
        return;
    const char *login_type = static_cast<const char *>(data);
    PROD_DBG_DBG(ADMITD_LOG, "Kick users by type `%s`", login_type);
    kick_by_column(AUTH_OL_COL_TYPE, db_str(login_type));
}

void kick_by_username(const char *username)
{
    db_result_t users;
    db_result_init(&users);
    if (!g_online_tb->find_all(g_online_tb, AUTH_OL_COL_USERNAME, db_str(username), &users)) {
        users.free(&users);
        return;
    }
    struct list_head *pos;
    list_for_each(pos, &users.rows)
    {
        db_row_t *row = list_entry(pos, db_row_t, link);
        kernel_del_portal_user(row->values[AUTH_OL_COL_IP].s);
    }
    users.free(&users);
    g_online_tb->del_by(g_online_tb, AUTH_OL_COL_USERNAME, db_str(username));
}

void kick_expired_accts(void)
{
    int now = get_sys_uptime();
    if (now - last_check <= 59)
        return;
    last_check = now;

    /* the date comes from the clock, never from outside input */
    char today[20];
    get_date_str(today, sizeof(today));
    char cond[256];
    if (str_fmt(cond, sizeof(cond),
                "(`%s` > 0) AND ((`%s` = %d AND '%s' > `%s`) OR (`%s` = %d AND `%s` >= `%s`*3600))",
                "on", "period type", AUTH_ACCT_PERIOD_TYPE_EXPIRY, today, "period", "period type",
                AUTH_ACCT_PERIOD_TYPE_PERIOD, "used time", "period") != 0)
        return;
    db_result_t accts;
    db_result_init(&accts);
    if (!g_acct_tb->select(g_acct_tb, cond, nullptr, 0, 0, &accts)) {
        accts.free(&accts);
        return;
    }
    struct list_head *pos;
    list_for_each(pos, &accts.rows)
    {
        db_row_t *acct = list_entry(pos, db_row_t, link);
        PROD_DBG_DBG(ADMITD_LOG, "Account(%d) `%s` is expired and offline.", acct->id,
                     acct->values[AUTH_ACCT_COL_USERNAME].s ? acct->values[AUTH_ACCT_COL_USERNAME].s
                                                            : "");
        int id = acct->id;
        kick_by_acct_id(nullptr, &id, sizeof(id));
    }
    accts.free(&accts);
}
