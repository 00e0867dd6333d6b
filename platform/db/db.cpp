/* Table store over SQLite.
 *
 * One connection per database file and process, shared by the threads under
 * a recursive mutex: an operation holds it for its statement, and lock holds
 * it from lock to the matching unlock, so a locked table excludes the other
 * threads while its holder goes on using it. Across processes the outermost
 * lock is a BEGIN IMMEDIATE transaction, which other writers wait for (busy
 * time-out); readers of other processes still see the last committed state.
 *
 * Each table has two columns of its own before the declared ones: "id"
 * (INTEGER PRIMARY KEY AUTOINCREMENT, so ids are never reused) and "_refer"
 * (the reference count).
 *
 * Failures are noted per thread: every operation of the record clears the
 * note when it starts (the outermost one, when operations call each other)
 * and each failed step sets it; db_last_error reads it. */
#include "db.h"

#include "bounded_str.h"
#include "prod_common_debug.h"
#include "sys.h"
#include "wal_probe.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#define DB_LOG "db"

namespace
{

struct Database {
    std::string path;
    sqlite3 *conn = nullptr;
    std::recursive_mutex mu;
    int lock_depth = 0;              // guarded by mu; > 0 while a BEGIN IMMEDIATE is open
    std::unique_ptr<WalProbe> probe; // set once at open
};

/* The statements of a table's operations, by kind and column. */
enum StmtKind {
    ST_INSERT,
    ST_GET,
    ST_SET,
    ST_SET_COL,
    ST_SET_BY,
    ST_DEL,
    ST_DEL_BY,
    ST_FIND,
    ST_FIND_ALL,
    ST_ALL,
    ST_CLEAR,
    ST_COUNT,
    ST_COUNT_BY,
    ST_HOLDERS,
    ST_REFER_INC,
    ST_REFER_DEC,
    ST_REFER_CLR,
    ST_REFER_GET,
    ST_KIND_NUM
};

struct TableImpl {
    Database *db;
    std::string quoted_name;
    std::string select_cols; // "id", "_refer", then the declared columns
    std::vector<std::string> quoted_cols;
    /* prepared at their first use, by kind and column (col_num + 1 a kind);
     * guarded by db->mu */
    std::vector<sqlite3_stmt *> stmts;
};

std::mutex g_registry_mu;
/* Databases and the tables' own state live as long as the process, like
 * the static table records: never destroyed, since other threads may still
 * use them while the process exits. */
auto &g_databases = *new std::map<std::string, Database *>; // guarded by g_registry_mu
auto &g_tables = *new std::vector<TableImpl *>;             // guarded by the init mutex

/* The calling thread's note of a failure in its current or last operation,
 * and how deep it is in operations that call each other. */
thread_local bool t_failed = false;
thread_local int t_op_depth = 0;

void mark_failed()
{
    t_failed = true;
}

/* Operations that failed since the process started, and who hears of each. */
std::atomic<unsigned long> g_failures{0};
std::atomic<void (*)(void)> g_failure_hook{nullptr};

void note_failure()
{
    g_failures.fetch_add(1, std::memory_order_relaxed);
    if (void (*hook)(void) = g_failure_hook.load())
        hook();
}

/* Marks one operation of the record: the outermost clears the note. */
class OpScope
{
  public:
    OpScope()
    {
        if (t_op_depth++ == 0)
            t_failed = false;
    }
    ~OpScope()
    {
        if (--t_op_depth == 0 && t_failed)
            note_failure();
    }
    OpScope(const OpScope &) = delete;
    OpScope &operator=(const OpScope &) = delete;
};

/* RAII use of a cached statement: reset and unbound when done. */
class Stmt
{
  public:
    /* The table's statement of that kind and column, prepared from the text
     * make_sql gives at its first use: an operation builds no text and looks
     * nothing up by text after that. */
    template <typename MakeSql>
    Stmt(TableImpl *t, int kind, int col, MakeSql &&make_sql) : db_(t->db)
    {
        sqlite3_stmt *&slot = t->stmts[(size_t)kind * (t->quoted_cols.size() + 1) + (size_t)col];
        if (!slot)
            slot = prepare(make_sql());
        st_ = slot;
    }
    ~Stmt()
    {
        if (st_) {
            sqlite3_reset(st_);
            sqlite3_clear_bindings(st_);
        }
    }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;

