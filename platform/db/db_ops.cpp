/* The operations of a table record (db.h): locks, adding, reading, setting,
 * deleting, finding, counting, references and the free conditions. Each
 * holds the database's mutex for its statements (TABLE_OP) and notes its
 * failures; the statements are the table's cached ones (Stmt), except the
 * free conditions', which are prepared for each call. Touches the table's
 * database only through its connection under that mutex. */
#include "db_impl.h"

namespace db_impl
{

namespace
{

// Guards the column number before it picks an entry of quoted_cols or a cached statement: with
// three columns 0 to 2 pass, while -1 and 3 are logged and noted as a failure.
bool valid_col(db_table_t *tb, int col)
{
    if (col < 0 || col >= tb->col_num) {
        PROD_DBG_ERR(DB_LOG, "%s: no column %d", tb->name, col);
        mark_failed();
        return false;
    }
    return true;
}

} // namespace

/* ---- operations ---- */

int op_lock(db_table_t *tb)
{
    OpScope op_scope;
    TableImpl *t = impl_of(tb);
    if (!t) {
        mark_failed();
        return 0;
    }
    // The mutex stays held after a successful return, until op_unlock or op_rollback gives it
    // back. It is recursive, so the same thread can go on to call the other operations or lock
    // again, while other threads wait.
    t->db->mu.lock();
    // Only the outermost lock begins a transaction, as SQLite does not nest BEGIN. IMMEDIATE takes
    // the file's write lock here, so waiting for another process happens before any work is done.
    // On failure the depth was not raised, so the mutex must be given back at once.
    if (t->db->lock_depth == 0 && exec(t->db, "BEGIN IMMEDIATE") != SQLITE_OK) {
        t->db->mu.unlock();
        return 0;
    }
    t->db->lock_depth++;
    return 1;
}

// Undoes one op_lock. After two locks the first unlock only lowers the depth from 2 to 1; the
// second reaches 0 and commits, so nothing is kept in the file before the outermost unlock.
int op_unlock(db_table_t *tb)
{
    OpScope op_scope;
    TableImpl *t = impl_of(tb);
    if (!t || t->db->lock_depth == 0) {
        mark_failed();
        return 0;
    }
    int ok = 1;
    // A COMMIT that fails can leave the transaction open, and the next BEGIN on this connection
    // would then fail too. Rolling back ends it; the mutex is released either way.
    if (--t->db->lock_depth == 0 && exec(t->db, "COMMIT") != SQLITE_OK) {
        exec(t->db, "ROLLBACK");
        ok = 0;
    }
    t->db->mu.unlock();
    return ok;
}

// Ends the whole nest, not one level: after three locks the work of all three is undone and the
// depth is 0. A caller further out that still calls op_unlock then gets 0.
int op_rollback(db_table_t *tb)
{
    OpScope op_scope;
    TableImpl *t = impl_of(tb);
    if (!t || t->db->lock_depth == 0) {
        mark_failed();
        return 0;
    }
    exec(t->db, "ROLLBACK");
    // Each op_lock took the recursive mutex once, so it is released once per level; one unlock too
    // few would keep other threads out for good. The ROLLBACK comes first, while the connection is
    // still held.
    while (t->db->lock_depth > 0) {
        t->db->lock_depth--;
        t->db->mu.unlock();
    }
    return 1;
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
    // "id" is the INTEGER PRIMARY KEY and thus the rowid itself. The value belongs to the
    // connection, so it has to be read before the mutex is let go, or another thread's insert
    // could replace it.
    return (int)sqlite3_last_insert_rowid(t->db->conn);
}

// Adds the rows in one transaction. A row that op_add turns down is not counted and the loop goes
// on with the next; the count is returned only if the commit succeeds. Null rows add nothing.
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

namespace
{

/* Ids of the rows holding one of the unique values of values. */
std::vector<int> unique_holders(db_table_t *tb, db_val_t *values)
{
    TableImpl *t = impl_of(tb);
    std::vector<int> ids;
    for (int i = 0; i < tb->col_num; i++) {
        if (!tb->cols[i].is_unique)
            continue;
        // The comparison is "=", not IS, so a NULL value finds no holder. This agrees with UNIQUE,
        // which lets many rows hold NULL.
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
            // One row may hold several of the values but is listed once. The order is that of the
            // columns: if row 7 matches the first unique column and rows 7 and 4 match later ones,
            // ids is {7, 4}, and the callers keep ids[0].
            for (int k : ids)
                seen = seen || k == id;
            if (!seen)
                ids.push_back(id);
        }
    }
    return ids;
}

} // namespace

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
            // These rows must go before op_set runs, since its UPDATE would otherwise break the
            // UNIQUE rule against them. With ids {7, 4}, row 4 is deleted and row 7 takes the new
            // values. The statement shares its cache slot with op_del, so both texts must stay the
            // same.
            Stmt d(t, ST_DEL, 0,
                   [&] { return "DELETE FROM " + t->quoted_name + " WHERE \"id\" = ?1"; });
            sqlite3_bind_int(d.get(), 1, ids[i]);
            d.step();
        }
        id = op_set(tb, ids[0], values) ? ids[0] : 0;
    }
    // The results of the lookups and deletes are not checked one by one; t_failed stands in for
    // them here.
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
    // A failed lookup also yields an empty list, which would pass for "no holder" and lead to an
    // insert.
    if (t_failed)
        return 0;
    // An existing row is left as it is and its id returned, so the caller cannot tell from the
    // result whether a row was added.
    int id = ids.empty() ? op_add(tb, values) : ids[0];
    if (!id)
        return 0;
    return tx.commit() ? id : 0;
}

