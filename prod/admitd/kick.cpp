#include "kick.h"

#include "account.h"
#include "adapter.h"
#include "admitd.h"
#include "bounded_str.h"
#include "events.h"
#include "mesh_apply.h"
#include "speed_limit.h"
#include "netctrl_extern.h"
#include "online.h"
#include "payload.h"
#include "prod_common_debug.h"
#include "ravmsg.h"
#include "retry_queue.h"
#include "sys.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace
{

/* Uptime of the last expiry sweep. */
int last_check;

/* A kick whose read of the online users failed. It is not done until it is
 * done again: the users it names stay admitted meanwhile, so it waits here
 * and is tried at the next kick and at every maintenance run. Texts are kept
 * as wide as their column, which is all a match compares. Bus thread only. */
struct pending_kick {
    int col;
    int id;
    std::string text;
    event_ctx why; /* the reason its withdrawals report */
    bool operator<(const pending_kick &o) const
    {
        return std::tie(col, id, text) < std::tie(o.col, o.id, o.text);
    }
    bool operator==(const pending_kick &o) const
    {
        return col == o.col && id == o.id && text == o.text;
    }
};

/* Far more than the accounts, interfaces and login types a router has; a
 * flood of distinct values past it is refused with an error line. */
constexpr size_t kPendingMax = 65536;

RetryQueue<pending_kick> &pending_kicks()
{
    static auto *kicks = new RetryQueue<pending_kick>(kPendingMax);
    return *kicks;
}

db_val_t pending_value(const pending_kick &k)
{
    return k.col == AUTH_OL_COL_USER_ID ? db_int(k.id) : db_str(k.text.c_str());
}

const char *col_name(int col)
{
    switch (col) {
    case AUTH_OL_COL_USER_ID:
        return "user id";
    case AUTH_OL_COL_INTF:
        return "interface";
    default:
        return "type";
    }
}

/* failed: what the store could not do ("read" or "delete") */
void keep_pending(int col, db_val_t value, const char *failed)
{
    pending_kick k{col, 0, std::string(), event_ctx_now()};
    char shown[32];
    if (col == AUTH_OL_COL_USER_ID) {
        k.id = value.i;
        str_fmt(shown, sizeof(shown), "%d", value.i);
    } else {
        size_t width = (size_t)g_online_tb->cols[col].length;
        k.text.assign(value.s ? value.s : "");
        if (width > 0 && k.text.size() > width - 1)
            k.text.resize(width - 1);
    }
    const char *what = col == AUTH_OL_COL_USER_ID ? shown : k.text.c_str();
    switch (pending_kicks().keep(k)) {
    case RetryQueue<pending_kick>::KEPT:
        PROD_DBG_ERR(ADMITD_LOG,
                     "Cannot %s the online users: the kick by %s `%s` waits for a retry.", failed,
                     col_name(col), what);
        break;
    case RetryQueue<pending_kick>::FULL:
        PROD_DBG_ERR(ADMITD_LOG,
                     "Cannot %s the online users: too many kicks wait; "
                     "the kick by %s `%s` is dropped.",
                     failed, col_name(col), what);
        break;
    case RetryQueue<pending_kick>::ALREADY:
        break;
    }
}

enum kick_outcome {
    KICK_DONE,       /* the users were withdrawn, or none matched */
    KICK_FAILED,     /* the online users could not be read */
    KICK_DEL_FAILED, /* a withdrawn user's row could not be deleted */
};

/* Kicks every online row whose column equals the value, then announces the
 * online table. A failed read changes nothing and announces nothing. A row
 * whose delete failed stays: done again, the kick reads the rows anew and
 * withdraws only those still there. */
kick_outcome kick_rows(int col, db_val_t value)
{
    db_result_t users;
    db_result_init(&users);
    if (!g_online_tb->find_all(g_online_tb, col, value, &users)) {
        bool failed = db_last_error() != 0;
        users.free(&users);
        /* the account's rows may be on their way: the removal must beat them */
        if (!failed && col == AUTH_OL_COL_USER_ID)
            mesh_note_removed_account(value.i);
        return failed ? KICK_FAILED : KICK_DONE;
    }
    bool all_gone = true;
    struct list_head *pos;
    list_for_each(pos, &users.rows)
    {
        if (!kick_online_user(list_entry(pos, db_row_t, link)))
            all_gone = false;
    }
    users.free(&users);
    sync_online_table();
    return all_gone ? KICK_DONE : KICK_DEL_FAILED;
}

/* The kicks by a column: done now, or kept for a retry. */
void kick_by_column(int col, db_val_t value)
{
    kick_retry_pending();
    switch (kick_rows(col, value)) {
    case KICK_FAILED:
        keep_pending(col, value, "read");
        break;
    case KICK_DEL_FAILED:
        keep_pending(col, value, "delete");
        break;
    case KICK_DONE:
        break;
    }
}

} // namespace

