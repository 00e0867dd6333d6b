#include "account.h"

#include "admitd.h"
#include "bounded_str.h"
#include "payload.h"
#include "prod_common_debug.h"
#include "ravmsg.h"
#include "sys.h"
#include "table_def.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_map>

namespace
{

constexpr db_col_t kAcctCols[] = {
    {AUTH_ACCT_COL_ENABLED, "on", DB_COL_INT, 0, 0},
    {AUTH_ACCT_COL_USERNAME, "name", DB_COL_STR, 1, 32},
    {AUTH_ACCT_COL_PASSWORD, "password", DB_COL_STR, 0, 32},
    {AUTH_ACCT_COL_REMARK, "remark", DB_COL_STR, 0, 48},
    {AUTH_ACCT_COL_PERIOD_TYPE, "period type", DB_COL_INT, 0, 0},
    {AUTH_ACCT_COL_PERIOD, "period", DB_COL_STR, 0, 20},
    {AUTH_ACCT_COL_ONLINE_LIMIT, "online limit", DB_COL_INT, 0, 0},
    {AUTH_ACCT_COL_CONNECT_LIMIT, "conn limit", DB_COL_INT, 0, 0},
    {AUTH_ACCT_COL_UP_SPEED, "up", DB_COL_INT, 0, 0},
    {AUTH_ACCT_COL_DOWN_SPEED, "down", DB_COL_INT, 0, 0},
    {AUTH_ACCT_COL_USED_TIME, "used time", DB_COL_INT, 0, 0},
};
TABLE_COLS_CHECK(kAcctCols, AUTH_ACCT_COL_NUM);

db_table_t g_acct_record;

/* The cache's rows by name, the first of each name in list order: a login
 * looks its account up here instead of walking thousands of rows. Rebuilt
 * with the list, on the bus thread. */
std::unordered_map<std::string, db_row_t *> &acct_by_name()
{
    static auto *index = new std::unordered_map<std::string, db_row_t *>;
    return *index;
}

void acct_list_clear()
{
    acct_by_name().clear();
    struct list_head *pos, *n;
    list_for_each_safe(pos, n, &acct_list)
    {
        list_del(pos);
        free(list_entry(pos, db_row_t, link));
    }
}

/* A rebuild failed and the cache is older than the accounts; the next
 * maintenance run rebuilds it. Bus thread only. */
bool g_acct_cache_stale;

/* Takes one account out of the kept cache. */
void acct_list_drop(int id)
{
    struct list_head *pos, *n;
    list_for_each_safe(pos, n, &acct_list)
    {
        db_row_t *row = list_entry(pos, db_row_t, link);
        if (row->id != id)
            continue;
        const char *name = row->values[AUTH_ACCT_COL_USERNAME].s;
        if (name) {
            auto it = acct_by_name().find(name);
            if (it != acct_by_name().end() && it->second == row)
                acct_by_name().erase(it);
        }
        list_del(pos);
        free(row);
    }
}

/* The accounts that the message says were changed or deleted: a cache kept
 * after a failed rebuild cannot tell what they are now, and no login may
 * pass on what they were (a disabled account would still let its guests
 * in). */
void acct_list_drop_changed(const char *type, const void *data, unsigned int len)
{
    if (!type)
        return;
    int id;
    if (strcmp(type, "auth.update.account") == 0 && payload_acct_id(data, len, &id)) {
        acct_list_drop(id);
    } else if (strcmp(type, "auth.delete.account") == 0 && data) {
        for (int deleted : payload_acct_ids(static_cast<const char *>(data)))
            acct_list_drop(deleted);
    }
}

} // namespace

LIST_HEAD(acct_list);

db_table_t *get_auth_acct_table(void)
{
    return table_open(&g_acct_record, "auth", "auth-account", kAcctCols, AUTH_ACCT_COL_NUM,
                      {AUTH_ACCT_COL_ENABLED});
}

int auth_acct_is_expired(const db_val_t *values)
{
    if (!values)
        return 0;
    const char *period = values[AUTH_ACCT_COL_PERIOD].s ? values[AUTH_ACCT_COL_PERIOD].s : "";
    switch (values[AUTH_ACCT_COL_PERIOD_TYPE].i) {
    case AUTH_ACCT_PERIOD_TYPE_EXPIRY: {
        int y = 0, m = 0, d = 0;
        sscanf(period, "%d-%d-%d", &y, &m, &d);
        char last_day[20];
        str_fmt(last_day, sizeof(last_day), "%04d-%02d-%02d", y, m, d);
        char today[20];
        get_date_str(today, sizeof(today));
        return strcmp(last_day, today) < 0;
    }
    case AUTH_ACCT_PERIOD_TYPE_PERIOD: {
        long long hours = strtoll(period, nullptr, 10);
        return hours * 3600 <= (long long)values[AUTH_ACCT_COL_USED_TIME].i;
    }
    default:
        return 0;
    }
}

void reload_account(char *type, void *data, unsigned int len)
{
    db_table_t *tb = g_acct_tb ? g_acct_tb : get_auth_acct_table();
    db_result_t result;
    db_result_init(&result);
    /* no enabled account is a valid answer too: the other nodes must then
     * empty their caches as well, so the message is relayed all the same.
     * An answer that could not be had is no such answer: the cache keeps
     * what it holds, less the accounts the message names, so that guests
     * are not all refused until the next rebuild. */
    if (!tb || (!tb->find_all(tb, AUTH_ACCT_COL_ENABLED, db_int(1), &result) && db_last_error())) {
        PROD_DBG_ERR(ADMITD_LOG, "Cannot read the accounts: the account cache is kept.");
        g_acct_cache_stale = true;
        acct_list_drop_changed(type, data, len);
    } else {
        g_acct_cache_stale = false;
        acct_list_clear();
        struct list_head *pos, *n;
        list_for_each_safe(pos, n, &result.rows)
        {
            list_del(pos);
            list_add_tail(pos, &acct_list);
            db_row_t *row = list_entry(pos, db_row_t, link);
            if (const char *name = row->values[AUTH_ACCT_COL_USERNAME].s)
                acct_by_name().emplace(name, row);
        }
        result.row_num = 0;
    }
    result.free(&result);
    if (type)
        mesh_sync_msg(type, data, len);
}

void reload_account_if_stale(void)
{
    if (g_acct_cache_stale)
        reload_account(nullptr, nullptr, 0);
}

db_row_t *acct_list_find(const char *username)
{
    if (!username)
        return nullptr;
    auto it = acct_by_name().find(username);
    return it == acct_by_name().end() ? nullptr : it->second;
}
