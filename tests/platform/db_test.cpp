// The table store's contract, on real SQLite files in a scratch root.
#include "db.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Points at the scratch root on main's stack, set before the tests run. Tests use it to turn a
// store path such as "/var/test.db" into the real file that an outside sqlite3 process can open.
harness::TempRoot *g_root;

// These indexes serve both the column list and the values array of a row, so their order must
// match kCols. COL_NUM, one past the last, doubles as an invalid column in the read-error test.
enum { COL_NAME, COL_KIND, COL_SCORE, COL_NOTE, COL_NUM };

// The fourth field marks a unique column and the fifth is a text width that counts the terminator.
// "a note" has a space on purpose: raw SQL conditions must quote it.
const db_col_t kCols[] = {
    {COL_NAME, "name", DB_COL_STR, 1, 8}, // at most 7 characters
    {COL_KIND, "kind", DB_COL_INT, 0, 0},
    {COL_SCORE, "score", DB_COL_BIGINT, 0, 0},
    {COL_NOTE, "a note", DB_COL_STR, 0, 32},
};

// A fresh table per test: tables of one name share their file.
db_table_t *open_table(db_table_t *tb, const char *name)
{
    // The fixture's table is an uninitialised member, so it is zeroed here before db_table_init
    // sees it.
    memset(tb, 0, sizeof(*tb));
    if (!db_table_init("/var/test.db", tb, name, kCols, COL_NUM))
        return nullptr;
    return tb;
}

// Returns the new row's id, or 0 when the add is refused, as for a second holder of a unique name.
int add(db_table_t *tb, const char *name, int kind, const char *note = nullptr)
{
    db_val_t v[COL_NUM] = {};
    v[COL_NAME].s = const_cast<char *>(name);
    v[COL_KIND].i = kind;
    // 2^40 does not fit in 32 bits, so a score cut to an int anywhere on the way would not read
    // back equal.
    v[COL_SCORE].l = 1LL << 40;
    v[COL_NOTE].s = const_cast<char *>(note);
    return tb->add(tb, v);
}

// Joins the names in list order, such as "a,c,d", so one comparison checks both the rows and their
// order. Each row needs a non-null name, since appending a null char pointer to a string is
// undefined.
std::string names(db_result_t &r)
{
    std::string out;
    struct list_head *pos;
    list_for_each(pos, &r.rows)
    {
        db_row_t *row = list_entry(pos, db_row_t, link);
        out += std::string(out.empty() ? "" : ",") + row->values[COL_NAME].s;
    }
    return out;
}

// Frees the rows at the end of its scope, also after a query that failed or matched nothing,
// because the constructor has already set up the list. Do not copy one: both copies would free the
// same rows.
struct Result {
    db_result_t r;
    Result() { db_result_init(&r); }
    ~Result() { r.free(&r); }
};

class DbTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A std::set never moves its elements, so each c_str() stays valid while later tests
        // insert theirs, and being static it outlives the fixture.
        static std::set<std::string> names; // the store keeps the name pointer
        ASSERT_NE(open_table(&tb, names.insert(name).first->c_str()), nullptr);
    }
    db_table_t tb;
};

TEST_F(DbTest, IdsStartAtOneAndAreNeverReused)
{
    EXPECT_EQ(add(&tb, "a", 1), 1);
    EXPECT_EQ(add(&tb, "b", 1), 2);
    // Row 2 is the newest, which is the telling case: numbering by highest id plus one would hand
    // out 2 again. After clear, the same rule makes the next id 4, not 1.
    EXPECT_TRUE(tb.del(&tb, 2));
    EXPECT_EQ(add(&tb, "c", 1), 3);
    EXPECT_TRUE(tb.clear(&tb));
    EXPECT_EQ(tb.count(&tb), 0);
    EXPECT_EQ(add(&tb, "d", 1), 4);
}