    sqlite3_stmt *get() const { return st_; }
    explicit operator bool() const { return st_ != nullptr; }
    sqlite3_stmt *prepare(const std::string &sql)
    {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v3(db_->conn, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st,
                               nullptr) != SQLITE_OK) {
            PROD_DBG_ERR(DB_LOG, "%s: %s", sql.c_str(), sqlite3_errmsg(db_->conn));
            mark_failed();
            sqlite3_finalize(st);
            return nullptr;
        }
        return st;
    }
    int step()
    {
        int rc = sqlite3_step(st_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE && rc != SQLITE_CONSTRAINT) {
            PROD_DBG_ERR(DB_LOG, "%s: %s", sqlite3_sql(st_), sqlite3_errmsg(db_->conn));
            mark_failed();
        }
        return rc;
    }

  private:
    Database *db_;
    sqlite3_stmt *st_ = nullptr;
};

int exec(Database *db, const char *sql)
{
    char *err = nullptr;
    int rc = sqlite3_exec(db->conn, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        PROD_DBG_ERR(DB_LOG, "%s: %s", sql, err ? err : "?");
        sqlite3_free(err);
        mark_failed();
    }
    return rc;
}

const int kBusyTimeoutMs = 10000;

/* Puts the file in WAL mode (kept in the file, so usually found so already).
 * The switch needs the file to itself for a moment, and SQLite answers BUSY
 * at once, without waiting, when another process opens the new file at the
 * same time: the switch is tried again for as long as the busy time-out. */
bool set_wal(Database *db)
{
    for (int waited = 0;; waited += 10) {
        sqlite3_stmt *st = nullptr;
        int rc = sqlite3_prepare_v2(db->conn, "PRAGMA journal_mode=WAL", -1, &st, nullptr);
        std::string mode;
        if (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW)
            mode = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        if (mode == "wal")
            return true;
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || waited >= kBusyTimeoutMs) {
            PROD_DBG_ERR(DB_LOG, "%s: cannot use a WAL journal: %s", db->path.c_str(),
                         rc == SQLITE_ROW ? mode.c_str() : sqlite3_errmsg(db->conn));
            return false;
        }
        usleep(10 * 1000);
    }
}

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

TableImpl *impl_of(db_table_t *tb)
{
    return tb ? static_cast<TableImpl *>(tb->impl) : nullptr;
}

/* Binds the value of column col (of tb) at position pos; texts cut to width. */
void bind_val(db_table_t *tb, sqlite3_stmt *st, int pos, int col, db_val_t v)
{
    const db_col_t &c = tb->cols[col];
    switch (c.type) {
    case DB_COL_INT:
        sqlite3_bind_int(st, pos, v.i);
        break;
    case DB_COL_BIGINT:
        sqlite3_bind_int64(st, pos, v.l);
        break;
    case DB_COL_FLOAT:
        sqlite3_bind_double(st, pos, v.f);
        break;
    case DB_COL_DOUBLE:
        sqlite3_bind_double(st, pos, v.d);
        break;
    case DB_COL_STR:
        if (!v.s) {
            sqlite3_bind_null(st, pos);
        } else {
            size_t max = c.length > 0 ? (size_t)c.length - 1 : strlen(v.s);
            sqlite3_bind_text(st, pos, v.s, (int)strnlen(v.s, max), SQLITE_TRANSIENT);
        }
        break;
    }
}

