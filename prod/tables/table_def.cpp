/*
 * Opens a table on every call and, under a lock, requests its indexes only the first time that
 * record opens.
 */
#include "table_def.h"

#include <mutex>
#include <set>

db_table_t *table_open(db_table_t *tb, const char *db_name, const char *table_name,
                       const db_col_t *cols, int col_num, std::initializer_list<int> indexed)
{
    if (!db_table_init(db_name, tb, table_name, cols, col_num))
        return nullptr;
    static std::mutex mu;
    static std::set<db_table_t *> done; // guarded by mu
    std::lock_guard<std::mutex> lock(mu);
    // insert yields true just for a record not seen before, so later calls skip the index work.
    if (done.insert(tb).second) {
        for (int col : indexed)
            db_table_index(tb, col);
    }
    return tb;
}
