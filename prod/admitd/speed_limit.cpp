/*
 * Turns rate and connection limits into "op=...,string_info=..." texts for api_module_send, and
 * applies the rate changes that arrive as bus messages. For a single device, the path runs from
 * the MAC to its online row, from there to the account, and back out to every device online under
 * that account. Rates are stored in the account first and the account cache is reloaded after
 * that, so later admissions see them. Handled messages go on through mesh_sync_msg, but a failed
 * first read of the online table ends either handler before that point.
 */
#include "speed_limit.h"

#include "account.h"
#include "admitd.h"
#include "bounded_str.h"
#include "cfm.h"
#include "netctrl_extern.h"
#include "online.h"
#include "payload.h"
#include "prod_common_debug.h"
#include "ravmsg.h"
#include "sys.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The values are joined with "~": up 100 and down 200 give "string_info=MAC~100~200". A null MAC
// becomes an empty field.
void set_qos_by_mac(const char *mac, int up, int down)
{
    char msg[1024];
    memset(msg, 0, sizeof(msg));
    str_fmt(msg, sizeof(msg), "op=%d,string_info=%s~%d~%d", NETCTRL_MODULE_OP_ADD, mac ? mac : "",
            up, down);
    api_module_send(NETCTRL_MODULE_TC, msg);
    // "qos.mac" doubles as the marker that the switch was made. Once it is 1, later calls skip the
    // three writes and the commit, which matters because upd_speed calls this once per device.
    if (prod_cfm_get_int_val("qos.mac") == 0) {
        prod_cfm_set_int_val("qos.en", 1);
        prod_cfm_set_int_val("qos.auto.en", 0);
        prod_cfm_set_int_val("qos.mac", 1);
        prod_cfm_commit();
    }
}

void add_conn_limit(const char *ip, int limit)
{
    char msg[1024];
    memset(msg, 0, sizeof(msg));
    str_fmt(msg, sizeof(msg), "op=%d,string_info=%s~%d", NETCTRL_MODULE_CONN_LIMIT_OP_ADD_IP,
            ip ? ip : "", limit);
    api_module_send(NETCTRL_MODULE_CONNECT_LIMIT, msg);
}

void del_conn_limit(const char *ip)
{
    char msg[1024];
    memset(msg, 0, sizeof(msg));
    str_fmt(msg, sizeof(msg), "op=%d,string_info=%s", NETCTRL_MODULE_CONN_LIMIT_OP_DEL_IP,
            ip ? ip : "");
    api_module_send(NETCTRL_MODULE_CONNECT_LIMIT, msg);
}

void clr_conn_limit(void)
{
    char msg[1024];
    memset(msg, 0, sizeof(msg));
    str_fmt(msg, sizeof(msg), "op=%d", NETCTRL_MODULE_CONN_LIMIT_OP_CLR_IP);
    api_module_send(NETCTRL_MODULE_CONNECT_LIMIT, msg);
}