/* Builds one row block from the current result row (id, _refer, columns). */
db_row_t *row_from(db_table_t *tb, sqlite3_stmt *st)
{
    size_t texts = 0;
    for (int i = 0; i < tb->col_num; i++) {
        if (tb->cols[i].type == DB_COL_STR && sqlite3_column_type(st, i + 2) != SQLITE_NULL)
            texts += (size_t)sqlite3_column_bytes(st, i + 2) + 1;
    }
    /* the block holds the table's values only, not all DB_ROW_MAX_COLS:
     * a cache of ten thousand accounts is then a tenth of the size */
    size_t values = offsetof(db_row_t, values) + sizeof(db_val_t) * (size_t)tb->col_num;
    db_row_t *row = (db_row_t *)calloc(1, values + texts);
    if (!row) {
        PROD_DBG_ERR(DB_LOG, "%s: out of memory", tb->name);
        mark_failed();
        return nullptr;
    }
    INIT_LIST_HEAD(&row->link);
    row->id = sqlite3_column_int(st, 0);
    row->refer = sqlite3_column_int(st, 1);
    row->col_num = tb->col_num;
    char *text = (char *)row + values;
    for (int i = 0; i < tb->col_num; i++) {
        int k = i + 2;
        switch (tb->cols[i].type) {
        case DB_COL_INT:
            row->values[i].i = sqlite3_column_int(st, k);
            break;
        case DB_COL_BIGINT:
            row->values[i].l = sqlite3_column_int64(st, k);
            break;
        case DB_COL_FLOAT:
            row->values[i].f = (float)sqlite3_column_double(st, k);
            break;
        case DB_COL_DOUBLE:
            row->values[i].d = sqlite3_column_double(st, k);
            break;
        case DB_COL_STR:
            if (sqlite3_column_type(st, k) == SQLITE_NULL) {
                row->values[i].s = nullptr;
            } else {
                const unsigned char *src = sqlite3_column_text(st, k);
                int n = sqlite3_column_bytes(st, k);
                memcpy(text, src, (size_t)n);
                text[n] = '\0';
                row->values[i].s = text;
                text += n + 1;
            }
            break;
        }
    }
    return row;
}

bool valid_col(db_table_t *tb, int col)
{
    if (col < 0 || col >= tb->col_num) {
        PROD_DBG_ERR(DB_LOG, "%s: no column %d", tb->name, col);
        mark_failed();
        return false;
    }
    return true;
}

/* Takes the rows appended since the result held `before` rows off it again:
 * a query that failed half-way hands out none of its rows. */
void drop_appended(db_result_t *result, int before)
{
    while (result->row_num > before && !list_empty(&result->rows)) {
        struct list_head *last = result->rows.prev;
        list_del(last);
        free(list_entry(last, db_row_t, link));
        result->row_num--;
    }
}

/* Runs a row query to its end and appends its rows to result: nonzero when
 * any was appended. On a failure none is, and 0 comes back. */
int collect(db_table_t *tb, Database *db, sqlite3_stmt *st, db_result_t *result)
{
    int before = result->row_num;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        db_row_t *row = row_from(tb, st);
        if (!row)
            break;
        list_add_tail(&row->link, &result->rows);
        result->row_num++;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        PROD_DBG_ERR(DB_LOG, "%s: %s", sqlite3_sql(st), sqlite3_errmsg(db->conn));
        mark_failed();
    }
    if (t_failed) {
        drop_appended(result, before);
        return 0;
    }
    return result->row_num > before;
}

std::string where_col(TableImpl *t, int col)
{
    return " WHERE " + t->quoted_cols[(size_t)col] + " IS ?1";
}

