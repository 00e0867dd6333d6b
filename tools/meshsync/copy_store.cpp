#include "copy_store.h"

#include "prod_common_debug.h"
#include "sys.h"

#include <cjson/cJSON.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define SYNC_LOG "meshsync"

namespace meshsync
{

namespace
{

const char kStateTable[] = "\"mesh-sync\"";
const char kTouchedTable[] = "\"mesh-sync-touched\"";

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
    std::string p = "$.\"";
    for (const char *c = name; *c; c++) {
        if (*c == '"' || *c == '\\')
            p += '\\';
        p += *c;
    }
    return quote_text((p + "\"").c_str());
}

long long wall_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

std::string text_col(sqlite3_stmt *st, int i)
{
    const unsigned char *t = sqlite3_column_text(st, i);
    return t ? reinterpret_cast<const char *>(t) : "";
}

/* Finalizes on every path. */
struct Stmt {
    sqlite3_stmt *st;
    explicit Stmt(sqlite3_stmt *s) : st(s) {}
    ~Stmt() { sqlite3_finalize(st); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    explicit operator bool() const { return st != nullptr; }
};

} // namespace

CopyStore::CopyStore(const TableLayout &layout, std::string node, long long tombstone_ms)
    : layout_(layout), node_(std::move(node)), tombstone_ms_(tombstone_ms)
{
}

CopyStore::~CopyStore()
{
    if (conn_)
        sqlite3_close(conn_);
}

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
    if (sqlite3_open_v2(path, &conn_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        PROD_DBG_ERR(SYNC_LOG, "cannot open %s: %s", path, sqlite3_errmsg(conn_));
        return false;
    }
    sqlite3_busy_timeout(conn_, 10000);
    qtable_ = db_quote_ident(layout_.table);
    qkey_ = db_quote_ident(tb_->cols[layout_.key_col].name);
    content_expr_ = "json_object(";
    for (int i = 0; i < tb_->col_num; i++) {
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
        !make_triggers())
        return false;
    return true;
}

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
    return exec("BEGIN IMMEDIATE");
}

bool CopyStore::commit()
{
    if (exec("COMMIT"))
        return true;
    rollback();
    return false;
}

void CopyStore::rollback()
{
    if (!sqlite3_get_autocommit(conn_))
        exec("ROLLBACK");
}

long long CopyStore::stamp(long long at, long long recorded)
{
    /* A change is as new as its write (the time its note was made), not as
     * the scan that finds it: a scan may come late, after a change made
     * elsewhere later than the write, and must not put itself before that
     * one. Above what this node recorded of the key, so that a change of a
     * key this node knows always wins over what it knew. */
    long long ver = at > 0 ? at : wall_ms();
    if (ver <= recorded)
        ver = recorded + 1;
    return ver;
}

bool CopyStore::put_entry(const Entry &e)
{
    Stmt st(
        prepare(std::string("INSERT INTO ") + kStateTable +
                " (\"table\", \"key\", ver, node, dead, content) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                " ON CONFLICT (\"table\", \"key\") DO UPDATE SET ver = excluded.ver,"
                " node = excluded.node, dead = excluded.dead, content = excluded.content"));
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
    if (sqlite3_step(st.st) != SQLITE_DONE) {
        PROD_DBG_ERR(SYNC_LOG, "cannot record key %s: %s", e.key.c_str(), sqlite3_errmsg(conn_));
        return false;
    }
    return true;
}

bool CopyStore::write_row(const std::string &content)
{
    std::string cols, vals, set;
    int n = 0;
    for (int i : copied_) {
        const char *name = tb_->cols[i].name;
        if (n++) {
            cols += ", ";
            vals += ", ";
        }
        cols += db_quote_ident(name);
        vals += "json_extract(?1, " + json_path(name) + ")";
        if (i != layout_.key_col) {
            if (!set.empty())
                set += ", ";
            set += db_quote_ident(name) + " = excluded." + db_quote_ident(name);
        }
    }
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
     * the writer's own transaction, so that a scan looks at those rows only
     * and dates each change by its write. A note can never fail the
     * writer's change: a key noted already gets the new time, and a key
     * without a value (not copied) or one noted already is left out of the
     * insert, so no constraint of the note table is ever met. */
    std::string t = quote_text(layout_.table);
    const std::string now = "CAST(round((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER)";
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
     * minute) is no change of the row for the copy, and must not date it */
    std::string changed;
    for (int i : copied_) {
        std::string col = db_quote_ident(tb_->cols[i].name);
        changed += (changed.empty() ? " WHEN " : " OR ") + ("OLD." + col + " IS NOT NEW." + col);
    }
    std::string sql = trigger("INSERT", "", note("NEW")) +
                      trigger("UPDATE", changed, note("OLD") + note("NEW")) +
                      trigger("DELETE", "", note("OLD"));
    return exec(sql.c_str());
}

