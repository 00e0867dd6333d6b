#include "auth.h"

#include "auth_report.h"

#include "account.h"
#include "adapter.h"
#include "admitd.h"
#include "bounded_str.h"
#include "events.h"
#include "kick.h"
#include "mesh_apply.h"
#include "speed_limit.h"
#include "online.h"
#include "online_user.h"
#include "payload.h"
#include "portal_auth.h"
#include "prod_common_debug.h"
#include "ravmsg.h"
#include "sys.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unordered_map>

namespace
{

/* The request with its password field (the third) replaced, for logs:
 * passwords and codes never reach a log line. */
void masked_request(const char *text, char *out, size_t size)
{
    out[0] = '\0';
    int field = 1;
    size_t o = 0;
    for (const char *p = text; *p && o + 4 < size; p++) {
        if (*p == '~') {
            field++;
            if (field == 3) {
                out[o++] = '~';
                memcpy(out + o, "***", 3);
                o += 3;
                continue;
            }
        } else if (field == 3) {
            continue;
        }
        out[o++] = *p;
    }
    out[o] = '\0';
}

/* Set by acct_reaches_online_limit: its answer came from a count that
 * failed, not from the users online. Bus thread only. */
bool acct_online_unknown;

/* The online time (hours) of the policies logins named, kept until the
 * policies' database gets a commit from any process (db_change_count), so a
 * changed or removed policy counts from the next login on; a login then
 * costs no read of the table. */
struct PolicyTimes {
    unsigned long long seen = 0;
    std::unordered_map<int, int> hours;
};
thread_local PolicyTimes t_policy_times;
/* Policies kept at most; more clear the cache. */
constexpr size_t kPolicyTimesMax = 256;

/* The online time of policy id in *hours; false when there is no such
 * policy or it cannot be read. */
bool policy_expire_hours(int id, int *hours)
{
    db_table_t *policies = get_portal_auth_table();
    if (!policies)
        return false;
    PolicyTimes &c = t_policy_times;
    /* the count before the read: a commit after it is seen next time */
    unsigned long long now = db_change_count(policies);
    if (now != c.seen || now == 0 || c.hours.size() >= kPolicyTimesMax) {
        c.hours.clear();
        c.seen = now;
    }
    auto it = c.hours.find(id);
    if (it != c.hours.end()) {
        *hours = it->second;
        return true;
    }
    db_row_t *policy = policies->get(policies, id);
    if (!policy)
        return false;
    *hours = policy->values[PORTAL_COL_EXPIRE_TIME].i;
    free(policy);
    if (now != 0)
        c.hours[id] = *hours;
    return true;
}

bool is(const char *a, const char *b)
{
    return strcmp(a, b) == 0;
}

} // namespace

void report_auth_result(const char *ip, int res, const char *extra_info, int auth_id)
{
    auth_report_queue(ip, res, extra_info, auth_id, 0);
}

