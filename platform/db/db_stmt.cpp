/* Statements of the table store: running a plain one (exec), binding a
 * column's value, and the texts the cached statements of the operations are
 * prepared from. The cache (Stmt) and the write transaction (WriteTxn) are
 * in db_impl.h. Touches a connection only through the statements it is
 * given; the database's mutex is the caller's. */
#include "db_impl.h"

#include <string.h>

namespace db_impl
{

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

} // namespace db_impl