bool CopyStore::scan(ScanMode mode, std::vector<Entry> *changed, bool *table_changed)
{
    /* A whole scan at the start and on a rejoin; otherwise the keys whose
     * rows were touched since the last scan are all that can differ. */
    bool whole = !scanned_ || mode == SCAN_RESTORE;
    std::string touched = whole ? ""
                                : " AND o." + qkey_ + " IN (SELECT \"key\" FROM " + kTouchedTable +
                                      " WHERE \"table\" = ?1)";
    /* rows that are new or differ from what was last recorded */
    struct Found {
        std::string key, content;
        long long recorded, at; // the recorded version (0: none), the note's time (0: none)
    };
    const std::string dates =
        std::string(" LEFT JOIN ") + kTouchedTable + " t ON t.\"table\" = ?1 AND t.\"key\" = ";
    std::vector<Found> rows;
    {
        Stmt st(prepare(
            "SELECT o." + qkey_ + ", " + content_expr_ +
            ", coalesce(s.ver, 0), coalesce(t.\"at\", 0) FROM " + qtable_ + " o LEFT JOIN " +
            kStateTable + " s ON s.\"table\" = ?1 AND s.\"key\" = o." + qkey_ + dates + "o." +
            qkey_ + " WHERE o." + qkey_ + " IS NOT NULL" + touched + " AND (s.\"key\" IS NULL OR" +
            " s.dead = 1 OR s.content IS NOT " + content_expr_ + ")"));
        if (!st)
            return false;
        sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
        while (sqlite3_step(st.st) == SQLITE_ROW)
            rows.push_back({text_col(st.st, 0), text_col(st.st, 1), sqlite3_column_int64(st.st, 2),
                            sqlite3_column_int64(st.st, 3)});
    }
    for (const Found &f : rows) {
        Entry e{f.key, stamp(f.at, f.recorded), node_, false, f.content};
        if (!put_entry(e))
            return false;
        changed->push_back(e);
    }
    if (mode == SCAN_KEEP) {
        /* a touched key without a row stays noted: its removal is recorded
         * by the next scan of an announcement */
        scanned_ = true;
        return forget_touched("EXISTS (SELECT 1 FROM " + qtable_ + " o WHERE o." + qkey_ + " = " +
                              kTouchedTable + ".\"key\")");
    }

    /* keys known alive whose rows are gone, and keys noted without a row
     * that this node never recorded: a row that came and went between two
     * looks (a relayed login kicked here before the look) is removed all the
     * same, or an older copy of it from another node would bring it back */
    std::string gone_touched = whole ? ""
                                     : " AND s.\"key\" IN (SELECT \"key\" FROM " +
                                           std::string(kTouchedTable) + " WHERE \"table\" = ?1)";
    auto no_row = [&](const char *key) {
        return " AND NOT EXISTS (SELECT 1 FROM " + qtable_ + " o WHERE o." + qkey_ + " = " + key +
               ")";
    };
    std::vector<Found> gone;
    {
        Stmt st(
            prepare(std::string("SELECT s.\"key\", s.content, s.ver, coalesce(t.\"at\", 0) "
                                "FROM ") +
                    kStateTable + " s" + dates + "s.\"key\" WHERE s.\"table\" = ?1 AND s.dead = 0" +
                    gone_touched + no_row("s.\"key\"") +
                    " UNION ALL SELECT t.\"key\", NULL, 0, t.\"at\" FROM " + kTouchedTable +
                    " t WHERE t.\"table\" = ?1 AND NOT EXISTS (SELECT 1 FROM " + kStateTable +
                    " s WHERE s.\"table\" = ?1 AND s.\"key\" = t.\"key\")" + no_row("t.\"key\"")));
        if (!st)
            return false;
        sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
        while (sqlite3_step(st.st) == SQLITE_ROW)
            gone.push_back({text_col(st.st, 0), text_col(st.st, 1), sqlite3_column_int64(st.st, 2),
                            sqlite3_column_int64(st.st, 3)});
    }
    for (const Found &f : gone) {
        if (mode == SCAN_RESTORE) {
            /* a reset took it; what was never recorded has nothing to put back */
            if (f.recorded == 0)
                continue;
            if (!write_row(f.content))
                return false;
            *table_changed = true;
            continue;
        }
        Entry e{f.key, stamp(f.at, f.recorded), node_, true, ""};
        if (!put_entry(e))
            return false;
        changed->push_back(e);
    }
    scanned_ = true;
    return forget_touched("1");
}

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

