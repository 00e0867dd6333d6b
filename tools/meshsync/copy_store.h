/* The table side of the mesh copy: one copied table, its rows keyed by one
 * column, and beside it in the same database file the copy's own record of
 * every key it knows ("mesh-sync"): the version of the key's last change,
 * the node that made it, whether that change removed the row (a tombstone),
 * and the row's content as it was then.
 *
 * A version is the wall-clock time of the change in milliseconds (when the
 * row was written, not when the copy found the change), but always above
 * the version this node recorded of the key before. Of two versions of a key the
 * higher wins, and the node id decides between equal ones, so every node
 * that has seen the same changes holds the same rows, whatever the order in
 * which the changes came.
 *
 * Every call that changes something runs in one transaction of the table's
 * database (BEGIN IMMEDIATE), which the store's writers wait for. Bus thread
 * only: nothing here is locked for other threads. */
#ifndef TOOLS_MESHSYNC_COPY_STORE_H
#define TOOLS_MESHSYNC_COPY_STORE_H

#include "db.h"

#include <sqlite3.h>

#include <string>
#include <vector>

namespace meshsync
{

/* One key's state as sent to and received from the other nodes. */
struct Entry {
    std::string key;
    long long ver = 0;
    std::string node;
    bool dead = false;
    std::string content; // JSON object of the copied columns; empty when dead
};

/* Which table is copied and how. */
struct TableLayout {
    const char *db;        // database as the store names it ("/var/mem.db")
    const char *table;     // table name ("auth-online")
    db_table_t *(*open)(); // the store's getter: creates the table, gives widths
    int key_col;           // the column rows are keyed by
    /* A column of this node's uptime ("last check"): it means nothing on
     * another node, so it is never copied, and a row copied in starts with
     * the uptime of its arrival. -1: none. */
    int local_col;
    /* A column that only informs (the start time): when a copied row
     * differs from the one it replaces only there, nothing needs to be
     * re-applied. -1: none. */
    int info_col;
};

/* How a scan treats keys that this node knew and its table no longer has. */
enum ScanMode {
    SCAN_KEEP,    // leave them: the change may not be announced yet
    SCAN_REMOVE,  // removed here: record a tombstone
    SCAN_RESTORE, // lost by a reset of this node: put the rows back
};

class CopyStore
{
  public:
    CopyStore(const TableLayout &layout, std::string node, long long tombstone_ms);
    ~CopyStore();
    CopyStore(const CopyStore &) = delete;
    CopyStore &operator=(const CopyStore &) = delete;

    /* Opens the database under the root; false (logged) when it cannot. */
    bool open();
    const TableLayout &layout() const { return layout_; }

    bool begin();
    bool commit();
    void rollback();

    /* Inside a transaction. Records the table's own changes since the last
     * scan with new versions of this node and appends them to *changed;
     * keys that disappeared are treated as the mode says. *table_changed is
     * set when rows were put back. */
    bool scan(ScanMode mode, std::vector<Entry> *changed, bool *table_changed);
    /* Inside a transaction. Applies the entries that are newer than what
     * this node holds; *table_changed is set when a row came, went, or
     * changed beyond its informing column. Entries that do not fit the
     * table are refused (logged). */
    bool merge(const std::vector<Entry> &in, bool *table_changed);
    /* Forgets tombstones older than the tombstone lifetime. */
    void purge();

    /* The number of rows of the table; -1 when it cannot be read. */
    long rows();
    /* Every key this node knows, in key order. */
    bool all(std::vector<Entry> *out);
    /* A hash of every key's version, node and state, and the number of
     * keys: equal on two nodes when they hold the same changes. */
    std::string digest(long *keys);

    /* Checks an entry that came from another node against the table:
     * a key of the key column's width, a content object whose key column
     * equals the key, known columns with values of their type and width. */
    bool valid(const Entry &e, std::string *why) const;

  private:
    long long stamp(long long at, long long recorded);
    bool put_entry(const Entry &e);
    bool write_row(const std::string &content);
    bool content_of(const std::string &key, std::string *content);
    bool same_but_info(const std::string &a, const std::string &b) const;
    bool make_triggers();
    bool forget_touched(const std::string &which);
    sqlite3_stmt *prepare(const std::string &sql);
    bool exec(const char *sql);

    TableLayout layout_;
    std::string node_;
    long long tombstone_ms_;
    bool scanned_ = false; // a whole scan was made since open
    sqlite3 *conn_ = nullptr;
    db_table_t *tb_ = nullptr;
    std::string qtable_, qkey_;
    std::string content_expr_; // json_object(...) over the row alias "o"
    std::vector<int> copied_;  // indices of the copied columns
};

} // namespace meshsync

#endif