void kick_retry_pending(void)
{
    RetryQueue<pending_kick> &kicks = pending_kicks();
    /* in the order they came; the first that fails again means the store
     * still cannot be read, and the rest wait with it */
    size_t done = kicks.retry([](const pending_kick &k) {
        EventReason why(k.why.reason, k.why.via);
        return kick_rows(k.col, pending_value(k)) == KICK_DONE;
    });
    if (done > 0)
        PROD_DBG_DBG(ADMITD_LOG, "%zu waiting kick(s) done", done);
    if (!kicks.empty())
        PROD_DBG_ERR(ADMITD_LOG, "Cannot read or delete the online users: %zu kick(s) still wait.",
                     kicks.size());
}

int kick_online_user(const db_row_t *user)
{
    const char *ip = user->values[AUTH_OL_COL_IP].s;
    const char *type = user->values[AUTH_OL_COL_TYPE].s;
    event_withdrawn(user);
    del_conn_limit(ip);
    /* a withdrawal the module refuses waits in the adapter and is done
     * again until the module takes it; the row goes all the same: the
     * guest is offline */
    if (!type || strcasecmp(type, "PPPoE") != 0)
        kernel_del_portal_user(ip);
    /* a row gone already is offline all the same */
    if (!g_online_tb->del(g_online_tb, user->id) && db_last_error()) {
        PROD_DBG_ERR(ADMITD_LOG, "Cannot delete the online row of %s: it stays online.",
                     ip ? ip : "");
        return 0;
    }
    return 1;
}

void kick_by_acct_id(char *type, void *data, unsigned int len)
{
    /* from the bus the id is 4 bytes; direct callers pass no topic */
    int id;
    if (!payload_acct_id(data, type ? len : (unsigned int)sizeof(int), &id))
        return;
    /* only a positive number names an account: 0 is the "user id" of every
     * guest without one (one-key, wewifi, SMS, e-mail) */
    if (id <= 0) {
        PROD_DBG_DBG(ADMITD_LOG, "Kick by ACCT-ID %d: names no account, nobody kicked", id);
        return;
    }
    EventReason why(type ? EVENT_REASON_ADMIN : EVENT_REASON_NONE, type);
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
    EventReason why(EVENT_REASON_ADMIN, type);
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
    EventReason why(EVENT_REASON_ADMIN, type);
    PROD_DBG_DBG(ADMITD_LOG, "Kick users by type `%s`", login_type);
    kick_by_column(AUTH_OL_COL_TYPE, db_str(login_type));
}

int kick_by_username(const char *username)
{
    db_result_t users;
    db_result_init(&users);
    if (!g_online_tb->find_all(g_online_tb, AUTH_OL_COL_USERNAME, db_str(username), &users)) {
        bool failed = db_last_error() != 0;
        users.free(&users);
        if (failed)
            PROD_DBG_ERR(ADMITD_LOG, "Cannot read the online users: the users of `%s` stay.",
                         username);
        return failed ? 0 : 1;
    }
    struct list_head *pos;
    list_for_each(pos, &users.rows)
    {
        db_row_t *row = list_entry(pos, db_row_t, link);
        event_withdrawn_as(row, EVENT_REASON_RELOGIN, "auth.request.auth");
        kernel_del_portal_user(row->values[AUTH_OL_COL_IP].s);
    }
    users.free(&users);
    if (!g_online_tb->del_by(g_online_tb, AUTH_OL_COL_USERNAME, db_str(username)) &&
        db_last_error()) {
        PROD_DBG_ERR(ADMITD_LOG, "Cannot delete the online rows of `%s`: they stay.", username);
        return 0;
    }
    return 1;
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
        if (db_last_error()) {
            /* the expired accounts stay expired: the next maintenance run
             * sweeps again, and is not held back by this one */
            PROD_DBG_ERR(ADMITD_LOG, "Cannot read the accounts: the expiry sweep waits for the "
                                     "next maintenance run.");
            last_check = 0;
        }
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
        EventReason why(acct->values[AUTH_ACCT_COL_PERIOD_TYPE].i == AUTH_ACCT_PERIOD_TYPE_PERIOD
                            ? EVENT_REASON_QUOTA
                            : EVENT_REASON_ACCOUNT_EXPIRED,
                        "maintenance");
        kick_by_acct_id(nullptr, &id, sizeof(id));
    }
    accts.free(&accts);
}