TEST_F(DbTest, UniqueValueRefusedAndReplaced)
{
    int id = add(&tb, "alice", 1, "first");
    EXPECT_EQ(add(&tb, "alice", 2), 0);
    EXPECT_EQ(tb.count(&tb), 1);

    // Note and score are left at null and 0 here, so the null note read back below shows that a
    // replace overwrites the whole row instead of merging into it.
    db_val_t v[COL_NUM] = {};
    v[COL_NAME].s = const_cast<char *>("alice");
    v[COL_KIND].i = 7;
    EXPECT_EQ(tb.add_or_replace(&tb, v), id) << "the replaced row keeps its id";
    db_row_t *row = tb.get(&tb, id);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->values[COL_KIND].i, 7);
    EXPECT_EQ(row->values[COL_NOTE].s, nullptr);
    // A row from get or find belongs to the caller and is released with plain free(), after its
    // texts have been read.
    free(row);
    // An ignored add still returns the id of the row that holds the value, which keeps 0 free to
    // mean failure; db_writer counts its failures that way.
    EXPECT_EQ(tb.add_or_ignore(&tb, v), id);
    EXPECT_EQ(tb.count(&tb), 1);

    int other = add(&tb, "bob", 1);
    EXPECT_FALSE(tb.set_col(&tb, other, COL_NAME, db_str("alice")))
        << "a set may not create a second holder of a unique value";
}

TEST_F(DbTest, TextsAreCutToTheirWidthAndNullStaysNull)
{
    int id = add(&tb, "abcdefghij", 1, nullptr);
    db_row_t *row = tb.get(&tb, id);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->values[COL_NAME].s, "abcdefg");
    EXPECT_EQ(row->values[COL_NOTE].s, nullptr);
    EXPECT_EQ(row->values[COL_SCORE].l, 1LL << 40);
    EXPECT_EQ(row->id, id);
    EXPECT_EQ(row->col_num, COL_NUM);
    free(row);
    // a lookup with the long text finds the stored, cut one
    row = tb.find(&tb, COL_NAME, db_str("abcdefghij"));
    ASSERT_NE(row, nullptr);
    free(row);
}

TEST_F(DbTest, LookupsByColumn)
{
    add(&tb, "a", 1, "x");
    add(&tb, "b", 2, "y");
    add(&tb, "c", 1, nullptr);
    add(&tb, "d", 1, "x");

    db_row_t *row = tb.find(&tb, COL_KIND, db_int(1));
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->values[COL_NAME].s, "a") << "find gives the first match";
    free(row);
    // No match gives a null row, so there is nothing to free.
    EXPECT_EQ(tb.find(&tb, COL_KIND, db_int(9)), nullptr);

    {
        Result r;
        EXPECT_TRUE(tb.find_all(&tb, COL_KIND, db_int(1), &r.r));
        EXPECT_EQ(names(r.r), "a,c,d");
        EXPECT_EQ(r.r.row_num, 3);
    }
    {
        Result r;
        // False also stands for "nothing matched"; callers that must tell this from an error ask
        // db_last_error.
        EXPECT_FALSE(tb.find_all(&tb, COL_KIND, db_int(9), &r.r));
        EXPECT_EQ(r.r.row_num, 0);
    }
    EXPECT_EQ(tb.count_by(&tb, COL_NOTE, db_str("x")), 2);
    // In SQL, "= NULL" is never true, so a null value needs its own comparison. Only row "c" has
    // no note.
    EXPECT_EQ(tb.count_by(&tb, COL_NOTE, db_str(nullptr)), 1) << "null matches null";
    {
        Result r;
        EXPECT_TRUE(tb.select(&tb, "`kind` = 1 AND `a note` IS NOT NULL", nullptr, 0, 0, &r.r));
        EXPECT_EQ(names(r.r), "a,d");
    }
    {
        Result r;
        EXPECT_FALSE(tb.select(&tb, "this is not sql", nullptr, 0, 0, &r.r));
    }
    // The assignment comes first and the condition second; the result is the number of rows
    // changed. Only "b" moves to kind 5, which leaves a, c and d for the delete by kind 1 below.
    EXPECT_EQ(tb.update(&tb, "`kind` = 5", "`name` = 'b'"), 1);
    EXPECT_EQ(tb.update(&tb, "`score` = 0", nullptr), 4) << "no condition: every row";
    EXPECT_EQ(tb.count_by(&tb, COL_KIND, db_int(5)), 1);
    EXPECT_EQ(tb.del_by(&tb, COL_KIND, db_int(1)), 3);
    {
        Result r;
        EXPECT_TRUE(tb.all(&tb, &r.r));
        EXPECT_EQ(names(r.r), "b");
    }
}

