/* What every table definition of the system uses: a checked column list and
 * a getter body that opens the table and adds its lookup indexes once. */
#ifndef PROD_TABLES_TABLE_DEF_H
#define PROD_TABLES_TABLE_DEF_H

#include "db.h"

#include <stddef.h>

#ifdef __cplusplus

#include <initializer_list>

/* True when row i of the column list describes column i. */
template <size_t N>
constexpr bool table_cols_in_order(const db_col_t (&cols)[N])
{
    for (size_t i = 0; i < N; i++) {
        if (cols[i].index != (int)i)
            return false;
    }
    return true;
}

/* Opens the table with db_table_init (every call, as the store wants) and,
 * on the first success, creates an SQL index for each listed column. The
 * record or null. Safe from any thread. */
db_table_t *table_open(db_table_t *tb, const char *db_name, const char *table_name,
                       const db_col_t *cols, int col_num, std::initializer_list<int> indexed);

#define TABLE_COLS_CHECK(cols, count)                                                              \
    static_assert(sizeof(cols) / sizeof((cols)[0]) == (count), "column count of " #cols);          \
    static_assert(table_cols_in_order(cols), "columns of " #cols " out of order")

#endif

#endif