void upd_speed(char *type, void *data, unsigned int len)
{
    // An empty message, like an unreadable one below, is still relayed; upd_all_speed drops both
    // kinds instead.
    if (!data) {
        mesh_sync_msg(type, data, len);
        return;
    }
    speed_msg_t update;
    if (!payload_speed(static_cast<const char *>(data), &update)) {
        mesh_sync_msg(type, data, len);
        return;
    }
    const char *mac = update.mac;
    int up = update.up, down = update.down;
    db_row_t *user = g_online_tb->find(g_online_tb, AUTH_OL_COL_MAC, db_str(mac));
    if (!user) {
        /* a device online on another node is changed there; a failed read
         * changed nothing, relayed to no node */
        if (db_last_error())
            PROD_DBG_ERR(ADMITD_LOG, "Cannot read the online users: the rates of %s stay.", mac);
        else
            mesh_sync_msg(type, data, len);
        return;
    }
    // The id is copied out because the row is freed on the next line, while the id is needed for
    // the account, the log lines and the device search.
    int acct_id = user->values[AUTH_OL_COL_USER_ID].i;
    free(user);
    db_row_t *acct = g_acct_tb->get(g_acct_tb, acct_id);
    if (!acct) {
        if (db_last_error())
            PROD_DBG_ERR(ADMITD_LOG, "Cannot read account %d: the rates of %s stay.", acct_id, mac);
        else
            mesh_sync_msg(type, data, len);
        return;
    }
    // Only the fetched copy changes here. With up -1 and down 500 the copy keeps its old up rate,
    // and set then writes both columns back.
    if (up >= 0)
        acct->values[AUTH_ACCT_COL_UP_SPEED].i = up;
    if (down >= 0)
        acct->values[AUTH_ACCT_COL_DOWN_SPEED].i = down;
    // Storing comes before the relay, the reload and the messages to traffic control, so a failed
    // write leaves all of those undone.
    if (!g_acct_tb->set(g_acct_tb, acct->id, acct->values)) {
        PROD_DBG_ERR(ADMITD_LOG, "Cannot store the rates of account %d: they stay.", acct_id);
        free(acct);
        return;
    }
    mesh_sync_msg(type, data, len);
    /* the account's next device is admitted from the cache: it must see the
     * new rates too */
    reload_account(nullptr, nullptr, 0);

    db_result_t users;
    db_result_init(&users);
    // The search is by account, not by the MAC in the message, because the rates belong to the
    // account and its other devices must follow.
    if (g_online_tb->find_all(g_online_tb, AUTH_OL_COL_USER_ID, db_int(acct_id), &users)) {
        struct list_head *pos;
        list_for_each(pos, &users.rows)
        {
            db_row_t *row = list_entry(pos, db_row_t, link);
            // The rates come from the account row, not from the message: a direction sent as
            // negative goes out with its stored value.
            set_qos_by_mac(row->values[AUTH_OL_COL_MAC].s, acct->values[AUTH_ACCT_COL_UP_SPEED].i,
                           acct->values[AUTH_ACCT_COL_DOWN_SPEED].i);
        }
    } else if (db_last_error()) {
        /* the rates are stored: devices admitted from now on get them */
        PROD_DBG_ERR(ADMITD_LOG,
                     "Cannot read the online users of account %d: their devices keep their "
                     "old rates.",
                     acct_id);
    }
    users.free(&users);
    // The account row has to live until here, since the loop above reads the rates from it.
    free(acct);
}

void upd_all_speed(char *type, void *data, unsigned int len)
{
    if (!data)
        return;
    int up = 0, down = 0;
    if (!payload_speed_all(static_cast<const char *>(data), &up, &down))
        return;
    db_result_t users;
    db_result_init(&users);
    /* an empty online table is a successful fetch: the message still goes on;
     * a failed one stops here, relayed to no node */
    if (!g_online_tb->all(g_online_tb, &users) && db_last_error()) {
        PROD_DBG_ERR(ADMITD_LOG, "Cannot read the online users: no rates were changed.");
        return;
    }
    // The lock is held over all the account writes and the reload, and released before the message
    // is relayed.
    g_acct_tb->lock(g_acct_tb);
    bool changed = false;
    struct list_head *pos;
    list_for_each(pos, &users.rows)
    {
        db_row_t *row = list_entry(pos, db_row_t, link);
        int id = row->values[AUTH_OL_COL_USER_ID].i;
        // Id 0 names no account to write to, and such a row does not count as a change. If no
        // other rows are online, the reload is skipped but the message is still relayed.
        if (id == 0)
            continue;
        // An account with several devices online is written once per device, with the same values
        // each time.
        g_acct_tb->set_col(g_acct_tb, id, AUTH_ACCT_COL_UP_SPEED, db_int(up));
        g_acct_tb->set_col(g_acct_tb, id, AUTH_ACCT_COL_DOWN_SPEED, db_int(down));
        changed = true;
    }
    users.free(&users);
    /* later admissions take the rates from the cache */
    if (changed)
        reload_account(nullptr, nullptr, 0);
    g_acct_tb->unlock(g_acct_tb);
    mesh_sync_msg(type, data, len);
}