bool CopyStore::merge(const std::vector<Entry> &in, bool *table_changed)
{
    Stmt find(prepare(std::string("SELECT ver, node FROM ") + kStateTable +
                      " WHERE \"table\" = ?1 AND \"key\" = ?2"));
    Stmt del(prepare("DELETE FROM " + qtable_ + " WHERE " + qkey_ + " = ?1"));
    if (!find || !del)
        return false;
    for (const Entry &e : in) {
        std::string why;
        if (!valid(e, &why)) {
            PROD_DBG_ERR(SYNC_LOG, "change of key %.32s from %.64s refused: %s", e.key.c_str(),
                         e.node.c_str(), why.c_str());
            continue;
        }
        sqlite3_reset(find.st);
        sqlite3_bind_text(find.st, 1, layout_.table, -1, SQLITE_STATIC);
        sqlite3_bind_text(find.st, 2, e.key.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(find.st) == SQLITE_ROW) {
            long long ver = sqlite3_column_int64(find.st, 0);
            std::string node = text_col(find.st, 1);
            if (e.ver < ver || (e.ver == ver && e.node <= node))
                continue; /* what this node holds is as new or newer */
        } else if (e.dead && e.ver < wall_ms() - tombstone_ms_) {
            continue; /* a removal this node forgot already, of a key it does not know */
        }
        if (e.dead) {
            sqlite3_reset(del.st);
            sqlite3_bind_text(del.st, 1, e.key.c_str(), -1, SQLITE_STATIC);
            if (sqlite3_step(del.st) != SQLITE_DONE)
                return false;
            if (sqlite3_changes(conn_) > 0)
                *table_changed = true;
            if (!put_entry(e))
                return false;
            continue;
        }
        Entry kept = e;
        std::string before;
        bool existed = content_of(e.key, &before);
        if (!write_row(e.content) || !content_of(e.key, &kept.content) || !put_entry(kept))
            return false;
        if (!existed || !same_but_info(before, kept.content))
            *table_changed = true;
    }
    return true;
}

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

void CopyStore::purge()
{
    Stmt st(prepare(std::string("DELETE FROM ") + kStateTable +
                    " WHERE \"table\" = ?1 AND dead = 1 AND ver < ?2"));
    if (!st)
        return;
    sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
    sqlite3_bind_int64(st.st, 2, wall_ms() - tombstone_ms_);
    if (sqlite3_step(st.st) != SQLITE_DONE)
        PROD_DBG_ERR(SYNC_LOG, "cannot forget old removals: %s", sqlite3_errmsg(conn_));
}

long CopyStore::rows()
{
    Stmt st(prepare("SELECT count(*) FROM " + qtable_));
    if (!st || sqlite3_step(st.st) != SQLITE_ROW)
        return -1;
    return (long)sqlite3_column_int64(st.st, 0);
}

bool CopyStore::all(std::vector<Entry> *out)
{
    Stmt st(prepare(std::string("SELECT \"key\", ver, node, dead, content FROM ") + kStateTable +
                    " WHERE \"table\" = ?1 ORDER BY \"key\""));
    if (!st)
        return false;
    sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
    while (sqlite3_step(st.st) == SQLITE_ROW) {
        out->push_back(Entry{text_col(st.st, 0), sqlite3_column_int64(st.st, 1), text_col(st.st, 2),
                             sqlite3_column_int(st.st, 3) != 0, text_col(st.st, 4)});
    }
    return true;
}

std::string CopyStore::digest(long *keys)
{
    Stmt st(prepare(std::string("SELECT \"key\", ver, node, dead FROM ") + kStateTable +
                    " WHERE \"table\" = ?1 ORDER BY \"key\""));
    *keys = 0;
    if (!st)
        return "";
    sqlite3_bind_text(st.st, 1, layout_.table, -1, SQLITE_STATIC);
    uint64_t h = 1469598103934665603ull; /* FNV-1a */
    auto mix = [&h](const void *p, size_t n) {
        for (size_t i = 0; i < n; i++) {
            h ^= static_cast<const unsigned char *>(p)[i];
            h *= 1099511628211ull;
        }
    };
    while (sqlite3_step(st.st) == SQLITE_ROW) {
        char line[256];
        int n = snprintf(line, sizeof(line), "%s|%lld|%s|%d\n", text_col(st.st, 0).c_str(),
                         (long long)sqlite3_column_int64(st.st, 1), text_col(st.st, 2).c_str(),
                         sqlite3_column_int(st.st, 3));
        mix(line, n > 0 && (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1);
        (*keys)++;
    }
    char hex[17];
    snprintf(hex, sizeof(hex), "%016llx", (unsigned long long)h);
    return hex;
}

bool CopyStore::valid(const Entry &e, std::string *why) const
{
    const db_col_t &key_col = tb_->cols[layout_.key_col];
    if (e.key.empty() || (key_col.length > 0 && e.key.size() >= (size_t)key_col.length)) {
        *why = "bad key";
        return false;
    }
    if (e.node.empty() || e.node.size() > 64 || e.ver <= 0) {
        *why = "bad version";
        return false;
    }
    if (e.dead)
        return true;
    cJSON *doc = cJSON_Parse(e.content.c_str());
    if (!cJSON_IsObject(doc)) {
        cJSON_Delete(doc);
        *why = "content is not an object";
        return false;
    }
    bool ok = true;
    cJSON *item;
    cJSON_ArrayForEach(item, doc)
    {
        int col = -1;
        for (int i : copied_) {
            if (item->string && strcmp(item->string, tb_->cols[i].name) == 0)
                col = i;
        }
        if (col < 0) {
            *why = std::string("unknown column ") + (item->string ? item->string : "?");
            ok = false;
            break;
        }
        const db_col_t &c = tb_->cols[col];
        bool fits;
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
    }
    if (ok && !cJSON_GetObjectItemCaseSensitive(doc, key_col.name)) {
        *why = "no key column";
        ok = false;
    }
    cJSON_Delete(doc);
    return ok;
}

} // namespace meshsync
