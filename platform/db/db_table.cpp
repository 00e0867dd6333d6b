/* A table record of the store: its schema (the CREATE TABLE of its columns
 * after "id" and "_refer", indexes), its state (TableImpl, kept for the
 * process) and the operations it is given. Touches its database only to
 * create the table and its indexes, and to add the columns that a file made
 * by an older build lacks. */
#include "db_impl.h"

namespace db_impl
{

namespace
{

/* Kept for the process, as the databases are (db_open.cpp). */
auto &g_tables = *new std::vector<TableImpl *>; // guarded by the init mutex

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

TableImpl *impl_of(db_table_t *tb)
{
    return tb ? static_cast<TableImpl *>(tb->impl) : nullptr;
}

} // namespace db_impl

using namespace db_impl;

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

namespace
{

/* The names of the table's columns as the file has them; false when they
 * cannot be read. */
bool table_columns(Database *db, const std::string &quoted_name, std::vector<std::string> &out)
{
    out.clear();
    sqlite3_stmt *st = nullptr;
    std::string sql = "PRAGMA table_info(" + quoted_name + ")";
    if (sqlite3_prepare_v2(db->conn, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        return false;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const unsigned char *name = sqlite3_column_text(st, 1);
        out.push_back(name ? (const char *)name : "");
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

/* A table made by an older build may lack columns declared since: each is
 * added, empty (NULL, read as 0 or no text) in the rows the table holds.
 * Another process may add the same column at the same moment; what counts
 * is that the column is there afterwards. */
bool add_missing_columns(Database *db, const std::string &quoted_name, const db_col_t *cols,
                         int col_num)
{
    std::vector<std::string> have;
    if (!table_columns(db, quoted_name, have))
        return false;
    for (int i = 0; i < col_num; i++) {
        auto there = [&] {
            for (const std::string &h : have)
                if (h == cols[i].name)
                    return true;
            return false;
        };
        if (there())
            continue;
        std::string alter = "ALTER TABLE " + quoted_name + " ADD COLUMN " +
                            db_quote_ident(cols[i].name) + " " + sql_type(cols[i]);
        if (sqlite3_exec(db->conn, alter.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)
            continue;
        if (!table_columns(db, quoted_name, have) || !there()) {
            PROD_DBG_ERR(DB_LOG, "%s: %s", alter.c_str(), sqlite3_errmsg(db->conn));
            mark_failed();
            return false;
        }
    }
    return true;
}

} // namespace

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
        if (exec(db, create.c_str()) != SQLITE_OK ||
            !add_missing_columns(db, t->quoted_name, cols, col_num))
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
