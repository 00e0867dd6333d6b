#include "online_user.h"

#include "account.h"
#include "adapter.h"
#include "admitd.h"
#include "bounded_str.h"
#include "cfm.h"
#include "events.h"
#include "kick.h"
#include "mesh_apply.h"
#include "netctrl_extern.h"
#include "online.h"
#include "payload.h"
#include "portal_auth.h"
#include "prod_common_debug.h"
#include "ravmsg.h"
#include "speed_limit.h"
#include "sys.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <arpa/inet.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace
{

bool is_pppoe(const char *type)
{
    return type && strcasecmp(type, "PPPoE") == 0;
}

void apply_limits(const char *mac, const char *ip, const db_row_t *acct)
{
    set_qos_by_mac(mac, acct->values[AUTH_ACCT_COL_UP_SPEED].i,
                   acct->values[AUTH_ACCT_COL_DOWN_SPEED].i);
    add_conn_limit(ip, acct->values[AUTH_ACCT_COL_CONNECT_LIMIT].i);
}

/* The local "start time" text ("YYYY-MM-DD HH:MM:SS") as UTC seconds; 0 when
 * it is none. */
long long start_seconds(const char *text)
{
    struct tm tm = {};
    int n = 0;
    if (!text ||
        sscanf(text, "%4d-%2d-%2d %2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec, &n) != 6 ||
        text[n] != '\0')
        return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    return t == (time_t)-1 ? 0 : (long long)t;
}

/* The online hours of the policies looked up during one handler: a
 * re-application of thousands of rows reads each policy once. */
std::unordered_map<int, int> g_policy_hours;

int policy_hours(int id)
{
    auto it = g_policy_hours.find(id);
    if (it != g_policy_hours.end())
        return it->second;
    db_table_t *policies = get_portal_auth_table();
    db_row_t *policy = policies ? policies->get(policies, id) : nullptr;
    int hours = policy ? policy->values[PORTAL_COL_EXPIRE_TIME].i : 0;
    free(policy);
    g_policy_hours[id] = hours;
    return hours;
}

/* A type word of another service: 1 to 15 letters, digits, '-', '_' or '.'. */
bool valid_type(const char *t)
{
    size_t n = t ? strlen(t) : 0;
    if (n == 0 || n > 15)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)t[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.'))
            return false;
    }
    return true;
}

bool valid_ipv4(const char *ip)
{
    struct in_addr a;
    return ip && inet_pton(AF_INET, ip, &a) == 1;
}

/* The '~'-separated fields of a text, whole. */
std::vector<std::string> fields_of(const char *text)
{
    std::vector<std::string> out(1);
    for (const char *p = text ? text : ""; *p; p++) {
        if (*p == '~')
            out.emplace_back();
        else
            out.back() += *p;
    }
    return out;
}

} // namespace

long long online_end_time(int seconds)
{
    return seconds > 0 ? (long long)time(nullptr) + seconds : 0;
}

long long online_seconds_left(const db_val_t *v, long long now)
{
    long long end = v[AUTH_OL_COL_END_TIME].l;
    if (end <= 0) {
        int id = v[AUTH_OL_COL_WEB_AUTH_ID].i;
        int hours = id > 0 ? policy_hours(id) : 0;
        long long start = start_seconds(v[AUTH_OL_COL_START_TIME].s);
        if (hours <= 0 || start <= 0)
            return 0;
        end = start + (long long)hours * 3600;
    }
    if (end <= now)
        return -1;
    return end - now > INT_MAX ? INT_MAX : end - now;
}

int online_admit_row(const db_val_t *v)
{
    long long left = online_seconds_left(v, (long long)time(nullptr));
    if (left < 0) {
        PROD_DBG_DBG(ADMITD_LOG, "%s: its admission has ended", v[AUTH_OL_COL_IP].s);
        return -1;
    }
    return kernel_add_portal_user(v[AUTH_OL_COL_IP].s, v[AUTH_OL_COL_MAC].s, (int)left);
}

void online_admit_begin(void)
{
    g_policy_hours.clear();
}

