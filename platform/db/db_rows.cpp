/* Row blocks and results of the table store: one block per row, built from
 * a result row (values and texts in one allocation), a query's rows
 * collected into a result (all or none), printed and freed. Touches only
 * the statement it reads and the result it fills. */
#include "db_impl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace db_impl
{

namespace
{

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

} // namespace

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

namespace
{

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

} // namespace

} // namespace db_impl

using namespace db_impl;

void db_result_init(db_result_t *result)
{
    INIT_LIST_HEAD(&result->rows);
    result->row_num = 0;
    result->free = result_free;
}