std::string insert_sql(db_table_t *tb, const char *verb)
{
    TableImpl *t = impl_of(tb);
    std::string cols, marks;
    for (int i = 0; i < tb->col_num; i++) {
        cols += (i ? ", " : "") + t->quoted_cols[(size_t)i];
        marks += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    return std::string(verb) + " INTO " + t->quoted_name + " (" + cols + ") VALUES (" + marks + ")";
}

std::string assign_all_sql(db_table_t *tb, int first_pos)
{
    TableImpl *t = impl_of(tb);
    std::string set;
    for (int i = 0; i < tb->col_num; i++)
        set += (i ? ", " : "") + t->quoted_cols[(size_t)i] + " = ?" + std::to_string(first_pos + i);
    return set;
}

void bind_all(db_table_t *tb, sqlite3_stmt *st, db_val_t *values, int first_pos)
{
    for (int i = 0; i < tb->col_num; i++)
        bind_val(tb, st, first_pos + i, i, values[i]);
}

/* The transaction of an operation made of several statements, which reads
 * before it writes. Outside a lock it is BEGIN IMMEDIATE: the write lock comes
 * first, and a writer of another process makes it wait (busy time-out). A
 * deferred transaction would read first and then be refused the write at
 * once ("database is locked") whenever another process wrote in between.
 * Inside a lock, which holds the write lock already, it is a savepoint.
 * Used with the database's mutex held. */
class WriteTxn
{
  public:
    explicit WriteTxn(Database *db) : db_(db), nested_(db->lock_depth > 0)
    {
        ok_ = exec(db, nested_ ? "SAVEPOINT op" : "BEGIN IMMEDIATE") == SQLITE_OK;
    }
    ~WriteTxn()
    {
        if (ok_ && !done_)
            undo();
    }
    WriteTxn(const WriteTxn &) = delete;
    WriteTxn &operator=(const WriteTxn &) = delete;

    bool ok() const { return ok_; }
    /* true when the changes are kept */
    bool commit()
    {
        if (!ok_ || done_)
            return false;
        done_ = true;
        if (exec(db_, nested_ ? "RELEASE op" : "COMMIT") == SQLITE_OK)
            return true;
        undo();
        return false;
    }

  private:
    void undo()
    {
        if (nested_) {
            exec(db_, "ROLLBACK TO op");
            exec(db_, "RELEASE op");
        } else {
            exec(db_, "ROLLBACK");
        }
    }

    Database *db_;
    bool nested_;
    bool ok_ = false;
    bool done_ = false;
};

/* Opens an operation of the record: notes failures for db_last_error and
 * holds the database's mutex to the end of the calling function. */
#define TABLE_OP(tb, fail)                                                                         \
    OpScope op_scope;                                                                              \
    TableImpl *t = impl_of(tb);                                                                    \
    if (!t) {                                                                                      \
        mark_failed();                                                                             \
        return fail;                                                                               \
    }                                                                                              \
    std::lock_guard<std::recursive_mutex> guard(t->db->mu)

/* ---- operations ---- */

int op_lock(db_table_t *tb)
{
    OpScope op_scope;
    TableImpl *t = impl_of(tb);
    if (!t) {
        mark_failed();
        return 0;
    }
    t->db->mu.lock();
    if (t->db->lock_depth == 0 && exec(t->db, "BEGIN IMMEDIATE") != SQLITE_OK) {
        t->db->mu.unlock();
        return 0;
    }
    t->db->lock_depth++;
    return 1;
}

int op_unlock(db_table_t *tb)
{
    OpScope op_scope;
    TableImpl *t = impl_of(tb);
    if (!t || t->db->lock_depth == 0) {
        mark_failed();
        return 0;
    }
    int ok = 1;
    if (--t->db->lock_depth == 0 && exec(t->db, "COMMIT") != SQLITE_OK) {
        exec(t->db, "ROLLBACK");
        ok = 0;
    }
    t->db->mu.unlock();
    return ok;
}

int op_rollback(db_table_t *tb)
{
    OpScope op_scope;
    TableImpl *t = impl_of(tb);
    if (!t || t->db->lock_depth == 0) {
        mark_failed();
        return 0;
    }
    exec(t->db, "ROLLBACK");
    while (t->db->lock_depth > 0) {
        t->db->lock_depth--;
        t->db->mu.unlock();
    }
    return 1;
}

/* A missing argument is the caller's error. */
template <typename T>
T refused(T fail)
{
    mark_failed();
    return fail;
}

int op_add(db_table_t *tb, db_val_t *values)
{
    TABLE_OP(tb, 0);
    if (!values)
        return refused(0);
    Stmt q(t, ST_INSERT, 0, [&] { return insert_sql(tb, "INSERT"); });
    if (!q)
        return 0;
    bind_all(tb, q.get(), values, 1);
    if (q.step() != SQLITE_DONE)
        return 0;
    return (int)sqlite3_last_insert_rowid(t->db->conn);
}

int op_add_multi(db_table_t *tb, db_val_t **rows, int n)
{
    TABLE_OP(tb, 0);
    WriteTxn tx(t->db);
    if (!tx.ok())
        return 0;
    int added = 0;
    for (int i = 0; rows && i < n; i++)
        if (op_add(tb, rows[i]))
            added++;
    return tx.commit() ? added : 0;
}

/* Ids of the rows holding one of the unique values of values. */
std::vector<int> unique_holders(db_table_t *tb, db_val_t *values)
{
    TableImpl *t = impl_of(tb);
    std::vector<int> ids;
    for (int i = 0; i < tb->col_num; i++) {
        if (!tb->cols[i].is_unique)
            continue;
        Stmt q(t, ST_HOLDERS, i, [&] {
            return "SELECT \"id\" FROM " + t->quoted_name + " WHERE " + t->quoted_cols[(size_t)i] +
                   " = ?1";
        });
        if (!q)
            continue;
        bind_val(tb, q.get(), 1, i, values[i]);
        while (q.step() == SQLITE_ROW) {
            int id = sqlite3_column_int(q.get(), 0);
            bool seen = false;
            for (int k : ids)
                seen = seen || k == id;
            if (!seen)
                ids.push_back(id);
        }
    }
    return ids;
}

int op_set(db_table_t *tb, int id, db_val_t *values);

int op_add_or_replace(db_table_t *tb, db_val_t *values)
{
    TABLE_OP(tb, 0);
    if (!values)
        return refused(0);
    WriteTxn tx(t->db);
    if (!tx.ok())
        return 0;
    std::vector<int> ids = unique_holders(tb, values);
    int id;
    if (ids.empty()) {
        id = op_add(tb, values);
    } else {
        /* the oldest holder keeps its id; others holding a unique value go */
        for (size_t i = 1; i < ids.size(); i++) {
            Stmt d(t, ST_DEL, 0,
                   [&] { return "DELETE FROM " + t->quoted_name + " WHERE \"id\" = ?1"; });
            sqlite3_bind_int(d.get(), 1, ids[i]);
            d.step();
        }
        id = op_set(tb, ids[0], values) ? ids[0] : 0;
    }
    if (!id || t_failed)
        return 0; /* the transaction undoes what was done */
    return tx.commit() ? id : 0;
}

int op_add_or_ignore(db_table_t *tb, db_val_t *values)
{
    TABLE_OP(tb, 0);
    if (!values)
        return refused(0);
    WriteTxn tx(t->db);
    if (!tx.ok())
        return 0;
    std::vector<int> ids = unique_holders(tb, values);
    if (t_failed)
        return 0;
    int id = ids.empty() ? op_add(tb, values) : ids[0];
    if (!id)
        return 0;
    return tx.commit() ? id : 0;
}

db_row_t *op_get(db_table_t *tb, int id)
{
    TABLE_OP(tb, nullptr);
    Stmt q(t, ST_GET, 0, [&] {
        return "SELECT " + t->select_cols + " FROM " + t->quoted_name + " WHERE \"id\" = ?1";
    });
    if (!q)
        return nullptr;
    sqlite3_bind_int(q.get(), 1, id);
    if (q.step() != SQLITE_ROW)
        return nullptr;
    return row_from(tb, q.get());
}

int op_set(db_table_t *tb, int id, db_val_t *values)
{
    TABLE_OP(tb, 0);
    if (!values)
        return refused(0);
    Stmt q(t, ST_SET, 0, [&] {
        return "UPDATE " + t->quoted_name + " SET " + assign_all_sql(tb, 2) + " WHERE \"id\" = ?1";
    });
    if (!q)
        return 0;
    sqlite3_bind_int(q.get(), 1, id);
    bind_all(tb, q.get(), values, 2);
    if (q.step() != SQLITE_DONE)
        return 0;
    return sqlite3_changes(t->db->conn) > 0;
}

int op_set_col(db_table_t *tb, int id, int col, db_val_t value)
{
    TABLE_OP(tb, 0);
    if (!valid_col(tb, col))
        return 0;
    Stmt q(t, ST_SET_COL, col, [&] {
        return "UPDATE " + t->quoted_name + " SET " + t->quoted_cols[(size_t)col] +
               " = ?2 WHERE \"id\" = ?1";
    });
    if (!q)
        return 0;
    sqlite3_bind_int(q.get(), 1, id);
    bind_val(tb, q.get(), 2, col, value);
    if (q.step() != SQLITE_DONE)
        return 0;
    return sqlite3_changes(t->db->conn) > 0;
}

int op_set_by(db_table_t *tb, int col, db_val_t key, db_val_t *values)
{
    TABLE_OP(tb, 0);
    if (!valid_col(tb, col))
        return 0;
    if (!values)
        return refused(0);
    Stmt q(t, ST_SET_BY, col, [&] {
        return "UPDATE " + t->quoted_name + " SET " + assign_all_sql(tb, 2) + where_col(t, col);
    });
    if (!q)
        return 0;
    bind_val(tb, q.get(), 1, col, key);
    bind_all(tb, q.get(), values, 2);
    if (q.step() != SQLITE_DONE)
        return 0;
    return sqlite3_changes(t->db->conn);
}

int op_update_row(db_table_t *tb, db_row_t *row)
{
    return row ? op_set(tb, row->id, row->values) : refused(0);
}

int op_del(db_table_t *tb, int id)
{
    TABLE_OP(tb, 0);
    Stmt q(t, ST_DEL, 0, [&] { return "DELETE FROM " + t->quoted_name + " WHERE \"id\" = ?1"; });
    if (!q)
        return 0;
    sqlite3_bind_int(q.get(), 1, id);
    if (q.step() != SQLITE_DONE)
        return 0;
    return sqlite3_changes(t->db->conn) > 0;
}

int op_del_by(db_table_t *tb, int col, db_val_t value)
{
    TABLE_OP(tb, 0);
    if (!valid_col(tb, col))
        return 0;
    Stmt q(t, ST_DEL_BY, col, [&] { return "DELETE FROM " + t->quoted_name + where_col(t, col); });
    if (!q)
        return 0;
    bind_val(tb, q.get(), 1, col, value);
    if (q.step() != SQLITE_DONE)
        return 0;
    return sqlite3_changes(t->db->conn);
}

db_row_t *op_find(db_table_t *tb, int col, db_val_t value)
{
    TABLE_OP(tb, nullptr);
    if (!valid_col(tb, col))
        return nullptr;
    Stmt q(t, ST_FIND, col, [&] {
        return "SELECT " + t->select_cols + " FROM " + t->quoted_name + where_col(t, col) +
               " ORDER BY \"id\" LIMIT 1";
    });
    if (!q)
        return nullptr;
    bind_val(tb, q.get(), 1, col, value);
    if (q.step() != SQLITE_ROW)
        return nullptr;
    return row_from(tb, q.get());
}

int op_find_all(db_table_t *tb, int col, db_val_t value, db_result_t *result)
{
    TABLE_OP(tb, 0);
    if (!valid_col(tb, col))
        return 0;
    if (!result)
        return refused(0);
    Stmt q(t, ST_FIND_ALL, col, [&] {
        return "SELECT " + t->select_cols + " FROM " + t->quoted_name + where_col(t, col) +
               " ORDER BY \"id\"";
    });
    if (!q)
        return 0;
    bind_val(tb, q.get(), 1, col, value);
    return collect(tb, t->db, q.get(), result);
}

int op_all(db_table_t *tb, db_result_t *result)
{
    TABLE_OP(tb, 0);
    if (!result)
        return refused(0);
    Stmt q(t, ST_ALL, 0, [&] {
        return "SELECT " + t->select_cols + " FROM " + t->quoted_name + " ORDER BY \"id\"";
    });
    if (!q)
        return 0;
    return collect(tb, t->db, q.get(), result);
}

int op_clear(db_table_t *tb)
{
    TABLE_OP(tb, 0);
    Stmt q(t, ST_CLEAR, 0, [&] { return "DELETE FROM " + t->quoted_name; });
    return q && q.step() == SQLITE_DONE;
}

int op_count(db_table_t *tb)
{
    TABLE_OP(tb, 0);
    Stmt q(t, ST_COUNT, 0, [&] { return "SELECT count(*) FROM " + t->quoted_name; });
    if (!q || q.step() != SQLITE_ROW)
        return 0;
    return sqlite3_column_int(q.get(), 0);
}

int op_count_by(db_table_t *tb, int col, db_val_t value)
{
    TABLE_OP(tb, 0);
    if (!valid_col(tb, col))
        return 0;
    Stmt q(t, ST_COUNT_BY, col,
           [&] { return "SELECT count(*) FROM " + t->quoted_name + where_col(t, col); });
    if (!q)
        return 0;
    bind_val(tb, q.get(), 1, col, value);
    if (q.step() != SQLITE_ROW)
        return 0;
    return sqlite3_column_int(q.get(), 0);
}

int refer_change(db_table_t *tb, int id, int kind, const char *expr)
{
    TABLE_OP(tb, 0);
    Stmt q(t, kind, 0, [&] {
        return "UPDATE " + t->quoted_name + " SET \"_refer\" = " + expr + " WHERE \"id\" = ?1";
    });
    if (!q)
        return 0;
    sqlite3_bind_int(q.get(), 1, id);
    if (q.step() != SQLITE_DONE || sqlite3_changes(t->db->conn) == 0)
        return 0;
    Stmt r(t, ST_REFER_GET, 0,
           [&] { return "SELECT \"_refer\" FROM " + t->quoted_name + " WHERE \"id\" = ?1"; });
    sqlite3_bind_int(r.get(), 1, id);
    return r.step() == SQLITE_ROW ? sqlite3_column_int(r.get(), 0) : 0;
}

int op_inc_refer(db_table_t *tb, int id)
{
    return refer_change(tb, id, ST_REFER_INC, "\"_refer\" + 1");
}
int op_dec_refer(db_table_t *tb, int id)
{
    return refer_change(tb, id, ST_REFER_DEC, "max(\"_refer\" - 1, 0)");
}
int op_clr_refer(db_table_t *tb, int id)
{
    return refer_change(tb, id, ST_REFER_CLR, "0");
}

void op_print_row(db_table_t *tb, db_row_t *row)
{
    if (!tb || !row)
        return;
    printf("%s row %d (refer %d)\n", tb->name, row->id, row->refer);
    for (int i = 0; i < tb->col_num && i < row->col_num; i++) {
        const db_col_t &c = tb->cols[i];
        switch (c.type) {
        case DB_COL_INT:
            printf("  %s = %d\n", c.name, row->values[i].i);
            break;
        case DB_COL_BIGINT:
            printf("  %s = %lld\n", c.name, row->values[i].l);
            break;
        case DB_COL_FLOAT:
            printf("  %s = %g\n", c.name, (double)row->values[i].f);
            break;
        case DB_COL_DOUBLE:
            printf("  %s = %g\n", c.name, row->values[i].d);
            break;
        case DB_COL_STR:
            printf("  %s = %s\n", c.name, row->values[i].s ? row->values[i].s : "(null)");
            break;
        }
    }
}

int op_select(db_table_t *tb, const char *cond, const char *order_by, int offset, int limit,
              db_result_t *result)
{
    TABLE_OP(tb, 0);
    if (!result)
        return refused(0);
    std::string sql = "SELECT " + t->select_cols + " FROM " + t->quoted_name;
    if (cond && *cond)
        sql += std::string(" WHERE (") + cond + ")";
    sql += std::string(" ORDER BY ") + (order_by && *order_by ? order_by : "\"id\"");
    if (limit > 0 || offset > 0)
        sql += " LIMIT " + std::to_string(limit > 0 ? limit : -1) + " OFFSET " +
               std::to_string(offset > 0 ? offset : 0);
    /* conditions vary, so they are not kept among the cached statements */
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(t->db->conn, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        PROD_DBG_ERR(DB_LOG, "%s: %s", sql.c_str(), sqlite3_errmsg(t->db->conn));
        sqlite3_finalize(st);
        return refused(0);
    }
    int found = collect(tb, t->db, st, result);
    sqlite3_finalize(st);
    return found;
}

int run_changing(db_table_t *tb, const std::string &sql)
{
    TableImpl *t = impl_of(tb);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(t->db->conn, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        PROD_DBG_ERR(DB_LOG, "%s: %s", sql.c_str(), sqlite3_errmsg(t->db->conn));
        sqlite3_finalize(st);
        return refused(-1);
    }
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE)
        PROD_DBG_ERR(DB_LOG, "%s: %s", sql.c_str(), sqlite3_errmsg(t->db->conn));
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE)
        return refused(-1);
    return sqlite3_changes(t->db->conn);
}

