/* The switch of an SQLite file to the WAL journal, shared by the table store
 * and the configuration store. Include after <sqlite3.h>. */
#ifndef PLATFORM_SQLITE_WAL_H
#define PLATFORM_SQLITE_WAL_H

#include <sqlite3.h>
#include <unistd.h>

#include <string>

/* Puts the connection's file in WAL mode (kept in the file, so usually found
 * so already); true when it is. The switch needs the file to itself for a
 * moment, and SQLite answers BUSY at once, without its busy handler, when
 * another process holds a write lock on a file not yet in WAL mode or opens
 * the new file at the same time: the switch is tried again every 10 ms for
 * up to timeout_ms. Otherwise false with the reason in *why (the mode found,
 * or SQLite's error text). */
inline bool sqlite_use_wal(sqlite3 *db, int timeout_ms, std::string *why)
{
    for (int waited = 0;; waited += 10) {
        sqlite3_stmt *st = nullptr;
        int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &st, nullptr);
        std::string mode;
        if (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW)
            mode = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        if (mode == "wal")
            return true;
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || waited >= timeout_ms) {
            if (why)
                *why = rc == SQLITE_ROW ? mode : sqlite3_errmsg(db);
            return false;
        }
        usleep(10 * 1000);
    }
}

#endif