namespace
{

/* Records and admits an accepted guest; an auth_res_type_t. */
int record_and_admit(auth_info_t &info)
{
    char ifname[16];
    guess_ifname_by_ip(info.ip_bin, ifname, sizeof(ifname));
    char start[20];
    get_datetime_str(start, sizeof(start));
    db_val_t v[OL_COL_NUM];
    memset(v, 0, sizeof(v));
    v[AUTH_OL_COL_TYPE].s = info.type;
    v[AUTH_OL_COL_USER_ID].i = info.acct ? info.acct->id : 0;
    v[AUTH_OL_COL_USERNAME].s = info.username;
    v[AUTH_OL_COL_MAC].s = info.mac_str;
    v[AUTH_OL_COL_IP].s = info.ip_str;
    v[AUTH_OL_COL_INTF].s = ifname;
    v[AUTH_OL_COL_START_TIME].s = start;
    v[AUTH_OL_COL_LAST_CHECK].i = get_sys_uptime();
    v[AUTH_OL_COL_PPP_NOTIFY].i = 0;
    v[AUTH_OL_COL_WEB_AUTH_ID].i = info.auth_id;
    v[AUTH_OL_COL_END_TIME].l = online_end_time(info.expire_time);
    int row = g_online_tb->add(g_online_tb, v);
    if (!row)
        return AUTH_RES_INTERNEL;
    if (!kernel_add_portal_user(info.ip_str, info.mac_str, info.expire_time)) {
        /* not admitted: no row may say otherwise, or every retry of the
         * guest would be refused as already online */
        g_online_tb->del(g_online_tb, row);
        return AUTH_RES_INTERNEL;
    }
    return AUTH_RES_OK;
}

/* The account's speed and connection limits for an admitted guest. */
void apply_limits(const auth_info_t &info)
{
    if (info.acct) {
        const db_val_t *a = info.acct->values;
        set_qos_by_mac(info.mac_str, a[AUTH_ACCT_COL_UP_SPEED].i, a[AUTH_ACCT_COL_DOWN_SPEED].i);
        add_conn_limit(info.ip_str, a[AUTH_ACCT_COL_CONNECT_LIMIT].i);
    }
}

/* Decides a parsed request up to its admission (the limits are not applied
 * yet); an auth_res_type_t. A code it used up is recorded in taken. */
int decide(auth_info_t &info, verify_taken_t &taken)
{
    if (user_is_online(info.ip_str)) {
        PROD_DBG_DBG(ADMITD_LOG, "ip %s is online", info.ip_str);
        return AUTH_RES_ONLINE;
    }
    if (is(info.type, "wewifi")) {
        info.username[0] = info.password[0] = '\0';
    } else if (is(info.type, "onekey")) {
        str_copy(info.type, "Web");
        info.username[0] = info.password[0] = '\0';
    } else if (is(info.type, "sms")) {
        str_copy(info.type, "Web");
        int res = check_phone_code(&info, &taken);
        if (res != AUTH_RES_OK)
            return res;
        PROD_DBG_DBG(ADMITD_LOG, "Kick old user `%s` for new auth request", info.username);
        /* the phone's earlier users could not be withdrawn: no new one
         * beside them, the guest may try again */
        if (!kick_by_username(info.username))
            return AUTH_RES_INTERNEL;
    } else if (is(info.type, "email")) {
        str_copy(info.type, "Web");
        int res = check_mail_code(&info, &taken);
        if (res != AUTH_RES_OK)
            return res;
    } else {
        int res = check_acct_pwd(&info);
        if (res != AUTH_RES_OK)
            return res;
    }
    return record_and_admit(info);
}

} // namespace

int parse_auth_info(const char *string, auth_info_t *info)
{
    memset(info, 0, sizeof(*info));
    if (!string)
        return 0;
    char type[30] = "";
    int id_at = -1;
    int n = sscanf(string, "%29[^~]~%32[^~]~%32[^~]~%17[^~]~%15[^~]~%99[^~]~%n", type,
                   info->username, info->password, info->mac_str, info->ip_str, info->extra_info,
                   &id_at);
    /* the auth id is the rest of the record, digits alone: "3junk" names no
     * policy 3 */
    const char *id_text = id_at >= 0 ? string + id_at : "";
    char shown[512];
    if (n < 6 || id_at < 0 || !payload_int(id_text, strlen(id_text), &info->auth_id)) {
        masked_request(string, shown, sizeof(shown));
        PROD_DBG_ERR(ADMITD_LOG, "sscanf data: %s", shown);
        return 0;
    }
    /* a type longer than its field holds is refused rather than cut */
    if (str_copy(info->type, type) != 0)
        return 0;
    info->ip_bin = (int)ntohl(inet_addr(info->ip_str));
    if (!mac_str_to_bin(info->mac_str, info->mac_bin))
        return 0;
    str_to_upper(info->mac_str);
    int hours;
    if (!policy_expire_hours(info->auth_id, &hours))
        return 0;
    info->expire_time = hours * 3600;
    return 1;
}

