/* Table store: typed tables over SQLite, shared by the router's processes.
 *
 * A table is declared by a static db_table_t and a static column array and
 * opened with db_table_init, which is cheap after the first call and may be
 * called from any thread at any time. Kept databases ("default", "auth",
 * "client", "mesh") are the files $ROUTER_ROOT/cfg/db/<name>.db; a database
 * named by an absolute path ("/var/mem.db") is that path under the root.
 *
 * Every operation is atomic and safe from any thread; the files may be used
 * by other processes at the same time (WAL journal, busy time-out). lock
 * takes the table's database for the calling thread, excluding every other
 * thread and process until the matching unlock; the holder may lock again.
 *
 * Rows handed out (get, find, and the rows of a result) are one malloc'ed
 * block each, texts included, and belong to the caller, who releases them
 * with free(). A row's block holds its table's col_num values only: values
 * past col_num are not there, and a row is never copied whole by value. A
 * result's rows are linked through their link member; the result's free
 * releases those still linked, and rows may be unlinked first and kept.
 *
 * Row ids start at 1 and are never reused, also after a delete or a clear.
 * Texts are cut to their column's width (length - 1 characters) on the way in;
 * a null text is stored as NULL and read back as null. The width is also part
 * of the column's declared type ("TEXT(18)", still TEXT affinity), so that a
 * person reading the schema sees it; tables created by older builds, declared
 * as plain TEXT, are opened and used as they are. Matching is equality;
 * texts compare exactly. Conditions of select/update/delete are SQL written by
 * the caller with backquoted column names; outside text never goes into them.
 *
 * Errors: an operation that returns 0 (or null) may have found nothing or may
 * have failed. db_last_error() tells the two apart, for the calling thread's
 * last operation; callers that must not take a failed read for an empty table
 * (and act on it) ask it right after the operation:
 *
 *     if (!tb->find_all(tb, col, value, &result) && db_last_error())
 *         ... the store failed: change nothing ...
 *
 * Operations that write several statements (add_multi, add_or_replace,
 * add_or_ignore) take the database's write lock before their first statement,
 * so that a writer of another process makes them wait (busy time-out) rather
 * than fail. */
#ifndef PLATFORM_DB_H
#define PLATFORM_DB_H

#include "compatible_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_ROW_MAX_COLS 100

typedef union {
    int i;
    long long l;
    float f;
    double d;
    char *s;
} db_val_t;

typedef enum {
    DB_COL_INT = 0,
    DB_COL_BIGINT = 1,
    DB_COL_FLOAT = 2,
    DB_COL_DOUBLE = 3,
    DB_COL_STR = 4,
} db_col_type_t;

typedef struct {
    int index;
    const char *name;
    db_col_type_t type;
    int is_unique;
    int length; /* room for a text with its NUL; 0 for numbers */
} db_col_t;

typedef struct db_row {
    struct list_head link;
    int id;
    int refer;
    int col_num;
    db_val_t values[DB_ROW_MAX_COLS];
} db_row_t;

typedef struct db_result {
    struct list_head rows;
    int row_num;
    void (*free)(struct db_result *result);
} db_result_t;

/* Readies an empty result (rows empty, free set). Results passed to the
 * operations below must have been readied. */
void db_result_init(db_result_t *result);

struct db_table;
typedef struct db_table db_table_t;

struct db_table {
    const char *name;
    const char *db_name;
    int backup;
    const db_col_t *cols;
    int col_num;
    int inited;

    /* exclusive use of the table's database; re-entrant for the holder */
    int (*lock)(db_table_t *tb);
    int (*unlock)(db_table_t *tb);
    /* undoes the changes made since the outermost lock, and releases it */
    int (*rollback)(db_table_t *tb);

    /* nonzero with the new row id; 0 when a unique value exists already */
    int (*add)(db_table_t *tb, db_val_t *values);
    /* adds rows[0..n-1] in one transaction; the number added */
    int (*add_multi)(db_table_t *tb, db_val_t **rows, int n);
    /* the row holding one of the unique values is replaced (keeping its id) */
    int (*add_or_replace)(db_table_t *tb, db_val_t *values);
    /* nonzero with the id of the new or the existing row */
    int (*add_or_ignore)(db_table_t *tb, db_val_t *values);

    db_row_t *(*get)(db_table_t *tb, int id);
    /* replace every column / one column of row id; nonzero when the row exists
     * and no unique value collides */
    int (*set)(db_table_t *tb, int id, db_val_t *values);
    int (*set_col)(db_table_t *tb, int id, int col, db_val_t value);
    /* replace every column of the rows whose column col equals key */
    int (*set_by)(db_table_t *tb, int col, db_val_t key, db_val_t *values);
    /* set(row->id, row->values) */
    int (*update_row)(db_table_t *tb, db_row_t *row);

