/* The table side of the mesh copy: one copied table, its rows keyed by one
 * column, and beside it in the same database file the copy's own record of
 * every key it knows ("mesh-sync"): the version of the key's last change,
 * the node that made it, whether that change removed the row (a tombstone),
 * the row's content as it was then, and the members of that content this
 * node's table has no column for (kept, and sent on with the row).
 *
 * A version is a hybrid logical clock reading: the wall-clock milliseconds
 * in the upper bits, a counter in the lower 16, always above every version
 * this node made or accepted before. Of two versions of a key the higher
 * wins, and the node id decides between equal ones, so every node that has
 * seen the same changes holds the same rows, whatever the order in which
 * the changes came. A version from another node that is more than the
 * allowed skew ahead of this node's clock is refused (logged).
 *
 * Beside the record, the store keeps how far it has every node's changes
 * (a version vector, "mesh-sync-vv"): "all changes of node N up to version
 * V are here". The other nodes' vectors, from their hellos, say which
 * entries they miss and which removals they have all seen.
 *
 * Every call that changes something runs inside one transaction of the
 * table's database (begin ... commit, BEGIN IMMEDIATE), which the store's
 * writers wait for. Bus thread only: nothing here is locked for other
 * threads. */
#ifndef TOOLS_MESHSYNC_COPY_STORE_H
#define TOOLS_MESHSYNC_COPY_STORE_H

#include "db.h"

#include <cjson/cJSON.h>

#include <sqlite3.h>

#include <map>
#include <set>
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
    std::string extra;   // JSON object of members without a column here; "" none
};

/* node -> the version up to which its changes are held */
using Vector = std::map<std::string, long long>;
/* keys whose rows came, went or changed beyond their informing column */
using Keys = std::set<std::string>;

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
     * applied. -1: none. */
    int info_col;
};

/* How a scan treats keys that this node knew and its table no longer has. */
enum ScanMode {
    SCAN_KEEP,    // leave them: the change may not be announced yet
    SCAN_REMOVE,  // removed here: record a tombstone
    SCAN_RESTORE, // lost by a reset of this node: put the rows back
};

struct Clock {
    long long offset_ms = 0; // added to the wall clock (tests only)
    long long now_ms() const;
};

class CopyStore
{
  public:
    CopyStore(const TableLayout &layout, std::string node, long long tombstone_ms,
              long long ahead_ms, Clock clock);
    ~CopyStore();
    CopyStore(const CopyStore &) = delete;
    CopyStore &operator=(const CopyStore &) = delete;

    /* Opens the database under the root; false (logged) when it cannot. */
    bool open();
    const TableLayout &layout() const { return layout_; }
    const std::string &node() const { return node_; }
    long long now_ms() const { return clock_.now_ms(); }

    bool begin();
    bool commit();
    void rollback();

    /* Inside a transaction. Records the table's own changes since the last
     * scan with new versions of this node and appends them to *changed;
     * keys that disappeared are treated as the mode says. Rows put back go
     * to *applied. */
    bool scan(ScanMode mode, std::vector<Entry> *changed, Keys *applied);
    /* Inside a transaction. Removals by key that this node's admitd made,
     * found rows or not: each gets a tombstone of a new version, so that an
     * older copy of the row that comes later loses to it. A row the table
     * holds as the record has it (a copy) goes too; a row that differs (a
     * newer change here) is left to the next scan. */
    bool remove(const std::vector<std::string> &keys, std::vector<Entry> *changed, Keys *applied);
    /* Inside a transaction. The same for every key live in the record whose
     * content has the value in the column (a copied column; false when it
     * is none). */
    bool remove_where(const std::string &column, const std::string &value,
                      std::vector<Entry> *changed, Keys *applied);
    /* Inside a transaction. A reset of the whole table at this node:
     * tombstones for every key live in the record, as remove() does. */
    bool reset(std::vector<Entry> *changed, Keys *applied);
    /* Inside a transaction. Applies the entries that are newer than what
     * this node holds; entries that do not fit the table, or whose version
     * is too far ahead, are refused (logged) and their nodes put in
     * *refused. */
    bool merge(const std::vector<Entry> &in, Keys *applied, std::set<std::string> *refused);
    /* Inside a transaction. What a message of node changes from since up to
     * upto held: when this node had everything up to since, it has
     * everything up to upto now. */
    bool advance(const std::string &node, long long since, long long upto);
    /* The vector of what this node holds, its own changes included. */
    Vector vector() const;