TEST_F(DbTest, ResultRowsMayBeUnlinkedAndKept)
{
    add(&tb, "a", 1);
    add(&tb, "b", 1);
    // A bare result instead of the Result guard, because this test frees it by hand halfway and
    // the guard would free it again.
    db_result_t r;
    db_result_init(&r);
    ASSERT_TRUE(tb.all(&tb, &r));
    struct list_head *first = r.rows.next;
    // Must come before the free, which releases what is still linked. From here on the row belongs
    // to the test.
    list_del(first);
    r.free(&r); // releases only "b"
    db_row_t *kept = list_entry(first, db_row_t, link);
    EXPECT_STREQ(kept->values[COL_NAME].s, "a");
    free(kept);
}

TEST_F(DbTest, LockIsReentrantAndExcludesOtherThreads)
{
    ASSERT_TRUE(tb.lock(&tb));
    ASSERT_TRUE(tb.lock(&tb)) << "the holder may lock again";
    std::atomic<bool> added{false};
    std::thread other([&] {
        add(&tb, "other", 1);
        added = true;
    });
    // The other thread may start before or after this add, but it cannot get in while the lock is
    // held, so "mine" takes id 1 either way.
    add(&tb, "mine", 1);
    EXPECT_TRUE(tb.unlock(&tb));
    // Gives the other thread time to slip in if one unlock released everything. Two locks need two
    // unlocks.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(added) << "still locked once";
    EXPECT_TRUE(tb.unlock(&tb));
    // Joining before the second unlock would hang, as the other thread is waiting for that lock.
    other.join();
    EXPECT_TRUE(added);
    db_row_t *first = tb.get(&tb, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->values[COL_NAME].s, "mine");
    free(first);
}

TEST_F(DbTest, RollbackUndoesTheLockedChanges)
{
    // Added before the lock, so it lies outside the transaction and survives: the count goes from
    // 2 back to 1.
    add(&tb, "kept", 1);
    ASSERT_TRUE(tb.lock(&tb));
    add(&tb, "gone", 1);
    EXPECT_TRUE(tb.rollback(&tb));
    EXPECT_EQ(tb.count(&tb), 1);
}