int online_readmit(const char *ip)
{
    db_row_t *user = g_online_tb->find(g_online_tb, AUTH_OL_COL_IP, db_str(ip));
    if (!user)
        return 1;
    g_policy_hours.clear();
    int rc = is_pppoe(user->values[AUTH_OL_COL_TYPE].s) ? 1 : online_admit_row(user->values);
    free(user);
    return rc >= 0;
}

void user_online(char *type, void *data, unsigned int len)
{
    mesh_sync_msg(type, data, len);
    if (mesh_relayed())
        return; /* the reporting node writes the row; the copy brings it */
    const char *text = data ? static_cast<const char *>(data) : "";
    user_online_msg_t report;
    int n = payload_user_online(text, &report);
    if (n != 4) {
        PROD_DBG_ERR(ADMITD_LOG, "Invalid(%d) info: %s", n, text);
        return;
    }
    char *kind = report.type, *name = report.username, *ip = report.ip, *mac = report.mac;
    /* each field whole: a text cut to its field's width is another value */
    std::vector<std::string> whole = fields_of(text);
    unsigned char mac_bin[6];
    const char *bad = !valid_type(kind) || whole[0] != kind                    ? "type"
                      : !valid_ipv4(ip) || whole[2] != ip                      ? "IP"
                      : !mac_str_to_bin(mac, mac_bin) || whole[3].size() != 17 ? "MAC"
                                                                               : nullptr;
    if (bad) {
        PROD_DBG_ERR(ADMITD_LOG, "Refused online report: not a valid %s: %s", bad, text);
        return;
    }
    PROD_DBG_DBG(ADMITD_LOG, "User `%s` %s/%s from %s is online.", name, ip, mac, kind);
    db_row_t *acct = g_acct_tb->find(g_acct_tb, AUTH_ACCT_COL_USERNAME, db_str(name));
    if (!acct) {
        PROD_DBG_ERR(ADMITD_LOG, "Invalid username %s from %s", name, kind);
        return;
    }
    char start[20];
    get_datetime_str(start, sizeof(start));
    db_val_t v[OL_COL_NUM];
    memset(v, 0, sizeof(v));
    v[AUTH_OL_COL_TYPE].s = kind;
    v[AUTH_OL_COL_USER_ID].i = acct->id;
    v[AUTH_OL_COL_USERNAME].s = acct->values[AUTH_ACCT_COL_USERNAME].s;
    v[AUTH_OL_COL_MAC].s = mac;
    v[AUTH_OL_COL_IP].s = ip;
    v[AUTH_OL_COL_INTF].s = nullptr;
    v[AUTH_OL_COL_START_TIME].s = start;
    v[AUTH_OL_COL_LAST_CHECK].i = get_sys_uptime();
    db_row_t *same_mac = g_online_tb->find(g_online_tb, AUTH_OL_COL_MAC, db_str(mac));
    int row;
    if (same_mac) {
        row = g_online_tb->set(g_online_tb, same_mac->id, v) ? same_mac->id : 0;
        free(same_mac);
    } else {
        row = g_online_tb->add(g_online_tb, v);
    }
    g_policy_hours.clear();
    if (!is_pppoe(kind) && online_admit_row(v) != 1) {
        /* not admitted: the row goes, so that the report can simply come again */
        PROD_DBG_ERR(ADMITD_LOG, "User `%s` %s/%s from %s was not admitted.", name, ip, mac, kind);
        if (row)
            g_online_tb->del(g_online_tb, row);
        free(acct);
        sync_online_table();
        return;
    }
    apply_limits(mac, ip, acct);
    event_online_report(kind, name, ip, mac);
    free(acct);
    sync_online_table();
}

