/* Opening a database file of the table store: one connection per file and
 * process, kept in a registry for the process's life; the WAL journal, the
 * synchronous mode of files kept in memory, the probe that counts changes,
 * and where a database's file lies below the root. Touches the connection
 * only to set it up; statements belong to db_stmt.cpp and db_ops.cpp. */
#include "db_impl.h"

#include "bounded_str.h"
#include "sqlite_wal.h"
#include "sys.h"

#include <string.h>
#include <unistd.h>

#include <map>

namespace db_impl
{

namespace
{

std::mutex g_registry_mu;
/* Databases and the tables' own state live as long as the process, like
 * the static table records: never destroyed, since other threads may still
 * use them while the process exits. */
auto &g_databases = *new std::map<std::string, Database *>; // guarded by g_registry_mu

const int kBusyTimeoutMs = 10000;

/* Puts the file in WAL mode (sqlite_use_wal), within the busy time-out. */
bool set_wal(Database *db)
{
    std::string why;
    if (sqlite_use_wal(db->conn, kBusyTimeoutMs, &why))
        return true;
    PROD_DBG_ERR(DB_LOG, "%s: cannot use a WAL journal: %s", db->path.c_str(), why.c_str());
    return false;
}

} // namespace

Database *open_database(const char *db_name)
{
    char path[512];
    if (db_file_path(db_name, path, sizeof(path)) != 0)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_registry_mu);
    auto it = g_databases.find(path);
    if (it != g_databases.end())
        return it->second;

    std::string dir(path);
    dir.erase(dir.rfind('/'));
    make_dirs(dir.c_str(), 0755);
    auto db = std::make_unique<Database>();
    db->path = path;
    if (sqlite3_open_v2(path, &db->conn,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        PROD_DBG_ERR(DB_LOG, "cannot open %s: %s", path,
                     db->conn ? sqlite3_errmsg(db->conn) : "out of memory");
        sqlite3_close(db->conn);
        return nullptr;
    }
    sqlite3_busy_timeout(db->conn, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db->conn, 0);
    /* a connection in WAL mode holds the WAL index open from its first read
     * until it closes, which it never does: the probe may map the index */
    bool wal = set_wal(db.get());
    /* Files under /var ("/var/mem.db", "/var/mesh.db") live in memory on the
     * router and are lost at every boot: nothing is gained by syncing them,
     * and each WAL checkpoint would wait for two. Kept databases sync at the
     * checkpoints, as WAL's NORMAL does. */
    exec(db.get(), strncmp(db_name, "/var/", 5) == 0 ? "PRAGMA synchronous=OFF"
                                                     : "PRAGMA synchronous=NORMAL");
    Database *d = db.get();
    db->probe = std::make_unique<WalProbe>(
        path,
        [d] {
            std::lock_guard<std::recursive_mutex> g(d->mu);
            long long version = -1;
            sqlite3_stmt *st = nullptr;
            if (sqlite3_prepare_v2(d->conn, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                version = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
            return std::make_pair(version, (long long)sqlite3_total_changes64(d->conn));
        },
        wal);
    Database *raw = db.release();
    g_databases[path] = raw;
    return raw;
}

} // namespace db_impl

using namespace db_impl;

unsigned long long db_change_count(db_table_t *tb)
{
    TableImpl *t = impl_of(tb);
    return t && t->db->probe ? t->db->probe->count() : 0;
}

int db_file_path(const char *db_name, char *out, unsigned size)
{
    if (!db_name || !*db_name)
        return -1;
    if (db_name[0] == '/')
        return root_path(out, size, db_name);
    for (const char *p = db_name; *p; p++) {
        if (*p == '/' || *p == '.')
            return -1; /* a kept database is a plain name */
    }
    char rel[256];
    if (str_fmt(rel, sizeof(rel), "/cfg/db/%s.db", db_name) != 0)
        return -1;
    return root_path(out, size, rel);
}
