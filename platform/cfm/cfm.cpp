#include "cfm.h"

#include "bounded_str.h"
#include "log.h"
#include "sqlite_wal.h"
#include "sys.h"
#include "wal_probe.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace
{

/* One connection per store and process; SQLite serialises the processes.
 *
 * Values read are kept (an unset key as unset) until the store gets a
 * commit, of this process or another: the probe of its WAL index tells at
 * every read, without a transaction, so a set by anyone is seen by the next
 * read and a read of an unchanged store costs no database access. */
struct Store {
    const char *file;
    std::mutex mu;
    sqlite3 *db = nullptr;                       // guarded by mu
    std::map<std::string, sqlite3_stmt *> stmts; // guarded by mu; prepared once
    std::unique_ptr<WalProbe> probe;             // made with the connection, under mu
    std::unordered_map<std::string, std::optional<std::string>> values; // guarded by mu
    unsigned long long values_seen = 0; // guarded by mu: the probe's count values is of
};

// Indexed directly by cfm_store_t, so the order here must match the values of that enum.
Store g_stores[2] = {{"/cfg/cfm.db"}, {"/cfg/apmib.db"}};

/* How long a statement waits for another process's lock. */
constexpr int kBusyTimeoutMs = 10000;

/* A statement prepared once per store and reused; reset when done. Used
 * with the store's mutex held. */
struct Stmt {
    sqlite3_stmt *st = nullptr;
    // Looks the statement up by its SQL text, so the store's connection must be open already. A
    // failed prepare leaves st null and is not remembered, so the next use tries again.
    Stmt(Store &s, const std::string &sql)
    {
        auto it = s.stmts.find(sql);
        if (it != s.stmts.end()) {
            st = it->second;
            return;
        }
        if (sqlite3_prepare_v3(s.db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
            SQLITE_OK) {
            PROD_DBG_ERR("cfm", "prepare failed: %s", sqlite3_errmsg(s.db));
            st = nullptr;
            return;
        }
        s.stmts[sql] = st;
    }
    ~Stmt()
    {
        if (st) {
            // The reset ends the statement's read, which would otherwise hold an old snapshot open
            // and keep checkpoints from completing.
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        }
    }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
};

sqlite3 *store_db(Store &s)
{
    if (s.db)
        return s.db;
    std::string dir = root_path("/cfg");
    make_dirs(dir.c_str(), 0755);
    std::string path = root_path(s.file);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        PROD_DBG_ERR("cfm", "cannot open %s: %s", path.c_str(), db ? sqlite3_errmsg(db) : "?");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    /* a file that cannot be switched (yet) is used as it is: the probe then
     * reads the data version, and the next opener switches it */
    std::string why;
    if (!sqlite_use_wal(db, kBusyTimeoutMs, &why))
        PROD_DBG_ERR("cfm", "%s: cannot use a WAL journal: %s", path.c_str(), why.c_str());
    const char *schema = "CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY, value TEXT NOT NULL,"
                         " dirty INTEGER NOT NULL DEFAULT 1);"
                         "CREATE TABLE IF NOT EXISTS defaults(key TEXT PRIMARY KEY,"
                         " value TEXT NOT NULL);";
    char *err = nullptr;
    if (sqlite3_exec(db, schema, nullptr, nullptr, &err) != SQLITE_OK) {
        PROD_DBG_ERR("cfm", "cannot prepare %s: %s", path.c_str(), err ? err : "?");
        sqlite3_free(err);
        sqlite3_close(db);
        return nullptr;
    }
    s.db = db;
    /* in WAL mode the connection, which stays open, holds the WAL index open
     * from its first read: the probe may map the index */
    bool wal = false;
    sqlite3_stmt *mode = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode, nullptr) == SQLITE_OK &&
        sqlite3_step(mode) == SQLITE_ROW)
        wal = sqlite3_stricmp((const char *)sqlite3_column_text(mode, 0), "wal") == 0;
    sqlite3_finalize(mode);
    Store *sp = &s;
    s.probe = std::make_unique<WalProbe>(
        path,
        [sp] {
            std::lock_guard<std::mutex> lock(sp->mu);
            long long version = -1;
            sqlite3_stmt *st = nullptr;
            if (sqlite3_prepare_v2(sp->db, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                version = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
            return std::make_pair(version, (long long)sqlite3_total_changes64(sp->db));
        },
        wal);
    return db;
}

/* The store's probe, once its connection is open; null when it cannot be. */
WalProbe *store_probe(Store &s)
{
    // The lock ends on return, yet the pointer stays good: once s.db is set, store_db returns
    // early and never replaces the probe.
    std::lock_guard<std::mutex> lock(s.mu);
    return store_db(s) ? s.probe.get() : nullptr;
}

int exec_locked(sqlite3 *db, const char *sql)
{
    char *err = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        PROD_DBG_ERR("cfm", "%s", err ? err : "exec failed");
        sqlite3_free(err);
        return -1;
    }
    return 0;
}

/* A value of the table "kv" (cached) or "defaults" (always read). */
int get_from(Store &s, const char *table, const char *key, char *buf, size_t size)
{
    // Emptied first, so that a missing key or a failure leaves an empty string, not old contents.
    // With a null buf the result still tells whether the key exists.
    if (buf && size)
        buf[0] = '\0';
    if (!key)
        return 0;
    bool cached = strcmp(table, "kv") == 0;
    /* the count first: a commit after it is noticed by the next read */
    WalProbe *probe = cached ? store_probe(s) : nullptr;
    // Called before mu is taken, because the function given to the probe locks mu itself and
    // std::mutex is not recursive.
    unsigned long long seen = probe ? probe->count() : 0;
    std::lock_guard<std::mutex> lock(s.mu);
    sqlite3 *db = store_db(s);
    if (!db)
        return 0;
    if (probe) {
        if (seen != s.values_seen) {
            s.values.clear();
            s.values_seen = seen;
        }
        auto it = s.values.find(key);
        if (it != s.values.end()) {
            if (!it->second)
                return 0;
            if (buf && size)
                str_copy(buf, size, it->second->c_str());
            return 1;
        }
    }
    // Declared after the lock, so it is destroyed first and the statement is reset while mu is
    // still held.
    Stmt q(s, std::string("SELECT value FROM ") + table + " WHERE key = ?1");
    if (!q.st)
        return 0;
    sqlite3_bind_text(q.st, 1, key, -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(q.st);
    if (rc != SQLITE_ROW) {
        // Just SQLITE_DONE proves the key absent. Another code, such as a busy time-out, is a
        // failure and must not be kept as "unset".
        if (probe && rc == SQLITE_DONE)
            s.values.emplace(key, std::nullopt);
        return 0;
    }
    const char *value = (const char *)sqlite3_column_text(q.st, 0);
    if (probe)
        s.values.emplace(key, std::string(value ? value : ""));
    if (buf && size)
        str_copy(buf, size, value);
    return 1;
}

int set_in(Store &s, const char *sql, const char *key, const char *value)
{
    if (!key)
        return -1;
    std::lock_guard<std::mutex> lock(s.mu);
    sqlite3 *db = store_db(s);
    if (!db)
        return -1;
    s.values.clear(); /* the commit moves the probe's count too */
    Stmt q(s, sql);
    if (!q.st)
        return -1;
    sqlite3_bind_text(q.st, 1, key, -1, SQLITE_TRANSIENT);
    // The delete has no second parameter and comes with a null value.
    if (value)
        sqlite3_bind_text(q.st, 2, value, -1, SQLITE_TRANSIENT);
    // Deleting a key that does not exist also ends in SQLITE_DONE and so counts as success.
    return sqlite3_step(q.st) == SQLITE_DONE ? 0 : -1;
}

} // namespace

int cfm_get(cfm_store_t store, const char *key, char *buf, size_t size)
{
    return get_from(g_stores[store], "kv", key, buf, size);
}

int cfm_set(cfm_store_t store, const char *key, const char *value)
{
    if (!value)
        return cfm_unset(store, key);
    return set_in(g_stores[store],
                  "INSERT INTO kv(key, value, dirty) VALUES(?1, ?2, 1)"
                  " ON CONFLICT(key) DO UPDATE SET value = excluded.value, dirty = 1",
                  key, value);
}

int cfm_unset(cfm_store_t store, const char *key)
{
    return set_in(g_stores[store], "DELETE FROM kv WHERE key = ?1", key, nullptr);
}

int cfm_commit(cfm_store_t store)
{
    Store &s = g_stores[store];
    std::lock_guard<std::mutex> lock(s.mu);
    sqlite3 *db = store_db(s);
    if (!db)
        return -1;
    if (exec_locked(db, "UPDATE kv SET dirty = 0 WHERE dirty != 0") != 0)
        return -1;
    // A passive checkpoint copies what it can without waiting for readers or writers. Its result
    // is ignored, as the changes are already committed to the WAL.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return 0;
}

int cfm_list(cfm_store_t store, void (*cb)(const char *, const char *, int, void *), void *arg)
{
    Store &s = g_stores[store];
    std::lock_guard<std::mutex> lock(s.mu);
    sqlite3 *db = store_db(s);
    if (!db)
        return -1;
    Stmt q(s, "SELECT key, value, dirty FROM kv ORDER BY key");
    if (!q.st)
        return -1;
    int n = 0;
    while (sqlite3_step(q.st) == SQLITE_ROW) {
        // Runs with the store's mutex held: cb must not call back into the same store, or it
        // deadlocks. The strings last until the next step, so cb has to copy what it keeps.
        if (cb)
            cb((const char *)sqlite3_column_text(q.st, 0),
               (const char *)sqlite3_column_text(q.st, 1), sqlite3_column_int(q.st, 2), arg);
        n++;
    }
    return n;
}

int cfm_get_default(const char *key, char *buf, size_t size)
{
    return get_from(g_stores[CFM_STORE_CONFIG], "defaults", key, buf, size);
}

int GetValueN(const char *key, char *buf, size_t size)
{
    return cfm_get(CFM_STORE_CONFIG, key, buf, size);
}

int __wrap_SetValue(const char *key, const char *value)
{
    return cfm_set(CFM_STORE_CONFIG, key, value);
}

int CommitCfm(void)
{
    return cfm_commit(CFM_STORE_CONFIG);
}

int prod_cfm_get_int_val(const char *key)
{
    char buf[32];
    if (!cfm_get(CFM_STORE_CONFIG, key, buf, sizeof(buf)))
        return 0;
    // Base 0 honours prefixes: "0x1F" gives 31 and "010" gives 8. Text that is no number gives 0,
    // the same as an unset key.
    return (int)strtol(buf, nullptr, 0);
}

int prod_cfm_set_int_val(const char *key, int value)
{
    // The longest int, -2147483648, takes 11 characters and a terminator, so 16 is enough.
    char buf[16];
    str_fmt(buf, sizeof(buf), "%d", value);
    return cfm_set(CFM_STORE_CONFIG, key, buf);
}

int prod_cfm_set_val(const char *key, const char *value)
{
    return cfm_set(CFM_STORE_CONFIG, key, value);
}

int prod_cfm_commit(void)
{
    return cfm_commit(CFM_STORE_CONFIG);
}

int cfms_set_default_cfg(const char *key, const char *value)
{
    // Unlike cfm_set, a null value does not remove the entry but is refused.
    if (!value)
        return -1;
    return set_in(g_stores[CFM_STORE_CONFIG],
                  "INSERT INTO defaults(key, value) VALUES(?1, ?2)"
                  " ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                  key, value) == 0
               ? 0
               : -1;
}

int cfm_restore_defaults(void)
{
    Store &s = g_stores[CFM_STORE_CONFIG];
    std::lock_guard<std::mutex> lock(s.mu);
    sqlite3 *db = store_db(s);
    if (!db)
        return -1;
    s.values.clear();
    // One transaction, so other processes see either the old settings or the full set of defaults.
    // Keys without a default disappear, and the copied rows start out as not dirty.
    if (exec_locked(db, "BEGIN IMMEDIATE; DELETE FROM kv;"
                        " INSERT INTO kv(key, value, dirty) SELECT key, value, 0 FROM defaults;"
                        " COMMIT;") != 0) {
        // sqlite3_exec stops at the first failing statement, which can leave the transaction open
        // on the shared connection, and later sets would then join it. If BEGIN itself failed
        // there is nothing to roll back, and that error is ignored.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return -1;
    }
    return 0;
}

int ApmibGetValueN(const char *key, char *buf, size_t size)
{
    return cfm_get(CFM_STORE_FACTORY, key, buf, size);
}

int ApmibSetValue(const char *key, const char *value)
{
    // Turns the result round: 1 for success and 0 for failure, where cfm_set gives 0 and -1.
    return cfm_set(CFM_STORE_FACTORY, key, value) == 0;
}

int ApmibCommitCfm(void)
{
    return cfm_commit(CFM_STORE_FACTORY);
}

int lang_is_cn(void)
{
    char lang[16] = "";
    GetValue("sys.language", lang);
    // "cn" must match whole, while "zh" is a prefix, so "zh-tw" counts too.
    return strcmp(lang, "cn") == 0 || strncmp(lang, "zh", 2) == 0;
}
