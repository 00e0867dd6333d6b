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
 * and each failed step sets it; db_last_error reads it.
 *
 * The store's files, one concern each; every one of them sees this header:
 *   db_open.cpp   opening a database file: the registry of connections, the
 *                 WAL journal, the file's path, its change count
 *   db_table.cpp  a table's record: its schema (CREATE TABLE, indexes) and
 *                 the operations it is given
 *   db_stmt.cpp   statements: running one, binding values, the texts of the
 *                 cached ones (the cache itself is Stmt, below)
 *   db_rows.cpp   row blocks and results: building them from a result row,
 *                 collecting a query's rows, printing and freeing them
 *   db_ops.cpp    the operations of the record, locks included
 *   db_error.cpp  the calling thread's note of a failure (db_last_error)
 * Nothing here is seen outside platform/db: db.h is the store's face. */
#ifndef PLATFORM_DB_DB_IMPL_H
#define PLATFORM_DB_DB_IMPL_H

#include "db.h"

#include "log.h"
#include "wal_probe.h"

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#define DB_LOG "db"

namespace db_impl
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

/* ---- the failure note (db_error.cpp) ---- */

/* The calling thread's note of a failure in its current or last operation,
 * and how deep it is in operations that call each other. constinit: they
 * need no initialisation at run time, so the other files reach them without
 * a thread-local init call. */
extern constinit thread_local bool t_failed;
extern constinit thread_local int t_op_depth;

void mark_failed();

/* Marks one operation of the record: the outermost clears the note. */
/* Counts a failed operation and tells the failure hook (db_error.cpp). */
void note_failure();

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

/* A missing argument is the caller's error. */
template <typename T>
T refused(T fail)
{
    mark_failed();
    return fail;
}

/* ---- the table's state (db_table.cpp) ---- */

TableImpl *impl_of(db_table_t *tb);

/* ---- opening (db_open.cpp) ---- */

/* The database of that name, opened at its first use and kept for the
 * process; null when it cannot be opened. */
Database *open_database(const char *db_name);

/* ---- statements (db_stmt.cpp, and the cache below) ---- */

int exec(Database *db, const char *sql);
void bind_val(db_table_t *tb, sqlite3_stmt *st, int pos, int col, db_val_t v);
std::string where_col(TableImpl *t, int col);
std::string insert_sql(db_table_t *tb, const char *verb);
std::string assign_all_sql(db_table_t *tb, int first_pos);
void bind_all(db_table_t *tb, sqlite3_stmt *st, db_val_t *values, int first_pos);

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

/* ---- row blocks (db_rows.cpp) ---- */

db_row_t *row_from(db_table_t *tb, sqlite3_stmt *st);
int collect(db_table_t *tb, Database *db, sqlite3_stmt *st, db_result_t *result);
void op_print_row(db_table_t *tb, db_row_t *row);

/* ---- the operations (db_ops.cpp) ---- */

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

int op_lock(db_table_t *tb);
int op_unlock(db_table_t *tb);
int op_rollback(db_table_t *tb);
int op_add(db_table_t *tb, db_val_t *values);
int op_add_multi(db_table_t *tb, db_val_t **rows, int n);
int op_add_or_replace(db_table_t *tb, db_val_t *values);
int op_add_or_ignore(db_table_t *tb, db_val_t *values);
db_row_t *op_get(db_table_t *tb, int id);
int op_set(db_table_t *tb, int id, db_val_t *values);
int op_set_col(db_table_t *tb, int id, int col, db_val_t value);
int op_set_by(db_table_t *tb, int col, db_val_t key, db_val_t *values);
int op_update_row(db_table_t *tb, db_row_t *row);
int op_del(db_table_t *tb, int id);
int op_del_by(db_table_t *tb, int col, db_val_t value);
db_row_t *op_find(db_table_t *tb, int col, db_val_t value);
int op_find_all(db_table_t *tb, int col, db_val_t value, db_result_t *result);
int op_all(db_table_t *tb, db_result_t *result);
int op_clear(db_table_t *tb);
int op_count(db_table_t *tb);
int op_count_by(db_table_t *tb, int col, db_val_t value);
int op_inc_refer(db_table_t *tb, int id);
int op_dec_refer(db_table_t *tb, int id);
int op_clr_refer(db_table_t *tb, int id);
int op_select(db_table_t *tb, const char *cond, const char *order_by, int offset, int limit,
              db_result_t *result);
int op_update(db_table_t *tb, const char *assign, const char *cond);
int op_delete_where(db_table_t *tb, const char *cond);

} // namespace db_impl

#endif