void user_offline(char *type, void *data, unsigned int len)
{
    mesh_sync_msg(type, data, len);
    if (mesh_relayed())
        return; /* the reporting node removes the row; the copy brings it */
    const char *text = data ? static_cast<const char *>(data) : "";
    user_offline_msg_t report;
    if (payload_user_offline(text, &report) != 4)
        return;
    const char *kind = report.type, *name = report.username, *mac = report.mac, *ip = report.ip;
    PROD_DBG_DBG(ADMITD_LOG, "User `%s` %s/%s from %s is offline.", name, ip, mac, kind);
    if (strcmp(kind, "PPPoE") == 0 && pppoes_is_enabled()) {
        char msg[64];
        str_fmt(msg, sizeof(msg), "op=%d,string_info=%s", NETCTRL_MODULE_PPPOES_OP_STOP_NOTIFY, ip);
        api_module_send(NETCTRL_MODULE_PPPOE_SERVER, msg);
    }
    db_row_t *user = g_online_tb->find(g_online_tb, AUTH_OL_COL_IP, db_str(ip));
    if (!user) {
        /* its row may be on its way: the removal must beat it */
        if (!db_last_error())
            mesh_note_removed(ip);
        return;
    }
    EventReason why(event_offline_reason(kind), type);
    /* a row whose delete fails is logged with its address; the module has
     * dropped the admission already, and the row goes when its time is up */
    kick_online_user(user);
    free(user);
    sync_online_table();
}

namespace
{

/* A re-application the store or the module did not take: the module may
 * still admit guests that are no longer in the table (a kick on another
 * node), so the maintenance run re-applies again. Bus thread only. */
bool g_reapply_pending;

} // namespace

void upd_online_users_retry(void)
{
    if (g_reapply_pending)
        upd_online_users(nullptr, nullptr, 0);
}

void upd_online_users(char *type, void *data, unsigned int len)
{
    (void)type;
    (void)data;
    (void)len;
    g_reapply_pending = false;
    db_result_t users;
    db_result_init(&users);
    /* an empty table is re-applied too: nobody stays admitted; a table that
     * cannot be read is not, and the module keeps what it holds */
    bool failed = !g_online_tb->all(g_online_tb, &users) && db_last_error();
    /* every account is read before the module is touched, for the same reason */
    struct reapply {
        const db_row_t *user;
        db_row_t *acct;
        bool skip;
    };
    std::vector<reapply> plan;
    std::vector<const db_row_t *> ended;
    g_policy_hours.clear();
    struct list_head *pos;
    list_for_each(pos, &users.rows)
    {
        const db_row_t *row = list_entry(pos, db_row_t, link);
        int id = row->values[AUTH_OL_COL_USER_ID].i;
        db_row_t *acct = id != 0 ? g_acct_tb->get(g_acct_tb, id) : nullptr;
        if (id != 0 && !acct && db_last_error())
            failed = true;
        plan.push_back({row, acct, id != 0 && !acct});
    }
    if (failed) {
        PROD_DBG_ERR(ADMITD_LOG, "Cannot read the online users: the module keeps its admissions.");
        g_reapply_pending = true;
    } else {
        /* The clear and the admissions are one change of the module: it
         * goes from the old admissions to the new ones with no moment in
         * which it admits nobody, and the simulation writes its state once
         * instead of once per row. */
        bool batched = kernel_batch_begin();
        /* refused: whom it admits beside the table is not known here; the
         * rows are admitted all the same, and the next run clears again */
        if (!kernel_clr_portal_users())
            g_reapply_pending = true;
        for (const reapply &r : plan) {
            const db_val_t *v = r.user->values;
            if (r.skip) {
                PROD_DBG_ERR(ADMITD_LOG, "Invalid account %d from %s", v[AUTH_OL_COL_USER_ID].i,
                             v[AUTH_OL_COL_TYPE].s ? v[AUTH_OL_COL_TYPE].s : "");
                continue;
            }
            /* each for what is left of its time, bound to its device; one
             * whose time is up is not admitted again, and goes below */
            if (!is_pppoe(v[AUTH_OL_COL_TYPE].s) && online_admit_row(v) < 0) {
                ended.push_back(r.user);
                continue;
            }
            if (r.acct)
                apply_limits(v[AUTH_OL_COL_MAC].s, v[AUTH_OL_COL_IP].s, r.acct);
        }
        if (batched && !kernel_batch_end()) {
            PROD_DBG_ERR(ADMITD_LOG,
                         "Cannot re-apply the online users: the module keeps its admissions.");
            g_reapply_pending = true;
        }
    }
    /* the guests whose time ran out while the table was elsewhere (another
     * node, or a stopped admitd) go offline as an expiry would take them;
     * a row whose delete fails (logged) is still expired at the next
     * maintenance run, which withdraws it again */
    for (const db_row_t *user : ended)
        kick_online_user(user);
    if (!ended.empty()) {
        PROD_DBG_DBG(ADMITD_LOG, "%zu online user(s) whose time ran out went offline",
                     ended.size());
        sync_online_table();
    }
    if (g_reapply_pending)
        PROD_DBG_ERR(ADMITD_LOG, "The online users are re-applied again at the next maintenance "
                                 "run.");
    for (const reapply &r : plan)
        free(r.acct);
    users.free(&users);
}