// Null means either no such row or a failure. A row returned is one heap block with its texts
// inside, and it passes to the caller.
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
    // The id is ?1 and the values start at ?2, matching assign_all_sql(tb, 2): three columns use
    // ?2 to ?4.
    sqlite3_bind_int(q.get(), 1, id);
    bind_all(tb, q.get(), values, 2);
    if (q.step() != SQLITE_DONE)
        return 0;
    // SQLite counts a matched row even if its values stay the same, so 0 here means that no row
    // has this id.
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

// Writes the full set of values to the rows whose column matches key, and returns how many.
// where_col compares with IS, so a null text key matches the rows holding NULL.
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
    // Only the values are written back, not row->refer; the reference count changes through
    // refer_change alone. The row needs at least tb->col_num values, as row_from builds it.
    return row ? op_set(tb, row->id, row->values) : refused(0);
}

// Deletes by id alone, whatever the row's "_refer" holds.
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
    // Rows are appended to what result already holds, so it must have been set up with
    // db_result_init. The return value only says whether any were added; the number is in
    // result->row_num.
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
    // Clearing an empty table succeeds too. With AUTOINCREMENT, ids go on from the highest one
    // used and do not restart at 1.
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

namespace
{

// Changes the count, then reads it back under the same hold of the mutex, so no other thread can
// alter it in between. Each expr needs its own kind, because the cached statement keeps the text
// it was first prepared with. A result of 0 may be the count itself, a missing row or a failure.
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

} // namespace

int op_inc_refer(db_table_t *tb, int id)
{
    return refer_change(tb, id, ST_REFER_INC, "\"_refer\" + 1");
}
int op_dec_refer(db_table_t *tb, int id)
{
    // The two-argument max stops the count at zero: 2 becomes 1, and 0 stays 0.
    return refer_change(tb, id, ST_REFER_DEC, "max(\"_refer\" - 1, 0)");
}
int op_clr_refer(db_table_t *tb, int id)
{
    return refer_change(tb, id, ST_REFER_CLR, "0");
}

int op_select(db_table_t *tb, const char *cond, const char *order_by, int offset, int limit,
              db_result_t *result)
{
    TABLE_OP(tb, 0);
    if (!result)
        return refused(0);
    std::string sql = "SELECT " + t->select_cols + " FROM " + t->quoted_name;
    // cond and order_by enter the SQL as they stand, so quoting is up to the caller. The
    // parentheses keep an OR inside cond together as one condition.
    if (cond && *cond)
        sql += std::string(" WHERE (") + cond + ")";
    sql += std::string(" ORDER BY ") + (order_by && *order_by ? order_by : "\"id\"");
    // SQLite has no OFFSET without LIMIT, and a limit of -1 means none: limit 0 with offset 20
    // gives "LIMIT -1 OFFSET 20", and limit 10 with offset -3 gives "LIMIT 10 OFFSET 0".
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

namespace
{

// Runs a changing statement once and returns the rows changed, or -1 on failure, so that 0 can
// mean that none matched. The caller must already hold the database's mutex, which also keeps
// sqlite3_changes tied to this statement.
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

} // namespace

// An empty assign is refused, but an empty or null cond is valid and updates the whole table.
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
    // Without a condition the statement deletes all rows, as op_clear does, but returns their
    // number.
    if (cond && *cond)
        sql += std::string(" WHERE (") + cond + ")";
    return run_changing(tb, sql);
}

} // namespace db_impl
