/* db_writer OPS: one of the processes of the store's cross-process test.
 * Replaces and adds rows of the table "contended" in /var/contend.db (under
 * $ROUTER_ROOT) OPS times, on twenty keys that the other writers use too,
 * alternating add_or_replace and add_or_ignore. Prints "failures=N" and
 * exits 1 when any operation failed, 0 otherwise. */
#include "db.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace
{

enum { COL_KEY, COL_WRITER, COL_SEQ, COL_NUM };

const db_col_t kCols[] = {
    {COL_KEY, "key", DB_COL_STR, 1, 16},
    {COL_WRITER, "writer", DB_COL_INT, 0, 0},
    {COL_SEQ, "seq", DB_COL_INT, 0, 0},
};

db_table_t g_table;

} // namespace

int main(int argc, char **argv)
{
    int ops = argc > 1 ? atoi(argv[1]) : 0;
    if (ops <= 0) {
        fprintf(stderr, "usage: db_writer OPS\n");
        return 2;
    }
    if (!db_table_init("/var/contend.db", &g_table, "contended", kCols, COL_NUM)) {
        fprintf(stderr, "cannot open the table\n");
        return 2;
    }
    int failures = 0;
    for (int i = 0; i < ops; i++) {
        char key[16];
        snprintf(key, sizeof(key), "k%d", i % 20);
        db_val_t v[COL_NUM] = {};
        v[COL_KEY].s = key;
        v[COL_WRITER].i = (int)getpid();
        v[COL_SEQ].i = i;
        int id = i % 2 ? g_table.add_or_ignore(&g_table, v) : g_table.add_or_replace(&g_table, v);
        if (!id)
            failures++;
    }
    printf("failures=%d\n", failures);
    return failures ? 1 : 0;
}
