#include "account_events.h"

#include "account.h"
#include "admitd.h"
#include "auth.h"
#include "adapter.h"
#include "bounded_str.h"
#include "events.h"
#include "kick.h"
#include "mesh_apply.h"
#include "netctrl_extern.h"
#include "online.h"
#include "online_user.h"
#include "payload.h"
#include "retry_queue.h"
#include "prod_common_debug.h"
#include "ravmsg.h"
#include "smsuser.h"
#include "speed_limit.h"
#include "sys.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <vector>

namespace
{

void kick_account(int id)
{
    kick_by_acct_id(nullptr, &id, sizeof(id));
}

/* Re-sends the limits of every online user of the account. false, with
 * nothing sent, when the online users could not be read (logged). */
bool relimit_users(const db_row_t *acct)
{
    db_result_t users;
    db_result_init(&users);
    if (!g_online_tb->find_all(g_online_tb, AUTH_OL_COL_USER_ID, db_int(acct->id), &users)) {
        bool failed = db_last_error() != 0;
        users.free(&users);
        if (failed)
            PROD_DBG_ERR(ADMITD_LOG,
                         "Cannot read the online users of account %d: their limits stay.",
                         acct->id);
        return !failed;
    }
    struct list_head *pos;
    list_for_each(pos, &users.rows)
    {
        const db_val_t *u = list_entry(pos, db_row_t, link)->values;
        set_qos_by_mac(u[AUTH_OL_COL_MAC].s, acct->values[AUTH_ACCT_COL_UP_SPEED].i,
                       acct->values[AUTH_ACCT_COL_DOWN_SPEED].i);
        add_conn_limit(u[AUTH_OL_COL_IP].s, acct->values[AUTH_ACCT_COL_CONNECT_LIMIT].i);
    }
    users.free(&users);
    return true;
}

/* Edits that could not be applied because the store could not be read:
 * whether the account's users must go is not known until it can, so the
 * edit waits here and is applied at the next edit and at every maintenance
 * run. Bus thread only. */
/* As many edits wait at most as kicks do (kick.h). */
RetryQueue<int> &pending_edits()
{
    static auto *ids = new RetryQueue<int>(65536);
    return *ids;
}

enum edit_outcome {
    EDIT_DONE,
    EDIT_FAILED, /* the account or its users could not be read */
};

/* Renews the account's quota, then kicks or re-limits its users. */
edit_outcome apply_account_edit(int id)
{
    edit_outcome outcome = EDIT_DONE;
    g_acct_tb->lock(g_acct_tb);
    db_row_t *acct = g_acct_tb->get(g_acct_tb, id);
    if (!acct) {
        if (db_last_error())
            outcome = EDIT_FAILED;
    } else {
        /* every edit renews the account's time quota */
        acct->values[AUTH_ACCT_COL_USED_TIME].i = 0;
        if (!g_acct_tb->set(g_acct_tb, id, acct->values) && db_last_error())
            outcome = EDIT_FAILED;
        if (!acct_is_enabled(acct) || auth_acct_is_expired(acct->values)) {
            EventReason why(acct_is_enabled(acct) ? EVENT_REASON_ACCOUNT_EXPIRED
                                                  : EVENT_REASON_ACCOUNT_DISABLED,
                            "auth.update.account");
            kick_account(id);
        } else {
            int limit = acct->values[AUTH_ACCT_COL_ONLINE_LIMIT].i;
            int online = limit != 0
                             ? g_online_tb->count_by(g_online_tb, AUTH_OL_COL_USER_ID, db_int(id))
                             : 0;
            if (limit != 0 && online == 0 && db_last_error()) {
                /* users that cannot be counted may be too many */
                outcome = EDIT_FAILED;
            } else if (limit != 0 && online > limit) {
                const char *name = acct->values[AUTH_ACCT_COL_USERNAME].s;
                PROD_DBG_DBG(ADMITD_LOG, "Kick `%s` for online limit changed", name ? name : "");
                EventReason why(EVENT_REASON_ACCOUNT_CHANGED, "auth.update.account");
                kick_account(id);
            } else {
                if (pppoes_is_enabled()) {
                    char msg[64];
                    str_fmt(msg, sizeof(msg), "op=%d,order=%d", NETCTRL_MODULE_PPPOES_OP_USER_ADD,
                            id);
                    api_module_send(NETCTRL_MODULE_PPPOE_SERVER, msg);
                }
                if (!relimit_users(acct))
                    outcome = EDIT_FAILED;
            }
        }
    }
    g_acct_tb->unlock(g_acct_tb);
    free(acct);
    return outcome;
}

void keep_edit(int id)
{
    switch (pending_edits().keep(id)) {
    case RetryQueue<int>::KEPT:
        PROD_DBG_ERR(ADMITD_LOG, "Cannot read account %d: its edit waits for a retry.", id);
        break;
    case RetryQueue<int>::FULL:
        PROD_DBG_ERR(ADMITD_LOG, "Cannot read account %d: too many edits wait; it is dropped.", id);
        break;
    case RetryQueue<int>::ALREADY:
        break;
    }
}

/* The module refused to withdraw everybody: the online users are withdrawn
 * one by one instead (a refused one waits in the adapter's list). false,
 * with nothing done, when they cannot be read: their rows then stay, so
 * that they are not lost while the module still admits them. */
bool withdraw_online_users()
{
    db_result_t users;
    db_result_init(&users);
    if (!g_online_tb->all(g_online_tb, &users) && db_last_error()) {
        PROD_DBG_ERR(ADMITD_LOG, "Cannot read the online users: they stay online.");
        users.free(&users);
        return false;
    }
    struct list_head *pos;
    list_for_each(pos, &users.rows)
    {
        const db_val_t *v = list_entry(pos, db_row_t, link)->values;
        if (!v[AUTH_OL_COL_TYPE].s || strcasecmp(v[AUTH_OL_COL_TYPE].s, "PPPoE") != 0)
            kernel_del_portal_user(v[AUTH_OL_COL_IP].s);
    }
    users.free(&users);
    return true;
}

} // namespace