int acct_is_enabled(const db_row_t *row)
{
    return row->values[AUTH_ACCT_COL_ENABLED].i;
}

int acct_reaches_online_limit(const db_row_t *row)
{
    acct_online_unknown = false;
    int limit = row->values[AUTH_ACCT_COL_ONLINE_LIMIT].i;
    if (limit == 0)
        return 0;
    int online = g_online_tb->count_by(g_online_tb, AUTH_OL_COL_USER_ID, db_int(row->id));
    /* users that cannot be counted may be as many as the limit allows */
    if (online == 0 && db_last_error()) {
        acct_online_unknown = true;
        return 1;
    }
    return online >= limit;
}

int check_password(auth_info_t *info)
{
    db_row_t *acct = acct_list_find(info->username);
    if (!acct)
        return 0;
    const char *pw = acct->values[AUTH_ACCT_COL_PASSWORD].s;
    if (!pw || strcmp(pw, info->password) != 0)
        return 0;
    info->acct = acct;
    return 1;
}

int check_acct_pwd(auth_info_t *info)
{
    if (!check_password(info)) {
        PROD_DBG_DBG(ADMITD_LOG, "password is mismatched");
        return AUTH_RES_PWD_ERR;
    }
    if (!acct_is_enabled(info->acct)) {
        PROD_DBG_DBG(ADMITD_LOG, "user %s is disabled", info->username);
        return AUTH_RES_PWD_ERR;
    }
    if (auth_acct_is_expired(info->acct->values)) {
        PROD_DBG_DBG(ADMITD_LOG, "user %s is expired", info->username);
        return AUTH_RES_EXPIRED;
    }
    if (acct_reaches_online_limit(info->acct)) {
        if (acct_online_unknown) {
            PROD_DBG_ERR(ADMITD_LOG, "Cannot count the users of %s: not admitted.", info->username);
            return AUTH_RES_INTERNEL;
        }
        PROD_DBG_DBG(ADMITD_LOG, "user %s reaches online limit", info->username);
        return AUTH_RES_REACH_OL_LIMIT;
    }
    return AUTH_RES_OK;
}

int user_is_online(const char *ip)
{
    return g_online_tb->count_by(g_online_tb, AUTH_OL_COL_IP, db_str(ip));
}

void guess_ifname_by_ip(int ip, char *ifname, int ifname_size)
{
    (void)ip;
    if (ifname && ifname_size > 0)
        str_copy(ifname, (size_t)ifname_size, "br0");
}