namespace
{

/* Set from online_keep_sessions_begin to online_keep_sessions_apply. */
bool g_keep_at_start;

} // namespace

int online_keep_sessions_begin(void)
{
    g_keep_at_start = prod_cfm_get_int_val("portal.keep.sessions") == 1 && portal_is_enable();
    if (g_keep_at_start)
        PROD_DBG_DBG(ADMITD_LOG, "portal.keep.sessions: the online users stay online across the "
                                 "restart");
    return g_keep_at_start;
}

int online_keep_sessions(void)
{
    return g_keep_at_start;
}

void online_keep_sessions_apply(void)
{
    if (!g_keep_at_start)
        return;
    g_keep_at_start = false;
    upd_online_users(nullptr, nullptr, 0);
}

void upd_used_time(void)
{
    int now = get_sys_uptime();
    /* One transaction from the read of the quota accounts to the last write
     * of their used time: no other writer (the web interface) comes in
     * between, and only the "used time" column is written, so an edit of the
     * account is never undone by a stale copy. A lock that cannot be had
     * leaves "last check" as it was, and the next run counts the time. */
    if (!g_acct_tb->lock(g_acct_tb)) {
        PROD_DBG_ERR(ADMITD_LOG, "Cannot lock the accounts: used time not counted.");
        return;
    }
    db_result_t accts;
    db_result_init(&accts);
    if (!g_acct_tb->find_all(g_acct_tb, AUTH_ACCT_COL_PERIOD_TYPE,
                             db_int(AUTH_ACCT_PERIOD_TYPE_PERIOD), &accts)) {
        accts.free(&accts);
        g_acct_tb->unlock(g_acct_tb);
        return;
    }
    /* The online time of each account that has users online, from one read
     * of the online table: one query instead of one per quota account (a
     * hundred thousand accounts may have a quota). A table that cannot be
     * read counts nobody, as a failed read of one account's users did. */
    std::unordered_map<int, long long> online_time;
    db_result_t users;
    db_result_init(&users);
    if (g_online_tb->all(g_online_tb, &users)) {
        struct list_head *u;
        list_for_each(u, &users.rows)
        {
            const db_val_t *v = list_entry(u, db_row_t, link)->values;
            online_time[v[AUTH_OL_COL_USER_ID].i] += now - v[AUTH_OL_COL_LAST_CHECK].i;
        }
    }
    users.free(&users);
    bool quota_user_online = false;
    bool changed = false;
    struct list_head *pos;
    list_for_each(pos, &accts.rows)
    {
        db_row_t *acct = list_entry(pos, db_row_t, link);
        auto it = online_time.find(acct->id);
        if (it == online_time.end())
            continue;
        quota_user_online = true;
        long long sum = it->second;
        if (sum > 0) {
            long long used = acct->values[AUTH_ACCT_COL_USED_TIME].i + sum;
            g_acct_tb->set_col(g_acct_tb, acct->id, AUTH_ACCT_COL_USED_TIME,
                               db_int(used > INT_MAX ? INT_MAX : (int)used));
            changed = true;
        }
    }
    accts.free(&accts);
    if (quota_user_online) {
        char assign[64];
        str_fmt(assign, sizeof(assign), "`%s` = %d", "last check", now);
        g_online_tb->update(g_online_tb, assign, nullptr);
        sync_online_table();
    }
    if (changed)
        reload_account(nullptr, nullptr, 0);
    g_acct_tb->unlock(g_acct_tb);
}
