/*
 * Keeps one SQLite table in agreement between mesh nodes by holding, beside it, a record of the
 * last known version, origin node and content of its keys. Triggers note the keys that writers
 * touch; scan turns those notes into entries with new versions, missing picks the entries a peer
 * lacks, and merge applies a peer's entries where their version wins. The record, the notes and
 * the rows have to change together, so callers put these steps between begin and commit. open
 * comes first, and local changes need a scan before merge, because merge compares a peer's version
 * with the record and not with the row.
 */
#include "copy_store.h"

#include "prod_common_debug.h"
#include "sys.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define SYNC_LOG "meshsync"

namespace meshsync
{

namespace
{

// The record: one line per table and key with its version, origin node, a dead flag and the
// content. These names carry their SQL quotes, as a hyphen is not allowed in a bare identifier,
// and are pasted into statements as they are.
const char kStateTable[] = "\"mesh-sync\"";
// Keys whose rows changed since a scan last cleared them; the triggers fill it and scan, merge and
// check empty it.
const char kTouchedTable[] = "\"mesh-sync-touched\"";
// Per origin node, the version up to which this node holds that node's changes; loaded into vv_ by
// open and written by advance.
const char kVectorTable[] = "\"mesh-sync-vv\"";
/* the counter's bits of a version, below the milliseconds */
constexpr int kCounterBits = 16;
// This is 2^46 - 1, so milliseconds shifted left by 16 bits stay below 2^62 and neither the shift
// in tick nor the one in parse_version can overflow a long long.
constexpr long long kMsMax = (1LL << (62 - kCounterBits)) - 1;
/* what the members without a column of one row may take */
constexpr size_t kExtraMax = 4096;

// Makes an SQL string literal by doubling single quotes: it's becomes 'it''s'. It serves where a
// statement cannot take a bound value, such as inside a trigger's body.
std::string quote_text(const char *text)
{
    std::string q = "'";
    for (const char *p = text; *p; p++) {
        if (*p == '\'')
            q += '\'';
        q += *p;
    }
    return q + "'";
}

/* The JSON path of a member whose name may hold spaces: $."user id". */
std::string json_path(const char *name)
{
    // Two layers of quoting are needed: backslashes for the quoted member name inside the JSON
    // path, then quote_text for the SQL literal around it. The name user id gives '$."user id"'.
    std::string p = "$.\"";
    for (const char *c = name; *c; c++) {
        if (*c == '"' || *c == '\\')
            p += '\\';
        p += *c;
    }
    return quote_text((p + "\"").c_str());
}

// Counts from an arbitrary start and does not jump when the wall clock is set, so it suits
// intervals such as the pause between log lines in merge, but not versions.
long long mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// An SQL NULL comes out as "", so callers cannot tell it from empty text. That suits the content
// and extra of a removed key, which put_entry stores as NULL.
std::string text_col(sqlite3_stmt *st, int i)
{
    const unsigned char *t = sqlite3_column_text(st, i);
    return t ? reinterpret_cast<const char *>(t) : "";
}

/* Finalizes on every path. */
struct Stmt {
    // Owns the statement. A failed prepare leaves it null, which the bool operator shows and
    // sqlite3_finalize accepts without effect.
    sqlite3_stmt *st;
    explicit Stmt(sqlite3_stmt *s) : st(s) {}
    ~Stmt() { sqlite3_finalize(st); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    explicit operator bool() const { return st != nullptr; }
};

} // namespace

// Wall clock in milliseconds, moved by offset_ms. It can step backwards when the system time is
// set, which is why tick does not use it alone.
long long Clock::now_ms() const
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000 + offset_ms;
}

// Versions can reach 2^62, while a cJSON number is a double and exact only up to 2^53; as decimal
// text they keep all their digits. The longest long long has 19 digits and a sign, which fits the
// buffer.
std::string version_text(long long ver)
{
    char text[24];
    snprintf(text, sizeof(text), "%lld", ver);
    return text;
}

// Accepts a version as decimal text or as a whole number of milliseconds, and leaves *ver alone
// when it returns false. The number 1000 becomes 1000 << 16 = 65536000, a version with counter 0.
bool parse_version(const cJSON *item, long long *ver)
{
    if (cJSON_IsString(item)) {
        const char *t = item->valuestring;
        // strtoll would skip leading blanks and take a sign, so the first character has to be a
        // digit from 1 to 9; this also refuses empty text, zero and leading zeros. Nineteen digits
        // can still exceed a long long, which the errno test catches.
        if (*t < '1' || *t > '9' || strlen(t) > 19)
            return false;
        errno = 0;
        char *end = nullptr;
        long long v = strtoll(t, &end, 10);
        if (errno != 0 || *end || v <= 0)
            return false;
        *ver = v;
        return true;
    }
    /* older nodes: plain milliseconds as a number */
    if (cJSON_IsNumber(item) && item->valuedouble >= 1 && item->valuedouble <= (double)kMsMax) {
        long long ms = (long long)item->valuedouble;
        // A fraction is refused instead of being cut off, since the cut value would be a different
        // version from the one sent.
        if ((double)ms != item->valuedouble)
            return false;
        *ver = ms << kCounterBits;
        return true;
    }
    return false;
}

CopyStore::CopyStore(const TableLayout &layout, std::string node, long long tombstone_ms,
                     long long ahead_ms, Clock clock)
    : layout_(layout), node_(std::move(node)), tombstone_ms_(tombstone_ms), ahead_ms_(ahead_ms),
      clock_(clock)
{
}

CopyStore::~CopyStore()
{
    if (conn_)
        sqlite3_close(conn_);
}

// Opens the table's layout and a connection of its own, builds the SQL fragments, creates the
// bookkeeping tables and triggers, then loads the versions into memory. The order matters:
// make_triggers needs qtable_, qkey_ and copied_, and newest needs the record table.
bool CopyStore::open()
{
    tb_ = layout_.open();
    if (!tb_) {
        PROD_DBG_ERR(SYNC_LOG, "cannot open table %s of %s", layout_.table, layout_.db);
        return false;
    }
    char path[512];
    if (root_path(path, sizeof(path), layout_.db) != 0) {
        PROD_DBG_ERR(SYNC_LOG, "database path %s too long", layout_.db);
        return false;
    }
    // SQLite usually hands back a handle even when opening fails, so the message can be read from
    // it and the destructor closes it.
    if (sqlite3_open_v2(path, &conn_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        PROD_DBG_ERR(SYNC_LOG, "cannot open %s: %s", path, sqlite3_errmsg(conn_));
        return false;
    }
    // Other connections write to this database too; a statement waits up to ten seconds for their
    // lock before it fails as busy.
    sqlite3_busy_timeout(conn_, 10000);
    qtable_ = db_quote_ident(layout_.table);
    qkey_ = db_quote_ident(tb_->cols[layout_.key_col].name);
    // Builds json_object('a', o."a", 'b', o."b", ...) over the copied columns in table order.
    // Every query that uses it has to name the table o. Since the same expression makes both the
    // recorded and the current content, the two can be compared as plain text.
    content_expr_ = "json_object(";
    for (int i = 0; i < tb_->col_num; i++) {
        // The local column means something on this node only, so it stays out of the content and
        // out of copied_; a change of it alone is then no change for the copy.
        if (i == layout_.local_col)
            continue;
        if (!copied_.empty())
            content_expr_ += ", ";
        content_expr_ += quote_text(tb_->cols[i].name) + ", o." + db_quote_ident(tb_->cols[i].name);
        copied_.push_back(i);
    }
    content_expr_ += ")";
    /* as the store runs them: a database under /var is memory on the router,
     * lost at every boot, and a commit need not wait for a sync */
    if (!exec("PRAGMA journal_mode=WAL") ||
        !exec(strncmp(layout_.db, "/var/", 5) == 0 ? "PRAGMA synchronous=OFF"
                                                   : "PRAGMA synchronous=NORMAL") ||
        !exec("CREATE TABLE IF NOT EXISTS \"mesh-sync\" (\"table\" TEXT NOT NULL, \"key\" TEXT "
              "NOT NULL, \"ver\" INTEGER NOT NULL, \"node\" TEXT NOT NULL, \"dead\" INTEGER NOT "
              "NULL, \"content\" TEXT, PRIMARY KEY (\"table\", \"key\")) WITHOUT ROWID") ||
        !exec("CREATE TABLE IF NOT EXISTS \"mesh-sync-touched\" (\"table\" TEXT NOT NULL, "
              "\"key\" TEXT NOT NULL, \"at\" INTEGER NOT NULL, PRIMARY KEY (\"table\", "
              "\"key\")) WITHOUT ROWID") ||
        !exec("CREATE TABLE IF NOT EXISTS \"mesh-sync-vv\" (\"table\" TEXT NOT NULL, \"node\" "
              "TEXT NOT NULL, \"ver\" INTEGER NOT NULL, PRIMARY KEY (\"table\", \"node\")) "
              "WITHOUT ROWID") ||
        !exec("CREATE TABLE IF NOT EXISTS \"mesh-sync-peers\" (\"table\" TEXT NOT NULL, "
              "\"node\" TEXT NOT NULL, \"vv\" TEXT NOT NULL, PRIMARY KEY (\"table\", \"node\")) "
              "WITHOUT ROWID") ||
        !exec("CREATE INDEX IF NOT EXISTS \"mesh-sync by node\" ON \"mesh-sync\" (\"table\", "
              "\"node\", \"ver\")") ||
        !make_triggers())
        return false;
    /* a record of an older meshsync has no column for unknown members */
    bool has_extra = false;
    {
        // SQLite has no "ADD COLUMN IF NOT EXISTS", so the column list is asked first; adding a
        // column that exists would fail the open.
        Stmt st(prepare("SELECT 1 FROM pragma_table_info('mesh-sync') WHERE name = 'extra'"));
        if (!st)
            return false;
        has_extra = sqlite3_step(st.st) == SQLITE_ROW;
    }
    if (!has_extra && !exec("ALTER TABLE \"mesh-sync\" ADD COLUMN \"extra\" TEXT"))
        return false;
    {
        Stmt st(prepare(std::string("SELECT node, ver FROM ") + kVectorTable +
                        " WHERE \"table\" = ?1"));
        if (!st)
            return false;
        sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
        while (sqlite3_step(st.st) == SQLITE_ROW)
            vv_[text_col(st.st, 0)] = sqlite3_column_int64(st.st, 1);
    }
    // This node's own entry is kept in own_max_ instead, and vector puts it back in, so a stored
    // line under its own name must not compete with it.
    vv_.erase(node_);
    {
        Stmt st(prepare(std::string("SELECT coalesce(max(ver), 0) FROM ") + kStateTable +
                        " WHERE \"table\" = ?1 AND node = ?2"));
        if (!st)
            return false;
        sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
        sqlite3_bind_text(st.st, 2, node_.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(st.st) == SQLITE_ROW)
            own_max_ = sqlite3_column_int64(st.st, 0);
    }
    /* the clock goes on from every version this node ever held */
    hlc_ = newest();
    return true;
}

// Runs one or more statements that return no rows and take no bound values. Anything pasted into
// them must have been quoted first.
bool CopyStore::exec(const char *sql)
{
    char *err = nullptr;
    if (sqlite3_exec(conn_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        PROD_DBG_ERR(SYNC_LOG, "%s: %s", sql, err ? err : "?");
        sqlite3_free(err);
        return false;
    }
    return true;
}

// Returns null after logging when the SQL does not compile. The caller owns the statement and
// hands it to Stmt, which finalizes it.
sqlite3_stmt *CopyStore::prepare(const std::string &sql)
{
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(conn_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        PROD_DBG_ERR(SYNC_LOG, "cannot prepare %s: %s", sql.c_str(), sqlite3_errmsg(conn_));
        return nullptr;
    }
    return st;
}

bool CopyStore::begin()
{
    // IMMEDIATE takes the write lock at once. With a plain BEGIN the transaction would start as a
    // reader, and its first write could fail as busy after another writer had changed what it
    // read.
    return exec("BEGIN IMMEDIATE");
}

// A COMMIT that fails, for example because the database is busy, can leave the transaction open;
// rolling back makes sure the next begin does not run into it.
bool CopyStore::commit()
{
    if (exec("COMMIT"))
        return true;
    rollback();
    return false;
}

void CopyStore::rollback()
{
    // SQLite ends the transaction by itself after some errors, such as a full disk. Autocommit is
    // then on again, and another ROLLBACK would only report an error.
    if (!sqlite3_get_autocommit(conn_))
        exec("ROLLBACK");
}

// Gives the version for a change made here. With hlc_ at 65536000 and the clock at 1000 ms, the
// shifted clock is no higher, so the result is 65536001; at 1001 ms it is 65601536. Versions thus
// keep rising within a millisecond and when the clock is set back.
long long CopyStore::tick()
{
    /* above every version made or accepted here, and at least the clock */
    long long ms = clock_.now_ms();
    if (ms > kMsMax)
        ms = kMsMax;
    long long physical = ms << kCounterBits;
    hlc_ = physical > hlc_ ? physical : hlc_ + 1;
    return hlc_;
}

// Raises the clock to a version seen from another node, so that a later change here gets a higher
// version than what it replaces, even if this node's clock is behind.
void CopyStore::observe(long long ver)
{
    if (ver > hlc_)
        hlc_ = ver;
}

// The highest version recorded for this table from any node, removals included, or 0 when there is
// none or the query fails.
long long CopyStore::newest()
{
    Stmt st(prepare(std::string("SELECT coalesce(max(ver), 0) FROM ") + kStateTable +
                    " WHERE \"table\" = ?1"));
    if (!st)
        return 0;
    sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
    return sqlite3_step(st.st) == SQLITE_ROW ? sqlite3_column_int64(st.st, 0) : 0;
}

// Writes the record of one key, replacing an earlier one, and leaves the row itself alone. A dead
// entry is stored without content or extra. Callers keep the row in step through write_row or
// delete_row.
bool CopyStore::put_entry(const Entry &e)
{
    Stmt st(prepare(std::string("INSERT INTO ") + kStateTable +
                    " (\"table\", \"key\", ver, node, dead, content, extra) VALUES (?1, ?2, ?3, "
                    "?4, ?5, ?6, ?7) ON CONFLICT (\"table\", \"key\") DO UPDATE SET ver = "
                    "excluded.ver, node = excluded.node, dead = excluded.dead, content = "
                    "excluded.content, extra = excluded.extra"));
    if (!st)
        return false;
    sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
    sqlite3_bind_text(st.st, 2, e.key.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st.st, 3, e.ver);
    sqlite3_bind_text(st.st, 4, e.node.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(st.st, 5, e.dead ? 1 : 0);
    if (e.dead)
        sqlite3_bind_null(st.st, 6);
    else
        sqlite3_bind_text(st.st, 6, e.content.c_str(), -1, SQLITE_STATIC);
    if (e.dead || e.extra.empty())
        sqlite3_bind_null(st.st, 7);
    else
        sqlite3_bind_text(st.st, 7, e.extra.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(st.st) != SQLITE_DONE) {
        PROD_DBG_ERR(SYNC_LOG, "cannot record key %s: %s", e.key.c_str(), sqlite3_errmsg(conn_));
        return false;
    }
    // vector announces own_max_ as this node's version, and missing does not send entries above
    // it, so it has to follow each own entry recorded.
    if (e.node == node_ && e.ver > own_max_)
        own_max_ = e.ver;
    return true;
}

// Inserts or updates the row from a content object. SQLite unpacks the JSON itself, so the values
// keep their types and need no binding of their own. The write fires the triggers and notes the
// key like anyone else's; callers that don't want it seen as a local change drop the note
// afterwards.
bool CopyStore::write_row(const std::string &content)
{
    /* a column the content does not name (a row of an older node) takes
     * its default: 0 or no text */
    std::string cols, vals, set;
    int n = 0;
    for (int i : copied_) {
        const char *name = tb_->cols[i].name;
        if (n++) {
            cols += ", ";
            vals += ", ";
        }
        cols += db_quote_ident(name);
        std::string path = json_path(name);
        // json_type gives SQL NULL only when the member is absent; for a JSON null it gives the
        // text 'null'. An absent integer therefore becomes 0, while an explicit null passes
        // through json_extract and is stored as NULL.
        vals += "CASE WHEN json_type(?1, " + path + ") IS NULL THEN " +
                (tb_->cols[i].type == DB_COL_INT ? "0" : "NULL") + " ELSE json_extract(?1, " +
                path + ") END";
        // The key is what the conflict was found on, so it is left out of the update.
        if (i != layout_.key_col) {
            if (!set.empty())
                set += ", ";
            set += db_quote_ident(name) + " = excluded." + db_quote_ident(name);
        }
    }
    // The local column gets this node's uptime, but only on insert: it is not in the update list,
    // so an existing row keeps the value it has.
    if (layout_.local_col >= 0) {
        cols += ", " + db_quote_ident(tb_->cols[layout_.local_col].name);
        vals += ", ?2";
    }
    Stmt st(prepare("INSERT INTO " + qtable_ + " (" + cols + ") VALUES (" + vals +
                    ") ON CONFLICT (" + qkey_ + ") DO UPDATE SET " + set));
    if (!st)
        return false;
    sqlite3_bind_text(st.st, 1, content.c_str(), -1, SQLITE_STATIC);
    if (layout_.local_col >= 0)
        sqlite3_bind_int(st.st, 2, get_sys_uptime());
    if (sqlite3_step(st.st) != SQLITE_DONE) {
        PROD_DBG_ERR(SYNC_LOG, "cannot write a row of %s: %s", layout_.table,
                     sqlite3_errmsg(conn_));
        return false;
    }
    return true;
}

// Removing a key that has no row counts as success. A row that was there leaves a note behind
// through the delete trigger, which callers clear if the removal was not a local change.
bool CopyStore::delete_row(const std::string &key)
{
    Stmt st(prepare("DELETE FROM " + qtable_ + " WHERE " + qkey_ + " = ?1"));
    if (!st)
        return false;
    sqlite3_bind_text(st.st, 1, key.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(st.st) != SQLITE_DONE) {
        PROD_DBG_ERR(SYNC_LOG, "cannot remove a row of %s: %s", layout_.table,
                     sqlite3_errmsg(conn_));
        return false;
    }
    return true;
}

// Drops the note of one key after the copy's own write, so that the write is not left standing as
// something a local writer did.
bool CopyStore::unnote(const std::string &key)
{
    Stmt st(prepare(std::string("DELETE FROM ") + kTouchedTable +
                    " WHERE \"table\" = ?1 AND \"key\" = ?2"));
    if (!st)
        return false;
    sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
    sqlite3_bind_text(st.st, 2, key.c_str(), -1, SQLITE_STATIC);
    return sqlite3_step(st.st) == SQLITE_DONE;
}

// Reads the row in the same text form as the record. False means that there is no row or that the
// query failed; *content is untouched then.
bool CopyStore::content_of(const std::string &key, std::string *content)
{
    Stmt st(
        prepare("SELECT " + content_expr_ + " FROM " + qtable_ + " o WHERE o." + qkey_ + " = ?1"));
    if (!st)
        return false;
    sqlite3_bind_text(st.st, 1, key.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(st.st) != SQLITE_ROW)
        return false;
    *content = text_col(st.st, 0);
    return true;
}

bool CopyStore::make_triggers()
{
    /* Every change of a row notes its key (the old and the new one) in
     * "mesh-sync-touched", with the time of the change (wall clock, ms), in
     * the writer's own transaction, so that a scan looks at those rows only.
     * A note can never fail the writer's change: a key noted already gets
     * the new time, and a key without a value (not copied) or one noted
     * already is left out of the insert, so no constraint of the note table
     * is ever met. */
    std::string t = quote_text(layout_.table);
    // julianday counts days, with 2440587.5 at the Unix epoch, so the difference times 86400000 is
    // Unix time in milliseconds. Half a day after the epoch gives 43200000.
    const std::string now = "CAST(round((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER)";
    // Builds the statements for the OLD or the NEW row. An OR IGNORE or OR REPLACE would not do
    // here, because SQLite lets the conflict policy of the writer's own statement override the one
    // inside a trigger.
    auto note = [&](const char *row) {
        std::string k = std::string(row) + "." + qkey_;
        return "UPDATE " + std::string(kTouchedTable) + " SET \"at\" = " + now +
               " WHERE \"table\" = " + t + " AND \"key\" = " + k + "; INSERT INTO " +
               kTouchedTable + " SELECT " + t + ", " + k + ", " + now + " WHERE " + k +
               " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " + kTouchedTable +
               " WHERE \"table\" = " + t + " AND \"key\" = " + k + "); ";
    };
    std::string name = std::string("mesh-sync ") + layout_.table;
    auto trigger = [&](const char *event, const std::string &when, const std::string &body) {
        return "CREATE TRIGGER IF NOT EXISTS " + db_quote_ident((name + " " + event).c_str()) +
               " AFTER " + event + " ON " + qtable_ + when + " BEGIN " + body + "END; ";
    };
    /* an update of columns that are not copied ("last check", counted every
     * minute) is no change of the row for the copy */
    std::string changed;
    // IS NOT also compares NULLs, where <> would give NULL and miss a change from or to NULL. For
    // columns a and b the condition is OLD.a IS NOT NEW.a OR OLD.b IS NOT NEW.b.
    for (int i : copied_) {
        std::string col = db_quote_ident(tb_->cols[i].name);
        changed += (changed.empty() ? " WHEN " : " OR ") + ("OLD." + col + " IS NOT NEW." + col);
    }
    // An update notes both keys because it may change the key itself: the old key then has lost
    // its row and the new one has gained one. When they are equal, the second note only renews the
    // time.
    std::string sql = trigger("INSERT", "", note("NEW")) +
                      trigger("UPDATE", changed, note("OLD") + note("NEW")) +
                      trigger("DELETE", "", note("OLD"));
    return exec(sql.c_str());
}

// Finds local changes by comparing the table with the record and gives each a new version under
// this node's name. New or changed rows come first, then keys whose rows are gone: SCAN_KEEP
// leaves these for later, SCAN_RESTORE writes the recorded row back, and otherwise they are
// recorded as removed. Entries to send go to changed, and rows put back go to applied.
bool CopyStore::scan(ScanMode mode, std::vector<Entry> *changed, Keys *applied)
{
    /* A whole scan at the start and on a rejoin; otherwise the keys whose
     * rows were touched since the last scan are all that can differ. */
    bool whole = !scanned_ || mode == SCAN_RESTORE;
    std::string touched = whole ? ""
                                : " AND o." + qkey_ + " IN (SELECT \"key\" FROM " + kTouchedTable +
                                      " WHERE \"table\" = ?1)";
    struct Found {
        std::string key, content, extra;
        bool recorded;
    };
    /* rows that are new or differ from what was last recorded; a change here
     * keeps the members this node has no column for */
    std::vector<Found> rows;
    {
        // The left join keeps rows without any record, where s."key" is NULL. A row whose record
        // is dead was added again after its removal and counts as new; the extra of a dead record
        // is not taken over.
        Stmt st(prepare("SELECT o." + qkey_ + ", " + content_expr_ +
                        ", CASE WHEN s.dead = 0 THEN s.extra END, s.\"key\" IS NOT NULL FROM " +
                        qtable_ + " o LEFT JOIN " + kStateTable +
                        " s ON s.\"table\" = ?1 AND s.\"key\" = o." + qkey_ + " WHERE o." + qkey_ +
                        " IS NOT NULL" + touched + " AND (s.\"key\" IS NULL OR" +
                        " s.dead = 1 OR s.content IS NOT " + content_expr_ + ")"));
        if (!st)
            return false;
        // All rows are read before the first put_entry, because that writes to the table being
        // read, and SQLite does not define whether a running SELECT sees such changes.
        sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
        while (sqlite3_step(st.st) == SQLITE_ROW)
            rows.push_back({text_col(st.st, 0), text_col(st.st, 1), text_col(st.st, 2),
                            sqlite3_column_int(st.st, 3) != 0});
    }
    for (const Found &f : rows) {
        Entry e{f.key, tick(), node_, false, f.content, f.extra};
        if (!put_entry(e))
            return false;
        changed->push_back(e);
    }
    if (mode == SCAN_KEEP) {
        /* a touched key without a row stays noted: its removal is recorded
         * by the next scan of an announcement */
        scanned_ = true;
        // Only notes of keys that have a row are cleared; these rows were compared above.
        return forget_touched("EXISTS (SELECT 1 FROM " + qtable_ + " o WHERE o." + qkey_ + " = " +
                              kTouchedTable + ".\"key\")");
    }

    /* keys known alive whose rows are gone. A row that came and went
     * between two looks without being recorded was never copied: only this
     * node, which decided it, ever held it. */
    std::string gone_touched = whole ? ""
                                     : " AND s.\"key\" IN (SELECT \"key\" FROM " +
                                           std::string(kTouchedTable) + " WHERE \"table\" = ?1)";
    // key is an SQL expression of the surrounding query, such as a column name, and not a value to
    // quote.
    auto no_row = [&](const char *key) {
        return " AND NOT EXISTS (SELECT 1 FROM " + qtable_ + " o WHERE o." + qkey_ + " = " + key +
               ")";
    };
    std::vector<Found> gone;
    {
        Stmt st(prepare(std::string("SELECT s.\"key\", s.content, s.extra, 1 FROM ") + kStateTable +
                        " s WHERE s.\"table\" = ?1 AND s.dead = 0" + gone_touched +
                        no_row("s.\"key\"")));
        if (!st)
            return false;
        sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
        while (sqlite3_step(st.st) == SQLITE_ROW)
            gone.push_back({text_col(st.st, 0), text_col(st.st, 1), text_col(st.st, 2),
                            sqlite3_column_int(st.st, 3) != 0});
    }
    for (const Found &f : gone) {
        if (mode == SCAN_RESTORE) {
            /* a reset took it; what was never recorded has nothing to put back */
            if (!f.recorded)
                continue;
            // The row returns with its recorded content and version, so no entry is made and
            // nothing goes into changed: for the other nodes the key never went away. The note
            // that this write leaves is cleared at the end of the scan.
            if (!write_row(f.content))
                return false;
            applied->insert(f.key);
            continue;
        }
        // A removal is an entry like any other, with a version above the row's last one, so that
        // nodes still holding the row accept it.
        Entry e{f.key, tick(), node_, true, "", ""};
        if (!put_entry(e))
            return false;
        PROD_DBG_DBG(SYNC_LOG, "%s removed here at %s", e.key.c_str(), version_text(e.ver).c_str());
        changed->push_back(e);
    }
    scanned_ = true;
    return forget_touched("1");
}

// Records removals decided by this node, for one key (bind_key) or for the live keys that where
// selects. where may refer to ?3, which value fills. A row that differs from the record is left in
// place with its note; the next scan finds it beside a dead record and gives it a version above
// this removal.
bool CopyStore::tombstone_live(const std::string &where, bool bind_key, const std::string &key,
                               std::vector<Entry> *changed, Keys *applied, const std::string *value,
                               bool int_value)
{
    /* the record's live keys (or the one key, known or not), with whether
     * the table holds the row as recorded (a copy, or this node's own
     * recorded change: it goes) or holds it otherwise (a newer change here,
     * which the next scan records above the tombstone) */
    struct Hit {
        std::string key;
        int row; // 0: no row, 1: as recorded, 2: differs
    };
    std::vector<Hit> hits;
    {
        // The one-key form starts from SELECT 1 and joins outward, so it yields a line even for a
        // key that neither the table nor the record knows; that key gets a removal entry too.
        // Without a record s.dead = 0 is NULL, so an existing row counts as 2.
        std::string sql =
            bind_key
                ? "SELECT ?2, CASE WHEN o." + qkey_ + " IS NULL THEN 0 WHEN s.dead = 0 AND " +
                      "s.content IS " + content_expr_ + " THEN 1 ELSE 2 END FROM (SELECT 1) " +
                      "LEFT JOIN " + kStateTable +
                      " s ON s.\"table\" = ?1 AND s.\"key\" = ?2 LEFT JOIN " + qtable_ +
                      " o ON o." + qkey_ + " = ?2"
                : "SELECT s.\"key\", CASE WHEN o." + qkey_ + " IS NULL THEN 0 WHEN s.content " +
                      "IS " + content_expr_ + " THEN 1 ELSE 2 END FROM " + kStateTable +
                      " s LEFT JOIN " + qtable_ + " o ON o." + qkey_ +
                      " = s.\"key\" WHERE s.\"table\" = ?1 AND s.dead = 0" + where;
        Stmt st(prepare(sql));
        if (!st)
            return false;
        sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
        if (bind_key)
            sqlite3_bind_text(st.st, 2, key.c_str(), -1, SQLITE_STATIC);
        // json_extract gives an integer for a number, and SQLite does not treat the integer 5 and
        // the text '5' as equal here, so the value has to be bound with the column's type.
        if (value && int_value)
            sqlite3_bind_int64(st.st, 3, strtoll(value->c_str(), nullptr, 10));
        else if (value)
            sqlite3_bind_text(st.st, 3, value->c_str(), -1, SQLITE_STATIC);
        while (sqlite3_step(st.st) == SQLITE_ROW)
            hits.push_back({text_col(st.st, 0), sqlite3_column_int(st.st, 1)});
    }
    for (const Hit &h : hits) {
        if (h.row == 1) {
            if (!delete_row(h.key) || !unnote(h.key))
                return false;
            applied->insert(h.key);
        }
        Entry e{h.key, tick(), node_, true, "", ""};
        if (!put_entry(e))
            return false;
        PROD_DBG_DBG(SYNC_LOG, "%s removed by this node's admitd at %s (row %d)", e.key.c_str(),
                     version_text(e.ver).c_str(), h.row);
        changed->push_back(e);
    }
    return true;
}

// Removes the given keys. An empty key or one too wide for the key column is skipped without an
// error; a length of 18 leaves room for 17 bytes and the closing zero.
bool CopyStore::remove(const std::vector<std::string> &keys, std::vector<Entry> *changed,
                       Keys *applied)
{
    const db_col_t &key_col = tb_->cols[layout_.key_col];
    for (const std::string &k : keys) {
        if (k.empty() || (key_col.length > 0 && k.size() >= (size_t)key_col.length))
            continue;
        if (!tombstone_live("", true, k, changed, applied))
            return false;
    }
    return true;
}

// Removes the live keys whose column has the given value. The test runs on the recorded content,
// not on the row. An unknown column, the local column, the key column and a text that is not
// wholly a number for an integer column give false.
bool CopyStore::remove_where(const std::string &column, const std::string &value,
                             std::vector<Entry> *changed, Keys *applied)
{
    for (int i : copied_) {
        const db_col_t &c = tb_->cols[i];
        if (column != c.name || i == layout_.key_col)
            continue;
        bool is_int = c.type == DB_COL_INT;
        if (is_int) {
            char *end = nullptr;
            strtoll(value.c_str(), &end, 10);
            if (value.empty() || *end)
                return false;
        }
        return tombstone_live(" AND json_extract(s.content, " + json_path(c.name) + ") = ?3", false,
                              "", changed, applied, &value, is_int);
    }
    return false;
}

// With no condition, every live key of the record gets a removal. Rows with changes not yet
// scanned stay, as in the other removals.
bool CopyStore::reset(std::vector<Entry> *changed, Keys *applied)
{
    return tombstone_live("", false, "", changed, applied);
}

// which is an SQL condition on the note table, pasted in as it is; "1" clears all notes of this
// table. Notes of other tables in the same database stay, since they share the note table.
bool CopyStore::forget_touched(const std::string &which)
{
    Stmt st(prepare(std::string("DELETE FROM ") + kTouchedTable + " WHERE \"table\" = ?1 AND (" +
                    which + ")"));
    if (!st)
        return false;
    sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
    if (sqlite3_step(st.st) != SQLITE_DONE) {
        PROD_DBG_ERR(SYNC_LOG, "cannot forget the touched keys: %s", sqlite3_errmsg(conn_));
        return false;
    }
    return true;
}

// Applies entries of other nodes. Each one is checked by split, then against the clock, then
// against the recorded version, and only a winner reaches the row and the record. A refused entry
// does not stop the others: its node goes into refused. False means a database error, after which
// the transaction should be rolled back.
bool CopyStore::merge(const std::vector<Entry> &in, Keys *applied, std::set<std::string> *refused)
{
    Stmt find(prepare(std::string("SELECT ver, node FROM ") + kStateTable +
                      " WHERE \"table\" = ?1 AND \"key\" = ?2"));
    if (!find)
        return false;
    long long now = clock_.now_ms();
    for (const Entry &e : in) {
        std::string why, known, extra;
        if (!split(e, &known, &extra, &why)) {
            PROD_DBG_ERR(SYNC_LOG, "change of key %.32s from %.64s refused: %s", e.key.c_str(),
                         e.node.c_str(), why.c_str());
            refused->insert(e.node);
            continue;
        }
        // An accepted version pulls this node's clock up through observe, so one far in the future
        // would drag all later versions here along with it. With ahead_ms_ at 60000, a version 61
        // seconds ahead is refused.
        if (ms_of(e.ver) > now + ahead_ms_) {
            /* one line per node every 10 s: a node whose clock ran ahead
             * offers its changes again and again */
            AheadLog &l = ahead_log_[e.node];
            l.unreported++;
            long long mono = mono_ms();
            if (l.last == 0 || mono - l.last >= 10000) {
                PROD_DBG_ERR(SYNC_LOG,
                             "change of key %.32s from %.64s refused: its version is %lld s ahead "
                             "of this node's clock (at most %lld s); %lu refused since the last "
                             "report",
                             e.key.c_str(), e.node.c_str(), (ms_of(e.ver) - now) / 1000,
                             ahead_ms_ / 1000, l.unreported);
                l.last = mono;
                l.unreported = 0;
            }
            refused->insert(e.node);
            continue;
        }
        // Done before the comparison, so that a version that loses still raises the clock.
        observe(e.ver);
        // A statement that has been stepped must be reset before it takes new bindings.
        sqlite3_reset(find.st);
        sqlite3_bind_text(find.st, 1, layout_.table, -1, SQLITE_STATIC);
        sqlite3_bind_text(find.st, 2, e.key.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(find.st) == SQLITE_ROW) {
            long long ver = sqlite3_column_int64(find.st, 0);
            std::string node = text_col(find.st, 1);
            // The higher version wins, and with equal versions the greater node name, so nodes
            // that receive the same entries in different orders end with the same one. At equal
            // versions "b" replaces "a" but not the reverse, and an entry received twice is
            // dropped.
            if (e.ver < ver || (e.ver == ver && e.node <= node))
                continue; /* what this node holds is as new or newer */
        }
        /* the copy's own writes below are no changes of this node's */
        if (e.dead) {
            if (!delete_row(e.key) || !unnote(e.key))
                return false;
            if (sqlite3_changes(conn_) > 0) {
                applied->insert(e.key);
                PROD_DBG_DBG(SYNC_LOG, "%s removed by %s at %s", e.key.c_str(), e.node.c_str(),
                             version_text(e.ver).c_str());
            }
            // Recorded even when there was no row to delete, so that an older live entry arriving
            // later loses against the removal.
            if (!put_entry(e))
                return false;
            continue;
        }
        Entry kept = e;
        kept.extra = extra;
        std::string before;
        bool existed = content_of(e.key, &before);
        // The content is read back after the write and recorded in that form, not as it was
        // received. A peer may order members differently or leave columns out, and the next scan
        // would take such a difference for a local change.
        if (!write_row(known) || !unnote(e.key) || !content_of(e.key, &kept.content) ||
            !put_entry(kept))
            return false;
        // A row that changed only in its info column is stored and recorded but not reported as
        // applied.
        if (!existed || !same_but_info(before, kept.content))
            applied->insert(e.key);
    }
    return true;
}

bool CopyStore::save_vector(const std::string &node, long long ver)
{
    Stmt st(prepare(std::string("INSERT INTO ") + kVectorTable +
                    " (\"table\", node, ver) VALUES (?1, ?2, ?3) ON CONFLICT (\"table\", node) "
                    "DO UPDATE SET ver = excluded.ver"));
    if (!st)
        return false;
    sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
    sqlite3_bind_text(st.st, 2, node.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st.st, 3, ver);
    return sqlite3_step(st.st) == SQLITE_DONE;
}

// Notes that this node now holds the changes of node up to upto, after a batch that began above
// since. The node's own name is ignored, as own_max_ covers it.
bool CopyStore::advance(const std::string &node, long long since, long long upto)
{
    if (node == node_)
        return true;
    long long &have = vv_[node];
    // With 10 held, a batch from 20 to 30 would leave 11 to 20 unseen, so the value stays at 10
    // and those changes can still be asked for. A batch from 5 to 30 moves it to 30. An unknown
    // node starts at 0.
    if (have < since || upto <= have)
        return true;
    // Stored first, so that a failed write leaves the value in memory unchanged.
    if (!save_vector(node, upto))
        return false;
    have = upto;
    return true;
}

Vector CopyStore::vector() const
{
    Vector v = vv_;
    v[node_] = own_max_;
    return v;
}

// Collects what a peer lacks from the given origin nodes, oldest version first and at most limit
// entries in all. For each node looked at, upto says how far the peer may advance once it has
// these entries. Nodes not reached before the limit, or with nothing newer, get no upto.
bool CopyStore::missing(const Vector &peer, const std::set<std::string> &nodes, size_t limit,
                        std::vector<Entry> *out, Vector *upto)
{
    Vector mine = vector();
    Stmt st(prepare(std::string("SELECT \"key\", ver, node, dead, content, extra FROM ") +
                    kStateTable +
                    " WHERE \"table\" = ?1 AND node = ?2 AND ver > ?3 AND ver <= ?4 ORDER BY ver "
                    "LIMIT ?5"));
    if (!st)
        return false;
    for (const std::string &n : nodes) {
        if (out->size() >= limit)
            break;
        auto have = mine.find(n);
        if (have == mine.end())
            continue;
        auto p = peer.find(n);
        long long from = p == peer.end() ? 0 : p->second;
        if (have->second <= from)
            continue;
        sqlite3_reset(st.st);
        sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
        sqlite3_bind_text(st.st, 2, n.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(st.st, 3, from);
        sqlite3_bind_int64(st.st, 4, have->second);
        size_t room = limit - out->size();
        // One row more than there is room for shows whether anything is left. With a limit of 100
        // and 40 entries collected, 61 rows are asked for; if the 61st comes, the batch is cut and
        // upto ends at the version of the 60th.
        sqlite3_bind_int64(st.st, 5, (long long)room + 1);
        size_t got = 0;
        long long last = from;
        bool cut = false;
        while (sqlite3_step(st.st) == SQLITE_ROW) {
            if (got == room) {
                cut = true;
                break;
            }
            Entry e{text_col(st.st, 0), sqlite3_column_int64(st.st, 1),
                    text_col(st.st, 2), sqlite3_column_int(st.st, 3) != 0,
                    text_col(st.st, 4), text_col(st.st, 5)};
            last = e.ver;
            out->push_back(std::move(e));
            got++;
        }
        (*upto)[n] = cut ? last : have->second;
    }
    return true;
}

// Deletes removals that all the given peers have seen. With peers at 50 and 70 for a node, its
// removals up to 50 go. A peer that does not know the node counts as 0, which keeps them all; an
// empty list of peers sets no bound, so all removals go.
bool CopyStore::purge(const std::vector<Vector> &peers)
{
    /* a removal every known node has seen can go: none of them can bring
     * the row back. Per node of the removals, the lowest of the peers'
     * versions of it bounds what goes. */
    std::vector<std::pair<std::string, long long>> below;
    {
        Stmt st(prepare(std::string("SELECT DISTINCT node FROM ") + kStateTable +
                        " WHERE \"table\" = ?1 AND dead = 1"));
        if (!st)
            return false;
        sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
        while (sqlite3_step(st.st) == SQLITE_ROW) {
            std::string n = text_col(st.st, 0);
            long long seen = LLONG_MAX;
            for (const Vector &p : peers) {
                auto it = p.find(n);
                long long v = it == p.end() ? 0 : it->second;
                if (v < seen)
                    seen = v;
            }
            below.emplace_back(n, seen);
        }
    }
    Stmt del(prepare(std::string("DELETE FROM ") + kStateTable +
                     " WHERE \"table\" = ?1 AND dead = 1 AND node = ?2 AND ver <= ?3"));
    if (!del)
        return false;
    for (auto &[n, seen] : below) {
        sqlite3_reset(del.st);
        sqlite3_bind_text(del.st, 1, layout_.table, -1, SQLITE_STATIC);
        sqlite3_bind_text(del.st, 2, n.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(del.st, 3, seen);
        if (sqlite3_step(del.st) != SQLITE_DONE) {
            PROD_DBG_ERR(SYNC_LOG, "cannot forget old removals: %s", sqlite3_errmsg(conn_));
            return false;
        }
    }
    return true;
}

// Puts back what changed without a note, for example through a writer for which the triggers did
// not fire. Noted keys are left to scan. A row with no record at all counts as a difference and is
// deleted, so a scan must have recorded the table before this runs.
bool CopyStore::check(Keys *applied)
{
    /* keys not noted since the last scan where the table and the record
     * differ: a row the record does not have as live, a live key without
     * its row, or other content */
    std::string not_noted = " AND NOT EXISTS (SELECT 1 FROM " + std::string(kTouchedTable) +
                            " t WHERE t.\"table\" = ?1 AND t.\"key\" = ";
    struct Diff {
        std::string key, content;
        bool live; // the record has it live: put the row back as recorded
    };
    std::vector<Diff> diffs;
    {
        // The first half starts from the rows and finds unrecorded, removed or differing ones; the
        // second starts from the live records and finds those without a row. coalesce turns the
        // NULL of a missing record into 0, so that row is deleted, not written.
        Stmt st(prepare(
            "SELECT o." + qkey_ + ", s.content, coalesce(s.dead = 0, 0) FROM " + qtable_ +
            " o LEFT JOIN " + kStateTable + " s ON s.\"table\" = ?1 AND s.\"key\" = o." + qkey_ +
            " WHERE o." + qkey_ + " IS NOT NULL AND (s.\"key\" IS NULL OR s.dead = 1 OR " +
            "s.content IS NOT " + content_expr_ + ")" + not_noted + "o." + qkey_ +
            ") UNION ALL SELECT s.\"key\", s.content, 1 FROM " + kStateTable +
            " s WHERE s.\"table\" = ?1 AND s.dead = 0 AND NOT EXISTS (SELECT 1 FROM " + qtable_ +
            " o WHERE o." + qkey_ + " = s.\"key\")" + not_noted + "s.\"key\")"));
        if (!st)
            return false;
        sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
        while (sqlite3_step(st.st) == SQLITE_ROW)
            diffs.push_back(
                {text_col(st.st, 0), text_col(st.st, 1), sqlite3_column_int(st.st, 2) != 0});
    }
    if (diffs.empty())
        return true;
    PROD_DBG_ERR(SYNC_LOG,
                 "the table differs from the record at %zu key(s) (first %.32s) without a change "
                 "noted: put back as recorded",
                 diffs.size(), diffs[0].key.c_str());
    Stmt unnote(prepare(std::string("DELETE FROM ") + kTouchedTable +
                        " WHERE \"table\" = ?1 AND \"key\" = ?2"));
    if (!unnote)
        return false;
    for (const Diff &d : diffs) {
        if (d.live ? !write_row(d.content) : !delete_row(d.key))
            return false;
        applied->insert(d.key);
        /* the write noted its key; the row is as recorded */
        sqlite3_reset(unnote.st);
        sqlite3_bind_text(unnote.st, 1, layout_.table, -1, SQLITE_STATIC);
        sqlite3_bind_text(unnote.st, 2, d.key.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(unnote.st) != SQLITE_DONE)
            return false;
    }
    return true;
}

// Stores a peer's versions as the text the caller gives, replacing the earlier one; the text is
// not looked into here.
bool CopyStore::save_peer(const std::string &node, const std::string &vector)
{
    Stmt st(prepare("INSERT INTO \"mesh-sync-peers\" (\"table\", node, vv) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT (\"table\", node) DO UPDATE SET vv = excluded.vv"));
    if (!st)
        return false;
    sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
    sqlite3_bind_text(st.st, 2, node.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st.st, 3, vector.c_str(), -1, SQLITE_STATIC);
    return sqlite3_step(st.st) == SQLITE_DONE;
}

bool CopyStore::drop_peer(const std::string &node)
{
    Stmt st(prepare("DELETE FROM \"mesh-sync-peers\" WHERE \"table\" = ?1 AND node = ?2"));
    if (!st)
        return false;
    sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
    sqlite3_bind_text(st.st, 2, node.c_str(), -1, SQLITE_STATIC);
    return sqlite3_step(st.st) == SQLITE_DONE;
}

// Adds to *out without clearing it; a node that is already in the map gets the stored text.
bool CopyStore::peers(std::map<std::string, std::string> *out)
{
    Stmt st(prepare("SELECT node, vv FROM \"mesh-sync-peers\" WHERE \"table\" = ?1"));
    if (!st)
        return false;
    sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
    while (sqlite3_step(st.st) == SQLITE_ROW)
        (*out)[text_col(st.st, 0)] = text_col(st.st, 1);
    return true;
}

// Empties the table and drops its record, versions and notes, without making removals, so the
// other nodes' rows are not affected. hlc_ stays as it is, so versions made afterwards still rise
// above the old ones.
bool CopyStore::forget_all(Keys *applied)
{
    {
        // The keys are gathered before the delete, since nothing would be left to report after it.
        Stmt st(
            prepare("SELECT " + qkey_ + " FROM " + qtable_ + " WHERE " + qkey_ + " IS NOT NULL"));
        if (!st)
            return false;
        while (sqlite3_step(st.st) == SQLITE_ROW)
            applied->insert(text_col(st.st, 0));
    }
    std::string t = quote_text(layout_.table);
    // The notes go last: deleting the rows fires the delete trigger, which notes each key again.
    std::string sql = "DELETE FROM " + qtable_ + "; DELETE FROM " + kStateTable +
                      " WHERE \"table\" = " + t + "; DELETE FROM " + kVectorTable +
                      " WHERE \"table\" = " + t + "; DELETE FROM " + kTouchedTable +
                      " WHERE \"table\" = " + t + ";";
    if (!exec(sql.c_str()))
        return false;
    vv_.clear();
    own_max_ = 0;
    return true;
}

// Tells whether two contents are equal apart from the info column. With t as that column,
// {"a":1,"t":5} and {"a":1,"t":9} are the same. Without an info column, different text is enough
// to differ, and content that does not parse counts as different.
bool CopyStore::same_but_info(const std::string &a, const std::string &b) const
{
    if (a == b)
        return true;
    if (layout_.info_col < 0)
        return false;
    cJSON *x = cJSON_Parse(a.c_str());
    cJSON *y = cJSON_Parse(b.c_str());
    const char *info = tb_->cols[layout_.info_col].name;
    cJSON_DeleteItemFromObjectCaseSensitive(x, info);
    cJSON_DeleteItemFromObjectCaseSensitive(y, info);
    bool same = x && y && cJSON_Compare(x, y, 1);
    cJSON_Delete(x);
    cJSON_Delete(y);
    return same;
}

// Counts all rows of the table, with or without a record; -1 means that the query failed, so it
// cannot be mistaken for an empty table.
long CopyStore::rows()
{
    Stmt st(prepare("SELECT count(*) FROM " + qtable_));
    if (!st || sqlite3_step(st.st) != SQLITE_ROW)
        return -1;
    return (long)sqlite3_column_int64(st.st, 0);
}

bool CopyStore::split(const Entry &e, std::string *known, std::string *extra,
                      std::string *why) const
{
    /* Checks an entry from another node against the table: a key of the key
     * column's width, a content object whose key column equals the key,
     * known columns with values of their type and width. Members this node
     * has no column for are kept apart (a newer node's columns), within a
     * bound. */
    const db_col_t &key_col = tb_->cols[layout_.key_col];
    if (e.key.empty() || (key_col.length > 0 && e.key.size() >= (size_t)key_col.length)) {
        *why = "bad key";
        return false;
    }
    if (e.node.empty() || e.node.size() > 64 || e.ver <= 0) {
        *why = "bad version";
        return false;
    }
    // A removal carries no content to check, so known and extra are left as they were.
    if (e.dead)
        return true;
    cJSON *doc = cJSON_Parse(e.content.c_str());
    if (!cJSON_IsObject(doc)) {
        cJSON_Delete(doc);
        *why = "content is not an object";
        return false;
    }
    cJSON *rest = cJSON_CreateObject();
    bool ok = true;
    cJSON *item = doc->child;
    while (item) {
        // Taken before the item is moved or freed, as both end its link to the next one.
        cJSON *next = item->next;
        int col = -1;
        for (int i : copied_) {
            if (item->string && strcmp(item->string, tb_->cols[i].name) == 0)
                col = i;
        }
        if (col < 0) {
            /* a column of a newer node: not ours, kept with the entry */
            if (item->string && cJSON_IsNull(item) == 0) {
                // Moved, not copied: what stays in doc is exactly the part that this node has
                // columns for.
                cJSON_DetachItemViaPointer(doc, item);
                cJSON_AddItemToObject(rest, item->string, item);
            } else {
                cJSON_DeleteItemFromObjectCaseSensitive(doc, item->string ? item->string : "");
            }
            item = next;
            continue;
        }
        const db_col_t &c = tb_->cols[col];
        bool fits;
        // A null is allowed in any copied column but the key. Text must be shorter than the
        // column's length, which counts the closing zero, so 32 takes up to 31 bytes; a length of
        // 0 sets no bound.
        if (cJSON_IsNull(item))
            fits = col != layout_.key_col;
        else if (c.type == DB_COL_STR)
            fits = cJSON_IsString(item) &&
                   (c.length == 0 || strlen(item->valuestring) < (size_t)c.length);
        else
            fits = cJSON_IsNumber(item);
        if (fits && col == layout_.key_col)
            fits = e.key == item->valuestring;
        if (!fits) {
            *why = std::string("bad value of ") + c.name;
            ok = false;
            break;
        }
        item = next;
    }
    // The loop sees only members that are present, so a missing key has to be caught here;
    // write_row would otherwise store the row with a default in place of its key. Other missing
    // columns are allowed and take their defaults there.
    if (ok && !cJSON_GetObjectItemCaseSensitive(doc, key_col.name)) {
        *why = "no key column";
        ok = false;
    }
    if (ok) {
        char *k = cJSON_PrintUnformatted(doc);
        *known = k ? k : "";
        cJSON_free(k);
        extra->clear();
        if (rest->child) {
            char *x = cJSON_PrintUnformatted(rest);
            *extra = x ? x : "";
            cJSON_free(x);
            // The whole entry is refused, not shortened: a cut JSON text would no longer parse
            // when the entry is passed on.
            if (extra->size() > kExtraMax) {
                *why = "too much content";
                ok = false;
            }
        }
    }
    cJSON_Delete(rest);
    cJSON_Delete(doc);
    return ok;
}

} // namespace meshsync