    /* Entries that a node with the vector peer misses, of the given nodes,
     * at most limit of them, in version order per node; *upto gets, per
     * node sent, the version up to which the entries sent are complete. */
    bool missing(const Vector &peer, const std::set<std::string> &nodes, size_t limit,
                 std::vector<Entry> *out, Vector *upto);
    /* Forgets tombstones that every node of peers has seen. Inside a
     * transaction. */
    bool purge(const std::vector<Vector> &peers);
    /* Inside a transaction. Compares the whole table with the record: rows
     * that differ without a change noted (a change that bypassed the copy)
     * are brought back to the record (logged) and go to *applied. */
    bool check(Keys *applied);
    /* Inside a transaction. Forgets every row and every entry: this node
     * takes the mesh's state afresh. Rows go to *applied. */
    bool forget_all(Keys *applied);
    /* The newest version of the record, by any node; 0 when empty. */
    long long newest();

    /* The other nodes' last vectors (as their hellos had them, JSON text),
     * kept across restarts: a removal is forgotten only once every one of
     * them has seen it. */
    bool save_peer(const std::string &node, const std::string &vector);
    bool drop_peer(const std::string &node);
    bool peers(std::map<std::string, std::string> *out);

    /* The number of rows of the table; -1 when it cannot be read. */
    long rows();

    static long long ms_of(long long ver) { return ver >> 16; }

  private:
    long long tick();
    void observe(long long ver);
    bool put_entry(const Entry &e);
    bool write_row(const std::string &content);
    bool delete_row(const std::string &key);
    bool unnote(const std::string &key);
    bool content_of(const std::string &key, std::string *content);
    bool same_but_info(const std::string &a, const std::string &b) const;
    bool split(const Entry &e, std::string *known, std::string *extra, std::string *why) const;
    bool make_triggers();
    bool forget_touched(const std::string &which);
    bool save_vector(const std::string &node, long long ver);
    bool tombstone_live(const std::string &where, bool bind_key, const std::string &key,
                        std::vector<Entry> *changed, Keys *applied,
                        const std::string *value = nullptr, bool int_value = false);
    sqlite3_stmt *prepare(const std::string &sql);
    bool exec(const char *sql);

    struct AheadLog {
        long long last = 0; // monotonic ms of the last line
        unsigned long unreported = 0;
    };

    TableLayout layout_;
    std::map<std::string, AheadLog> ahead_log_;
    std::string node_;
    long long tombstone_ms_;
    long long ahead_ms_;
    Clock clock_;
    long long hlc_ = 0; // the last version made or accepted here
    Vector vv_;         // other nodes' changes held (own: own_max_)
    long long own_max_ = 0;
    bool scanned_ = false; // a whole scan was made since open
    sqlite3 *conn_ = nullptr;
    db_table_t *tb_ = nullptr;
    std::string qtable_, qkey_;
    std::string content_expr_; // json_object(...) over the row alias "o"
    std::vector<int> copied_;  // indices of the copied columns
};

/* A version as text (never as a JSON number, which is a double) and back;
 * parse_version takes a decimal text of 1 .. 2^63-1, or a JSON number from
 * older nodes that sent plain milliseconds below 2^47. */
std::string version_text(long long ver);
bool parse_version(const cJSON *item, long long *ver);

} // namespace meshsync

#endif
