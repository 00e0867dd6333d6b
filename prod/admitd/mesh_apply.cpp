#include "mesh_apply.h"

#include "account.h"
#include "adapter.h"
#include "admitd.h"
#include "bounded_str.h"
#include "kick.h"
#include "online_user.h"
#include "online.h"
#include "prod_common_debug.h"
#include "ravmsg.h"
#include "speed_limit.h"
#include "sys.h"

#include <cjson/cJSON.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <set>
#include <string>
#include <vector>

namespace
{

const char kTable[] = "/var/mem.db~auth-online";

bool is_pppoe(const char *type)
{
    return type && strcasecmp(type, "PPPoE") == 0;
}

void publish_text(const char *topic, const std::string &text)
{
    ravmsg_publish(topic, text.c_str(), (unsigned int)text.size() + 1);
}

/* The guests of an account beyond its limit, newest first: the rows the
 * copy recorded with the highest versions (the node id breaks ties), a row
 * not recorded yet (a login here the copy has not seen) being the newest.
 * Every node that holds the same rows finds the same ones. Each with the
 * node that decided it. */
struct Loser {
    std::string ip, node;
};

bool losers_of(int acct, int excess, std::vector<Loser> *out)
{
    std::string path = root_path("/var/mem.db");
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, 2000);
    const char *sql = "SELECT o.ip, coalesce(s.node, ?2) FROM \"auth-online\" o LEFT JOIN "
                      "\"mesh-sync\" s ON s.\"table\" = 'auth-online' AND s.\"key\" = o.ip AND "
                      "s.dead = 0 WHERE o.\"user id\" = ?1 AND o.ip IS NOT NULL ORDER BY "
                      "coalesce(s.ver, 9223372036854775807) DESC, coalesce(s.node, ?2) DESC "
                      "LIMIT ?3";
    sqlite3_stmt *st = nullptr;
    bool ok = sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_int(st, 1, acct);
        sqlite3_bind_text(st, 2, mesh_node_id(), -1, SQLITE_STATIC);
        sqlite3_bind_int(st, 3, excess);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const unsigned char *ip = sqlite3_column_text(st, 0);
            const unsigned char *node = sqlite3_column_text(st, 1);
            out->push_back({reinterpret_cast<const char *>(ip),
                            node ? reinterpret_cast<const char *>(node) : ""});
        }
        ok = rc == SQLITE_DONE;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
}

/* An account's online limit after a merge: both of two guests who logged
 * in at once on two nodes may be online until here. */
void hold_limit(int acct, bool *withdrew)
{
    db_row_t *row = g_acct_tb->get(g_acct_tb, acct);
    if (!row)
        return;
    int limit = row->values[AUTH_ACCT_COL_ONLINE_LIMIT].i;
    free(row);
    if (limit <= 0)
        return;
    int online = g_online_tb->count_by(g_online_tb, AUTH_OL_COL_USER_ID, db_int(acct));
    if (online <= limit)
        return;
    std::vector<Loser> losers;
    if (!losers_of(acct, online - limit, &losers)) {
        PROD_DBG_ERR(ADMITD_LOG,
                     "Cannot read the copy's versions: account %d stays above its limit.", acct);
        return;
    }
    for (const Loser &l : losers) {
        if (l.node != mesh_node_id())
            continue; /* decided by that node, which withdraws it */
        db_row_t *user = g_online_tb->find(g_online_tb, AUTH_OL_COL_IP, db_str(l.ip.c_str()));
        if (!user)
            continue;
        PROD_DBG_DBG(ADMITD_LOG, "Account %d above its limit %d in the mesh: %s withdrawn.", acct,
                     limit, l.ip.c_str());
        kick_online_user(user);
        free(user);
        *withdrew = true;
    }
}

} // namespace

int mesh_relayed(void)
{
    return ravmsg_relay_origin() != nullptr;
}

void mesh_apply_keys(char *type, void *data, unsigned int len)
{
    (void)type;
    (void)len;
    if (mesh_relayed())
        return; /* another node's copy speaks for that node only */
    cJSON *doc = cJSON_Parse(data ? static_cast<const char *>(data) : "");
    const char *db = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(doc, "db"));
    const char *table = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(doc, "table"));
    cJSON *keys = cJSON_GetObjectItemCaseSensitive(doc, "keys");
    if (!db || !table || strcmp(db, "/var/mem.db") != 0 || strcmp(table, "auth-online") != 0 ||
        !cJSON_IsArray(keys)) {
        PROD_DBG_ERR(ADMITD_LOG, "Invalid applied rows of the copy.");
        cJSON_Delete(doc);
        return;
    }
    std::set<int> accounts;
    bool whole = false; // the whole table is to be applied instead
    bool batched = kernel_batch_begin();
    online_admit_begin();
    cJSON *k;
    cJSON_ArrayForEach(k, keys)
    {
        const char *ip = cJSON_GetStringValue(k);
        if (!ip || !*ip || strlen(ip) > 15)
            continue;
        db_row_t *user = g_online_tb->find(g_online_tb, AUTH_OL_COL_IP, db_str(ip));
        if (!user) {
            if (db_last_error()) {
                /* not known whether it stays: the whole table */
                whole = true;
                continue;
            }
            del_conn_limit(ip);
            kernel_del_portal_user(ip);
            continue;
        }
        const db_val_t *v = user->values;
        /* for what is left of its time; one whose time is up is withdrawn
         * here, and its row goes with the node that decided it */
        if (!is_pppoe(v[AUTH_OL_COL_TYPE].s) && online_admit_row(v) < 0)
            kernel_del_portal_user(ip);
        int id = v[AUTH_OL_COL_USER_ID].i;
        if (id != 0) {
            db_row_t *acct = g_acct_tb->get(g_acct_tb, id);
            if (acct) {
                set_qos_by_mac(v[AUTH_OL_COL_MAC].s, acct->values[AUTH_ACCT_COL_UP_SPEED].i,
                               acct->values[AUTH_ACCT_COL_DOWN_SPEED].i);
                add_conn_limit(ip, acct->values[AUTH_ACCT_COL_CONNECT_LIMIT].i);
                free(acct);
                accounts.insert(id);
            }
        }
        free(user);
    }
    if (batched && !kernel_batch_end()) {
        PROD_DBG_ERR(ADMITD_LOG,
                     "The module did not take the copied rows: the table is re-applied.");
        whole = true;
    }
    cJSON_Delete(doc);
    /* it keeps trying at the maintenance runs when it fails too */
    if (whole)
        upd_online_users(nullptr, nullptr, 0);
    bool withdrew = false;
    for (int id : accounts)
        hold_limit(id, &withdrew);
    if (withdrew)
        sync_online_table();
}

void mesh_note_removed(const char *ip)
{
    if (ip && *ip && strlen(ip) <= 15)
        publish_text("mesh.sync.removed", std::string(kTable) + "~" + ip);
}

void mesh_note_removed_account(int id)
{
    if (id > 0)
        publish_text("mesh.sync.removed.by",
                     std::string(kTable) + "~user id~" + std::to_string(id));
}

void mesh_note_reset(void)
{
    publish_text("mesh.sync.reset", kTable);
}
