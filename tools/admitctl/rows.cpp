/* Rows of the shared tables and the portal module's state, read the way the
 * router's other processes read them. */
#include "ctl.h"

#include "account.h"
#include "km_portal.h"
#include "online.h"

#include <stdlib.h>

namespace ctl
{

namespace
{

// Makes a null column an empty string, as std::string cannot be built from null. The difference is
// lost here, so user_of records it separately where it matters.
std::string text_of(const db_val_t &v)
{
    return v.s ? v.s : "";
}

// Copies the texts out of the row, so the result stays valid after the row is released.
OnlineUser user_of(const db_row_t *row)
{
    const db_val_t *v = row->values;
    OnlineUser u;
    u.id = row->id;
    // Keeps a null type apart from an empty one; user_json and the counts in cmd_status rely on
    // it. has_intf does the same for the interface.
    u.has_type = v[AUTH_OL_COL_TYPE].s != nullptr;
    u.type = text_of(v[AUTH_OL_COL_TYPE]);
    u.user_id = v[AUTH_OL_COL_USER_ID].i;
    u.username = text_of(v[AUTH_OL_COL_USERNAME]);
    u.mac = text_of(v[AUTH_OL_COL_MAC]);
    u.ip = text_of(v[AUTH_OL_COL_IP]);
    u.has_intf = v[AUTH_OL_COL_INTF].s != nullptr;
    u.intf = text_of(v[AUTH_OL_COL_INTF]);
    u.start = text_of(v[AUTH_OL_COL_START_TIME]);
    u.policy = v[AUTH_OL_COL_WEB_AUTH_ID].i;
    return u;
}

// Like user_of, leaves nothing pointing into the row, which find_account frees straight
// afterwards.
Account account_of(const db_row_t *row)
{
    const db_val_t *v = row->values;
    Account a;
    a.id = row->id;
    a.on = v[AUTH_ACCT_COL_ENABLED].i;
    a.name = text_of(v[AUTH_ACCT_COL_USERNAME]);
    a.remark = text_of(v[AUTH_ACCT_COL_REMARK]);
    a.period_type = v[AUTH_ACCT_COL_PERIOD_TYPE].i;
    a.period = text_of(v[AUTH_ACCT_COL_PERIOD]);
    a.online_limit = v[AUTH_ACCT_COL_ONLINE_LIMIT].i;
    a.conn_limit = v[AUTH_ACCT_COL_CONNECT_LIMIT].i;
    a.up = v[AUTH_ACCT_COL_UP_SPEED].i;
    a.down = v[AUTH_ACCT_COL_DOWN_SPEED].i;
    a.used = v[AUTH_ACCT_COL_USED_TIME].i;
    // Worked out from the raw columns while the row is still there; later code has just this flag.
    a.expired = auth_acct_is_expired(v) != 0;
    return a;
}

/* Moves the result's rows through fn and releases them. */
template <typename Fn>
void each_row(db_result_t *result, Fn fn)
{
    struct list_head *pos;
    list_for_each(pos, &result->rows)
    {
        fn(list_entry(pos, db_row_t, link));
    }
    // Released after the last call, so fn must copy what it wants to keep and must not free a row
    // itself.
    result->free(result);
}

} // namespace

bool online_users(std::vector<OnlineUser> *out, int col, const char *text, int number)
{
    db_table_t *tb = get_auth_ol_table();
    if (!tb)
        return false;
    db_result_t result;
    db_result_init(&result);
    // A negative col ignores both text and number. Otherwise a non-null text is the value sought,
    // and number is used only when text is null.
    if (col < 0)
        tb->all(tb, &result);
    else
        tb->find_all(tb, col, text ? db_str(text) : db_int(number), &result);
    // Rows are appended and out is not cleared, so a caller wanting just this result passes an
    // empty vector.
    each_row(&result, [&](const db_row_t *row) { out->push_back(user_of(row)); });
    return true;
}

// False means the table could not be opened. An IP nobody uses is a success with *found false and
// *out left as it was; if several rows carry the IP, the first one returned is taken.
bool find_online(const std::string &ip, OnlineUser *out, bool *found)
{
    std::vector<OnlineUser> users;
    if (!online_users(&users, AUTH_OL_COL_IP, ip.c_str()))
        return false;
    *found = !users.empty();
    if (*found)
        *out = users[0];
    return true;
}

// The caller owns the object. A null type or interface is written as JSON null, not as "", and the
// row's own id is left out.
cJSON *user_json(const OnlineUser &u)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "ip", utf8_text(u.ip.c_str()).c_str());
    cJSON_AddStringToObject(o, "mac", utf8_text(u.mac.c_str()).c_str());
    if (u.has_type)
        cJSON_AddStringToObject(o, "type", utf8_text(u.type.c_str()).c_str());
    else
        cJSON_AddNullToObject(o, "type");
    cJSON_AddStringToObject(o, "username", utf8_text(u.username.c_str()).c_str());
    cJSON_AddStringToObject(o, "start", utf8_text(u.start.c_str()).c_str());
    cJSON_AddNumberToObject(o, "policy", u.policy);
    cJSON_AddNumberToObject(o, "user_id", u.user_id);
    if (u.has_intf)
        cJSON_AddStringToObject(o, "interface", utf8_text(u.intf.c_str()).c_str());
    else
        cJSON_AddNullToObject(o, "interface");
    return o;
}