void upd_account_retry_pending(void)
{
    RetryQueue<int> &ids = pending_edits();
    ids.retry([](int id) { return apply_account_edit(id) == EDIT_DONE; });
    if (!ids.empty())
        PROD_DBG_ERR(ADMITD_LOG, "Cannot read the accounts: %zu edit(s) still wait.", ids.size());
}

void upd_account(char *type, void *data, unsigned int len)
{
    int id;
    if (!payload_acct_id(data, len, &id))
        return;
    mesh_sync_msg(type, data, len);
    upd_account_retry_pending();
    if (apply_account_edit(id) == EDIT_FAILED)
        keep_edit(id);
}

void del_account(char *type, void *data, unsigned int len)
{
    /* only a positive number names an account: 0 would be the "user id" of
     * every guest without one (one-key, wewifi, SMS, e-mail) */
    EventReason why(EVENT_REASON_ACCOUNT_DELETED, type);
    for (int id : payload_acct_ids(static_cast<const char *>(data)))
        if (id > 0)
            kick_account(id);
    mesh_sync_msg(type, data, len);
}

void auth_reset_accounts(char *type, void *data, unsigned int len)
{
    PROD_DBG_DBG(ADMITD_LOG, "Kick all users");
    /* relayed: the node that had it emptied the table for the whole mesh,
     * and the copy brings the removals; here the message's own tables go */
    if (!mesh_relayed() && (kernel_clr_portal_users() || withdraw_online_users())) {
        event_withdraw_all(type ? EVENT_REASON_RESET : EVENT_REASON_NONE, type);
        g_online_tb->clear(g_online_tb);
        if (type)
            mesh_note_reset();
    }
    g_smsuser_tb->clear(g_smsuser_tb);
    if (pppoes_is_enabled()) {
        char msg[16];
        str_fmt(msg, sizeof(msg), "op=%d", NETCTRL_MODULE_OP_RESTART);
        api_module_send(NETCTRL_MODULE_PPPOE_SERVER, msg);
    }
    clr_conn_limit();
    if (type)
        mesh_sync_msg(type, data, len);
}

void upd_userip(char *type, void *data, unsigned int len)
{
    userip_msg_t update;
    const char *text = data ? static_cast<const char *>(data) : "";
    /* a MAC and an IPv4 address, each whole: a row must never hold what
     * the module cannot admit or withdraw */
    bool parsed = payload_userip(text, &update);
    const char *mac = update.mac, *ip = update.ip;
    unsigned char mac_bin[6];
    struct in_addr addr;
    const char *sep = strchr(text, '~');
    if (!parsed || !mac_str_to_bin(mac, mac_bin) || sep - text != 17 ||
        inet_pton(AF_INET, ip, &addr) != 1 || strcspn(sep + 1, "\r\n") != strlen(ip)) {
        PROD_DBG_ERR(ADMITD_LOG, "Refused IP update: not a MAC and an IPv4 address: %s", text);
        return;
    }
    db_row_t *user = g_online_tb->find(g_online_tb, AUTH_OL_COL_MAC, db_str(mac));
    if (user) {
        const char *kind = user->values[AUTH_OL_COL_TYPE].s;
        const char *old_ip = user->values[AUTH_OL_COL_IP].s;
        bool same = old_ip && strcmp(old_ip, ip) == 0;
        if ((!kind || strcmp(kind, "PPPoE") != 0) && !same) {
            if (!g_online_tb->set_col(g_online_tb, user->id, AUTH_OL_COL_IP, db_str(ip))) {
                PROD_DBG_ERR(ADMITD_LOG, "Cannot move %s to %s: its row keeps its address.", mac,
                             ip);
            } else {
                /* the admission moves with the row: an admission left on the
                 * old address would outlive its row */
                kernel_del_portal_user(old_ip);
                db_row_t *acct = g_acct_tb->get(g_acct_tb, user->values[AUTH_OL_COL_USER_ID].i);
                if (acct)
                    del_conn_limit(old_ip);
                db_row_t *now = g_online_tb->get(g_online_tb, user->id);
                /* its time ran out: it goes offline (a row left by a failed
                 * delete is logged, and expires at the maintenance run) */
                if (now && online_admit_row(now->values) < 0)
                    kick_online_user(now);
                else if (acct)
                    add_conn_limit(ip, acct->values[AUTH_ACCT_COL_CONNECT_LIMIT].i);
                free(now);
                free(acct);
            }
        }
        free(user);
    }
    mesh_sync_msg(type, data, len);
}