int op_update(db_table_t *tb, const char *assign, const char *cond)
{
    TABLE_OP(tb, -1);
    if (!assign || !*assign)
        return refused(-1);
    std::string sql = "UPDATE " + t->quoted_name + " SET " + assign;
    if (cond && *cond)
        sql += std::string(" WHERE (") + cond + ")";
    return run_changing(tb, sql);
}

int op_delete_where(db_table_t *tb, const char *cond)
{
    TABLE_OP(tb, -1);
    std::string sql = "DELETE FROM " + t->quoted_name;
    if (cond && *cond)
        sql += std::string(" WHERE (") + cond + ")";
    return run_changing(tb, sql);
}

void result_free(db_result_t *result)
{
    if (!result)
        return;
    struct list_head *pos, *n;
    list_for_each_safe(pos, n, &result->rows)
    {
        list_del(pos);
        free(list_entry(pos, db_row_t, link));
    }
    result->row_num = 0;
}

/* The declared type of a column: a text's width goes with it ("TEXT(18)"),
 * which SQLite reads as TEXT affinity and a person reads in the schema. */
std::string sql_type(const db_col_t &col)
{
    switch (col.type) {
    case DB_COL_INT:
    case DB_COL_BIGINT:
        return "INTEGER";
    case DB_COL_FLOAT:
    case DB_COL_DOUBLE:
        return "REAL";
    case DB_COL_STR:
        break;
    }
    return col.length > 0 ? "TEXT(" + std::to_string(col.length) + ")" : "TEXT";
}

} // namespace