TEST_F(DbTest, LockExcludesOtherProcesses)
{
    std::string file = g_root->file("/var/test.db");
    std::string name = tb.name;
    // another process holds the database while it adds a row
    std::string marker = g_root->file("/var/run/held");
    // sqlite3 runs its arguments in order: it takes the write lock, inserts, creates the marker,
    // then holds the transaction for half a second before the commit.
    harness::Process holder({"/usr/bin/sqlite3", file, ".timeout 5000", "BEGIN IMMEDIATE;",
                             "INSERT INTO \"" + name + "\" (\"name\") VALUES ('theirs');",
                             ".shell touch " + marker, ".shell sleep 0.5", "COMMIT;"});
    // Without this wait, our lock could win the race and the count below would be 0.
    ASSERT_TRUE(harness::wait_until([&] { return g_root->exists("/var/run/held"); }));
    ASSERT_TRUE(tb.lock(&tb));
    EXPECT_EQ(tb.count(&tb), 1) << "lock waited for the other process's change";
    // and while we hold it, the other process waits for us
    harness::Process writer({"/usr/bin/sqlite3", file, ".timeout 5000",
                             "INSERT INTO \"" + name + "\" (\"name\") VALUES ('later');"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(writer.running());
    add(&tb, "mine", 1);
    EXPECT_TRUE(tb.unlock(&tb));
    // Exit status 0 means the insert went through once the lock was released, within the writer's
    // five-second timeout.
    EXPECT_EQ(writer.wait(5000), 0);
    EXPECT_EQ(holder.wait(5000), 0);
    Result r;
    tb.all(&tb, &r.r);
    // The order of the rows shows the order in which the three writers got the database.
    EXPECT_EQ(names(r.r), "theirs,mine,later");
}

// What sqlite3 on the command line prints for a statement on the test file.
std::string sql(const std::string &db_rel, const std::string &statement)
{
    std::string quoted;
    // Inside single quotes the shell has no escape, so each quote closes the string, adds an
    // escaped quote and opens it again: a'b becomes a'\''b.
    for (char c : statement)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    std::string out;
    harness::sh("sqlite3 '" + g_root->file(db_rel) + "' '" + quoted + "'", &out);
    return out;
}

TEST_F(DbTest, AReadErrorIsToldFromAnEmptyAnswer)
{
    add(&tb, "a", 1);
    {
        Result r;
        EXPECT_FALSE(tb.find_all(&tb, COL_KIND, db_int(9), &r.r));
        EXPECT_EQ(db_last_error(), 0) << "nothing matched: an answer, not an error";
    }
    EXPECT_EQ(add(&tb, "a", 2), 0);
    EXPECT_EQ(db_last_error(), 0) << "a unique value refused the add: an answer";

    // another process takes the table away: every read fails, and says so
    std::string name = tb.name;
    // The table object still uses the old name, so its statements now fail on a missing table,
    // while the rows stay intact for the rename back.
    sql("/var/test.db", "ALTER TABLE \"" + name + "\" RENAME TO \"" + name + "-away\"");
    struct {
        const char *op;
        // True when the operation gave its usual empty answer (false, null or 0). That answer
        // looks the same as "no match", so only the error note tells them apart.
        std::function<bool()> answered_nothing;
    } reads[] = {
        {"find_all",
         [&] {
             Result r;
             return !tb.find_all(&tb, COL_KIND, db_int(1), &r.r) && r.r.row_num == 0;
         }},
        {"all",
         [&] {
             Result r;
             return !tb.all(&tb, &r.r) && r.r.row_num == 0;
         }},
        {"select",
         [&] {
             Result r;
             return !tb.select(&tb, "`kind` = 1", nullptr, 0, 0, &r.r) && r.r.row_num == 0;
         }},
        {"find", [&] { return tb.find(&tb, COL_KIND, db_int(1)) == nullptr; }},
        {"get", [&] { return tb.get(&tb, 1) == nullptr; }},
        {"count", [&] { return tb.count(&tb) == 0; }},
        {"count_by", [&] { return tb.count_by(&tb, COL_KIND, db_int(1)) == 0; }},
    };
    for (auto &read : reads) {
        EXPECT_TRUE(read.answered_nothing()) << read.op;
        // Has to be read right after its own operation, since the next one replaces the note.
        EXPECT_NE(db_last_error(), 0) << read.op;
    }
    sql("/var/test.db", "ALTER TABLE \"" + name + "-away\" RENAME TO \"" + name + "\"");
    {
        Result r;
        EXPECT_TRUE(tb.all(&tb, &r.r));
        EXPECT_EQ(db_last_error(), 0) << "the next operation replaces the note";
    }
    {
        Result r;
        EXPECT_FALSE(tb.select(&tb, "this is not sql", nullptr, 0, 0, &r.r));
        EXPECT_NE(db_last_error(), 0) << "an invalid condition is an error";
    }
    EXPECT_FALSE(tb.find_all(&tb, COL_NUM, db_int(1), nullptr));
    EXPECT_NE(db_last_error(), 0) << "no such column";
}

TEST_F(DbTest, WidthsAreDeclaredInTheSchema)
{
    std::string name = tb.name;
    std::string schema = sql("/var/test.db", ".schema \"" + name + "\"");
    // SQLite accepts the number in TEXT(8) but does not enforce it; the cutting is the store's
    // work.
    EXPECT_NE(schema.find("\"name\" TEXT(8) UNIQUE"), std::string::npos) << schema;
    EXPECT_NE(schema.find("\"a note\" TEXT(32)"), std::string::npos) << schema;
    EXPECT_NE(schema.find("\"kind\" INTEGER,"), std::string::npos) << schema;
    // still text affinity: digits stay the text they were
    add(&tb, "007", 1);
    // With integer affinity, "007" would have been stored as the number 7.
    EXPECT_EQ(
        sql("/var/test.db", "SELECT typeof(\"name\") || ' ' || \"name\" FROM \"" + name + "\""),
        "text 007\n");
}

TEST(DbInit, ATableMadeByAnOlderBuildOpensAsItIs)
{
    // declared with plain TEXT columns, as older builds made their tables
    const std::string old_schema =
        "CREATE TABLE \"older\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"_refer\" INTEGER "
        "NOT NULL DEFAULT 0, \"name\" TEXT UNIQUE, \"kind\" INTEGER, \"score\" INTEGER, "
        "\"a note\" TEXT)";
    sql("/var/older.db", old_schema + "; INSERT INTO \"older\" (\"name\", \"kind\") VALUES "
                                      "('kept', 3)");
    static db_table_t older;
    ASSERT_TRUE(db_table_init("/var/older.db", &older, "older", kCols, COL_NUM));
    db_row_t *row = older.find(&older, COL_NAME, db_str("kept"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->values[COL_KIND].i, 3);
    free(row);
    // The row inserted by the sqlite3 command has id 1, so the store carries on the file's own
    // numbering with 2.
    EXPECT_EQ(add(&older, "abcdefghij", 4), 2);
    row = older.get(&older, 2);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->values[COL_NAME].s, "abcdefg") << "cut to the declared width all the same";
    free(row);
    std::string schema = sql("/var/older.db", ".schema \"older\"");
    EXPECT_NE(schema.find("\"name\" TEXT UNIQUE"), std::string::npos) << schema;
    EXPECT_EQ(schema.find("TEXT("), std::string::npos) << "the file keeps its declaration";
}

// Writers in two processes replace and add rows of one table at once: the
// one that comes second waits for the other's transaction instead of failing.
TEST(DbWriters, TwoProcessesOnOneTableWaitForEachOther)
{
    std::vector<std::unique_ptr<harness::Process>> writers;
    // Both processes are started before either is waited for, so that their 2000 operations each
    // overlap on the same twenty keys.
    for (int k = 0; k < 2; k++)
        writers.emplace_back(
            new harness::Process({harness::bin("db_writer"), "2000"}, g_root->path()));
    for (auto &w : writers) {
        EXPECT_EQ(w->wait(240000), 0);
        EXPECT_EQ(w->out(), "failures=0\n");
        EXPECT_EQ(w->err().find("database is locked"), std::string::npos) << w->err();
    }
}

TEST(DbInit, RepeatAndConcurrentOpensShareOneTable)
{
    static db_table_t shared;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            // Eight threads with 50 opens each make 400; every successful open adds 1 to the
            // atomic counter.
            for (int k = 0; k < 50; k++)
                ok += db_table_init("auth", &shared, "shared", kCols, COL_NUM);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(ok, 400);
    // A bare name such as "auth" becomes a file under /cfg/db with ".db" added, while the other
    // tests pass a full path.
    EXPECT_TRUE(g_root->exists("/cfg/db/auth.db"));
    EXPECT_EQ(add(&shared, "x", 1), 1);
}

TEST(DbInit, ABadDatabaseNameFails)
{
    db_table_t tb = {};
    // A name that would climb out of the database folder is refused, and so is an empty one.
    EXPECT_FALSE(db_table_init("../etc", &tb, "t", kCols, COL_NUM));
    EXPECT_FALSE(db_table_init("", &tb, "t", kCols, COL_NUM));
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Lives until main returns, so g_root stays valid for the whole run.
    harness::TempRoot root;
    g_root = &root;
    return RUN_ALL_TESTS();
}