// Appends to out like online_users; false only when the table cannot be opened.
bool accounts_all(std::vector<Account> *out)
{
    db_table_t *tb = get_auth_acct_table();
    if (!tb)
        return false;
    db_result_t result;
    db_result_init(&result);
    tb->all(tb, &result);
    each_row(&result, [&](const db_row_t *row) { out->push_back(account_of(row)); });
    return true;
}

// The return value tells whether the table could be asked and *found whether the name is there, so
// a caller has to check both. *out changes only when the account is found.
bool find_account(const std::string &name, Account *out, bool *found)
{
    db_table_t *tb = get_auth_acct_table();
    if (!tb)
        return false;
    db_row_t *row = tb->find(tb, AUTH_ACCT_COL_USERNAME, db_str(name.c_str()));
    *found = row != nullptr;
    if (row)
        *out = account_of(row);
    // The found row belongs to this function, unlike those of a result, which each_row releases
    // together. With no match row is null and free does nothing.
    free(row);
    return true;
}

// The caller owns the object. online is the number of users to report for the account: 0 is
// written out, while a negative value leaves the member away.
cJSON *account_json(const Account &a, int online)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "id", a.id);
    cJSON_AddStringToObject(o, "name", utf8_text(a.name.c_str()).c_str());
    cJSON_AddBoolToObject(o, "enabled", a.on != 0);
    cJSON_AddStringToObject(o, "remark", utf8_text(a.remark.c_str()).c_str());
    // Any type other than the two named ones is shown as "forever".
    const char *kind = a.period_type == AUTH_ACCT_PERIOD_TYPE_PERIOD   ? "hours"
                       : a.period_type == AUTH_ACCT_PERIOD_TYPE_EXPIRY ? "until"
                                                                       : "forever";
    cJSON_AddStringToObject(o, "period_type", kind);
    cJSON_AddStringToObject(o, "period", utf8_text(a.period.c_str()).c_str());
    cJSON_AddNumberToObject(o, "used_seconds", a.used);
    cJSON_AddBoolToObject(o, "expired", a.expired);
    cJSON_AddNumberToObject(o, "online_limit", a.online_limit);
    cJSON_AddNumberToObject(o, "conn_limit", a.conn_limit);
    cJSON_AddNumberToObject(o, "up", a.up);
    cJSON_AddNumberToObject(o, "down", a.down);
    if (online >= 0)
        cJSON_AddNumberToObject(o, "online", online);
    return o;
}

cJSON *module_state(std::string *err)
{
    /* The state of the backend admitd uses (the same setting picks it
     * here): the simulation's state file, or the nftables table of this
     * namespace. This is the one read of it. */
    char *text = nullptr;
    // text starts as null, so the free on the failure path is harmless when no text was handed
    // back.
    int rc = km_portal_state_text(&text);
    if (rc != KM_PORTAL_OK) {
        *err = std::string("cannot read the portal module's state (backend ") +
               km_portal_backend_name() + "): " + km_portal_strerror(rc);
        free(text);
        return nullptr;
    }
    // The parsed tree holds its own copies, so the text can be freed before the result is looked
    // at. cJSON_Parse gives null for bad input, which is returned along with the reason in *err.
    cJSON *doc = cJSON_Parse(text);
    free(text);
    if (!doc)
        *err = "the portal module's state is not JSON";
    return doc;
}

// Looks for the IP in the AuthUsers list by comparing texts, so it must be written just as the
// state writes it. A missing list simply gives false, and *expire is then left untouched.
bool module_admits(const cJSON *state, const std::string &ip, long *expire)
{
    const cJSON *u;
    cJSON_ArrayForEach(u, cJSON_GetObjectItemCaseSensitive(state, "AuthUsers"))
    {
        const cJSON *uip = cJSON_GetObjectItemCaseSensitive(u, "Ip");
        if (cJSON_IsString(uip) && ip == uip->valuestring) {
            const cJSON *e = cJSON_GetObjectItemCaseSensitive(u, "ExpireTime");
            // An ExpireTime of 3600 gives 3600, and an entry without a numeric one gives -1. A
            // caller not interested in the time passes null.
            if (expire)
                *expire = cJSON_IsNumber(e) ? (long)e->valuedouble : -1;
            return true;
        }
    }
    return false;
}

} // namespace ctl