std::string db_quote_ident(const char *name)
{
    std::string q = "\"";
    for (const char *p = name; *p; p++) {
        if (*p == '"')
            q += '"';
        q += *p;
    }
    return q + "\"";
}

unsigned long long db_change_count(db_table_t *tb)
{
    TableImpl *t = impl_of(tb);
    return t && t->db->probe ? t->db->probe->count() : 0;
}

int db_last_error(void)
{
    return t_failed ? 1 : 0;
}

void db_result_init(db_result_t *result)
{
    INIT_LIST_HEAD(&result->rows);
    result->row_num = 0;
    result->free = result_free;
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

int db_table_init(const char *db_name, db_table_t *tb, const char *table_name, const db_col_t *cols,
                  int col_num)
{
    if (!tb || !table_name || !cols || col_num <= 0 || col_num > DB_ROW_MAX_COLS)
        return 0;
    static std::mutex init_mu;
    std::lock_guard<std::mutex> lock(init_mu);
    if (tb->inited && tb->impl)
        return 1;

    Database *db = open_database(db_name);
    if (!db)
        return 0;
    auto t = std::make_unique<TableImpl>();
    t->db = db;
    t->stmts.assign((size_t)ST_KIND_NUM * (size_t)(col_num + 1), nullptr);
    t->quoted_name = db_quote_ident(table_name);
    t->select_cols = "\"id\", \"_refer\"";
    std::string create = "CREATE TABLE IF NOT EXISTS " + t->quoted_name +
                         " (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT,"
                         " \"_refer\" INTEGER NOT NULL DEFAULT 0";
    for (int i = 0; i < col_num; i++) {
        if (!cols[i].name)
            return 0;
        std::string q = db_quote_ident(cols[i].name);
        t->quoted_cols.push_back(q);
        t->select_cols += ", " + q;
        /* a table made by an older build keeps its own declaration (plain
         * TEXT): the types differ only in name, never in what is stored */
        create += ", " + q + " " + sql_type(cols[i]) + (cols[i].is_unique ? " UNIQUE" : "");
    }
    create += ")";
    {
        std::lock_guard<std::recursive_mutex> g(db->mu);
        if (exec(db, create.c_str()) != SQLITE_OK)
            return 0;
    }

    tb->name = table_name;
    tb->db_name = db_name;
    tb->cols = cols;
    tb->col_num = col_num;
    tb->lock = op_lock;
    tb->unlock = op_unlock;
    tb->rollback = op_rollback;
    tb->add = op_add;
    tb->add_multi = op_add_multi;
    tb->add_or_replace = op_add_or_replace;
    tb->add_or_ignore = op_add_or_ignore;
    tb->get = op_get;
    tb->set = op_set;
    tb->set_col = op_set_col;
    tb->set_by = op_set_by;
    tb->update_row = op_update_row;
    tb->del = op_del;
    tb->del_by = op_del_by;
    tb->find = op_find;
    tb->find_all = op_find_all;
    tb->all = op_all;
    tb->clear = op_clear;
    tb->count = op_count;
    tb->count_by = op_count_by;
    tb->inc_refer = op_inc_refer;
    tb->dec_refer = op_dec_refer;
    tb->clr_refer = op_clr_refer;
    tb->print_row = op_print_row;
    tb->select = op_select;
    tb->update = op_update;
    tb->delete_where = op_delete_where;
    tb->impl = t.get();
    g_tables.push_back(t.release());
    tb->inited = 1;
    return 1;
}

int db_table_index(db_table_t *tb, int col)
{
    TableImpl *t = impl_of(tb);
    if (!t || col < 0 || col >= tb->col_num)
        return 0;
    std::string idx_name = std::string(tb->name) + "." + tb->cols[col].name + ".idx";
    std::string sql = "CREATE INDEX IF NOT EXISTS " + db_quote_ident(idx_name.c_str()) + " ON " +
                      t->quoted_name + " (" + t->quoted_cols[(size_t)col] + ")";
    std::lock_guard<std::recursive_mutex> g(t->db->mu);
    return exec(t->db, sql.c_str()) == SQLITE_OK;
}

unsigned long db_failure_count(void)
{
    return g_failures.load(std::memory_order_relaxed);
}

void db_set_failure_hook(void (*hook)(void))
{
    g_failure_hook.store(hook);
}