namespace
{

/* One login of a turn. */
struct Login {
    char *text; // the request, owned (malloc'ed)
    bool parsed = false;
    auth_info_t info;
    int res = AUTH_RES_PWD_ERR;
};

/* Logins taken together at most. */
constexpr size_t kTurnMax = 64;

bool parse_login(Login &l)
{
    l.parsed = parse_auth_info(l.text, &l.info) != 0;
    if (!l.parsed) {
        char shown[512];
        masked_request(l.text, shown, sizeof(shown));
        PROD_DBG_ERR(ADMITD_LOG, "invalid auth info: %s", shown);
    }
    return l.parsed;
}

/* Decides a parsed login on its own. */
void decide_alone(Login &l)
{
    /* a code is used up only by a guest who is admitted */
    verify_taken_t taken = {};
    l.res = decide(l.info, taken);
    if (l.res != AUTH_RES_OK)
        verify_give_back(&taken);
}

/* What follows a decision: the limits of an admitted guest, the event, then
 * the callback and, after it, the announcement. */
void finish(Login &l)
{
    if (l.parsed && l.res == AUTH_RES_OK)
        apply_limits(l.info);
    PROD_DBG_DBG(ADMITD_LOG, "auth result = %d", l.res);
    event_login(l.text, l.res, &l.info);
    auth_report_queue(l.info.ip_str, l.res, l.info.extra_info, l.info.auth_id, 1);
}

/* Logins that may be decided inside one transaction and one module batch:
 * those whose checks take nothing outside the online table (the code logins
 * use up codes and kick the phone's earlier users). */
bool batchable(const Login &l)
{
    return l.parsed && !is(l.info.type, "sms") && !is(l.info.type, "email");
}

/* Decides logins[0..n) together: their rows in one transaction, their
 * admissions in one module batch. false when the batch did not hold (the
 * store or the module refused it): nothing of it stays then, and each login
 * is to be decided on its own. */
bool decide_together(Login *logins, size_t n)
{
    if (!g_online_tb->lock(g_online_tb))
        return false;
    if (!kernel_batch_begin()) {
        g_online_tb->rollback(g_online_tb);
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        verify_taken_t taken = {};
        logins[i].res = decide(logins[i].info, taken);
    }
    if (!kernel_batch_end()) {
        g_online_tb->rollback(g_online_tb);
        PROD_DBG_ERR(ADMITD_LOG, "The module did not keep %zu admissions: decided one by one.", n);
        return false;
    }
    if (!g_online_tb->unlock(g_online_tb)) {
        /* the module holds admissions no row records: withdrawn again */
        PROD_DBG_ERR(ADMITD_LOG, "The online rows of %zu logins were not kept: decided one by one.",
                     n);
        for (size_t i = 0; i < n; i++) {
            if (logins[i].res == AUTH_RES_OK)
                kernel_del_portal_user(logins[i].info.ip_str);
        }
        return false;
    }
    PROD_DBG_DBG(ADMITD_LOG, "%zu logins decided together", n);
    return true;
}

/* Decides and finishes the logins of a turn in their order. */
void handle_turn(Login *logins, size_t n)
{
    size_t i = 0;
    while (i < n) {
        size_t run = 0;
        while (i + run < n && batchable(logins[i + run]))
            run++;
        if (run >= 2 && decide_together(logins + i, run)) {
            for (size_t k = 0; k < run; k++)
                finish(logins[i + k]);
            i += run;
            continue;
        }
        /* alone: a login the batch cannot take, or each of a batch that
         * did not hold, so that one bad row refuses only itself */
        size_t alone = run > 0 ? run : 1;
        for (size_t k = 0; k < alone; k++) {
            Login &l = logins[i + k];
            /* a batch's checks may have changed the parsed login (its type,
             * its account): it is read again */
            if (run >= 2)
                parse_login(l);
            if (l.parsed)
                decide_alone(l);
            finish(l);
        }
        i += alone;
    }
}

} // namespace

void req_auth(char *type, void *data, unsigned int len)
{
    /* a relayed login is decided and written by the node that had it first;
     * its row comes with the copy, never as a fresh write here
     * (docs/mesh.md) */
    if (mesh_relayed()) {
        mesh_sync_msg(type, data, len);
        return;
    }
    /* the logins waiting behind this one are taken with it, up to a bound,
     * and decided in one turn; each is relayed as it is taken */
    Login logins[kTurnMax];
    size_t n = 0;
    const char *text = data ? static_cast<const char *>(data) : "";
    unsigned int own_len = data ? len : 0;
    /* the whole payload with the zero byte beyond it: a relay carries
     * every byte, also past a zero in it */
    char *own = static_cast<char *>(malloc((size_t)own_len + 1));
    if (own) {
        memcpy(own, text, own_len);
        own[own_len] = '\0';
    }
    while (own) {
        mesh_sync_msg(type, own, own_len);
        logins[n].text = own;
        parse_login(logins[n]);
        n++;
        own = nullptr;
        if (n == kTurnMax || !ravmsg_take_next(type, &own, &own_len))
            break;
    }
    if (n == 0) {
        /* no copy: the login is decided from the message itself */
        Login l;
        l.text = const_cast<char *>(text);
        mesh_sync_msg(type, data, len);
        parse_login(l);
        handle_turn(&l, 1);
        return;
    }
    handle_turn(logins, n);
    for (size_t i = 0; i < n; i++)
        free(logins[i].text);
}