    /* nonzero when a row was deleted */
    int (*del)(db_table_t *tb, int id);
    /* the number of rows deleted */
    int (*del_by)(db_table_t *tb, int col, db_val_t value);

    /* the first row (lowest id) whose column equals the value, or null */
    db_row_t *(*find)(db_table_t *tb, int col, db_val_t value);
    /* appends the matching rows (by id) to result; nonzero when any matched,
     * 0 when none did or on an error (db_last_error), which appends none */
    int (*find_all)(db_table_t *tb, int col, db_val_t value, db_result_t *result);
    /* appends every row to result; nonzero when the table is not empty, 0
     * when it is or on an error (db_last_error), which appends none */
    int (*all)(db_table_t *tb, db_result_t *result);
    int (*clear)(db_table_t *tb);
    int (*count)(db_table_t *tb);
    int (*count_by)(db_table_t *tb, int col, db_val_t value);

    /* reference counts kept beside each row */
    int (*inc_refer)(db_table_t *tb, int id);
    int (*dec_refer)(db_table_t *tb, int id);
    int (*clr_refer)(db_table_t *tb, int id);

    /* writes the row, one column a line, to standard output */
    void (*print_row)(db_table_t *tb, db_row_t *row);

    /* appends the rows matching the condition (null: all) in order_by (null:
     * by id), skipping offset, at most limit (0: no limit); nonzero when any
     * matched, 0 when none did or on an error, a condition that is not valid
     * SQL included (db_last_error), which appends none */
    int (*select)(db_table_t *tb, const char *cond, const char *order_by, int offset, int limit,
                  db_result_t *result);
    /* applies the assignment to the rows matching the condition (null: all);
     * the number of rows changed, -1 on error */
    int (*update)(db_table_t *tb, const char *assign, const char *cond);
    /* deletes the rows matching the condition (the store's "delete"); the
     * number deleted, -1 on error */
    int (*delete_where)(db_table_t *tb, const char *cond);

    /* the store's own state of the table; set by db_table_init */
    void *impl;
};

/* Whether the calling thread's last table operation failed: 0 when it ran to
 * its end, whatever it found (no row, an empty table, a unique value that
 * refused an add or a set); nonzero when the store could not carry it out (a
 * table that is not open, an invalid column, argument or condition, an SQLite
 * error such as a missing table, I/O, a busy time-out, or memory running out).
 * Kept per thread; each operation of the record replaces it, db_table_init
 * and the other functions of this header do not. */
int db_last_error(void);
/* Operations of the store that failed in this process since it started
 * (an operation that calls others counts once). */
unsigned long db_failure_count(void);
/* Calls hook (any thread, after the operation, with no lock of the store
 * held by this call) after each failed operation; null: nobody. */
void db_set_failure_hook(void (*hook)(void));

/* A count that moves on whenever the table's database got a commit, from
 * this process or another: two calls that return the same count saw no
 * change to any table of that database between them (the count may also
 * move without one). Cheap: no transaction and, while the database is in
 * WAL mode, no lock either (wal_probe.h). Meant for caches of rows that must
 * see another process's change at their next use. Safe from any thread; 0
 * for a table that is not open. */
unsigned long long db_change_count(db_table_t *tb);

/* Opens the table, creating it with exactly the declared columns when it does
 * not exist, and fills the record's operations. Nonzero on success. */
int db_table_init(const char *db_name, db_table_t *tb, const char *table_name, const db_col_t *cols,
                  int col_num);

/* Adds an SQL index on one column (find, find_all, count_by and del_by on it
 * then avoid a scan). Nonzero on success; repeat calls are harmless. */
int db_table_index(db_table_t *tb, int col);

/* The file a database name resolves to, below the root. */
int db_file_path(const char *db_name, char *out, unsigned size);

/* Shorthands for cells. */
static inline db_val_t db_int(int i)
{
    db_val_t v;
    v.l = 0;
    v.i = i;
    return v;
}
static inline db_val_t db_str(const char *s)
{
    db_val_t v;
    v.s = (char *)s;
    return v;
}

#ifdef __cplusplus
}

#include <string>
/* The name as an SQL identifier in double quotes ("a""b" for a"b), as the
 * store writes table, column and index names: for other code that speaks SQL
 * to the same files. */
std::string db_quote_ident(const char *name);
#endif

#endif
