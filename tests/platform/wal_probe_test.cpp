// The change probe of the stores, on a real database in a scratch root,
// with commits from another process (the sqlite3 command).
#include "harness.h"
#include "wal_probe.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace
{

using harness::shq;

// A connection of this process, as the stores hold theirs, and its probe.
struct Db {
    std::string path;
    sqlite3 *conn = nullptr;
    std::unique_ptr<WalProbe> probe;

    Db(const std::string &p, bool wal) : path(p)
    {
        EXPECT_EQ(sqlite3_open(p.c_str(), &conn), SQLITE_OK);
        sqlite3_busy_timeout(conn, 10000);
        exec(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
        exec("CREATE TABLE IF NOT EXISTS t(x)");
        probe = std::make_unique<WalProbe>(
            p,
            [this] {
                long long version = -1;
                sqlite3_stmt *st = nullptr;
                if (sqlite3_prepare_v2(conn, "PRAGMA data_version", -1, &st, nullptr) ==
                        SQLITE_OK &&
                    sqlite3_step(st) == SQLITE_ROW)
                    version = sqlite3_column_int64(st, 0);
                sqlite3_finalize(st);
                return std::make_pair(version, (long long)sqlite3_total_changes64(conn));
            },
            wal);
    }
    ~Db()
    {
        probe.reset(); // before the connection, as the probe's contract asks
        sqlite3_close(conn);
    }
    void exec(const char *sql) { EXPECT_EQ(sqlite3_exec(conn, sql, nullptr, nullptr, nullptr), 0); }
    // a statement run by another process
    void other(const std::string &sql)
    {
        ASSERT_EQ(harness::sh("sqlite3 " + shq(path) + " " + shq(sql) + " >/dev/null"), 0) << sql;
    }
};

// Every commit of the other process moves the count before this process
// reads again, through the mapping, the WAL's restart after a checkpoint
// included; with no commit it stays.
TEST(WalProbe, ACommitOfAnotherProcessIsSeenAtTheNextCount)
{
    harness::TempRoot root;
    Db db(root.file("/probe.db"), true);
    unsigned long long seen = db.probe->count();
    EXPECT_TRUE(db.probe->mapped());
    EXPECT_EQ(db.probe->count(), seen);
    const char *commits[] = {
        "INSERT INTO t VALUES(1)",
        "UPDATE t SET x = 2",
        "PRAGMA wal_checkpoint(TRUNCATE); INSERT INTO t VALUES(3)",
        "DELETE FROM t WHERE x = 3",
        "BEGIN; INSERT INTO t VALUES(4); INSERT INTO t VALUES(5); COMMIT",
    };
    for (const char *sql : commits) {
        db.other(sql);
        unsigned long long now = db.probe->count();
        EXPECT_NE(now, seen) << sql;
        EXPECT_EQ(db.probe->count(), now) << sql;
        seen = now;
    }
    db.exec("INSERT INTO t VALUES(6)"); // this process's own commit too
    EXPECT_NE(db.probe->count(), seen);
}

// The index removed under the open connection: SQLite goes on with the
// pages it holds, and so does the probe (no fault); the connection's own
// commits are still seen. The next connection makes a new index, and its
// probe maps that one.
TEST(WalProbe, AnIndexRemovedUnderTheConnectionIsNoFault)
{
    harness::TempRoot root;
    std::string path = root.file("/probe.db");
    {
        Db db(path, true);
        unsigned long long seen = db.probe->count();
        ASSERT_TRUE(db.probe->mapped());
        ASSERT_EQ(unlink((path + "-shm").c_str()), 0);
        EXPECT_EQ(db.probe->count(), seen);
        db.exec("INSERT INTO t VALUES(1)");
        EXPECT_NE(db.probe->count(), seen);
    }
    Db again(path, true);
    unsigned long long seen = again.probe->count();
    EXPECT_TRUE(again.probe->mapped());
    again.other("INSERT INTO t VALUES(2)");
    EXPECT_NE(again.probe->count(), seen);
}

// Without a WAL index (a database in rollback mode), nothing is mapped and
// the database's own data version tells.
TEST(WalProbe, WithoutAnIndexTheDatabaseTells)
{
    harness::TempRoot root;
    Db db(root.file("/plain.db"), false);
    unsigned long long seen = db.probe->count();
    EXPECT_FALSE(db.probe->mapped());
    db.other("INSERT INTO t VALUES(1)");
    EXPECT_NE(db.probe->count(), seen);
}

} // namespace
