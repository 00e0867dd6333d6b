// admitd stopped and started again: by default the start empties the online
// table and the module; with "portal.keep.sessions" the guests stay online,
// each for what is left of its time, and the table is announced to the mesh
// as kept rather than emptied.
#include "node.h"

#include "portal_auth.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <fstream>
#include <string>

namespace
{

node::Node *g;
int g_policy; // two hours a login

std::string sqlite(const std::string &sql)
{
    std::string script = g->root.file("/var/restart-test.sql"), out;
    std::ofstream(script) << sql << ";\n";
    harness::sh("sqlite3 '" + g->root.file("/var/mem.db") + "' < '" + script + "'", &out);
    return out;
}

std::string local_time(long ago)
{
    char text[32];
    time_t at = time(nullptr) - ago;
    struct tm tm;
    localtime_r(&at, &tm);
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

void add_row(const std::string &ip, const std::string &mac, long long end)
{
    std::string start = local_time(60);
    db_table_t *ol = get_auth_ol_table();
    db_val_t v[OL_COL_NUM] = {};
    v[AUTH_OL_COL_TYPE].s = const_cast<char *>("Web");
    v[AUTH_OL_COL_IP].s = const_cast<char *>(ip.c_str());
    v[AUTH_OL_COL_MAC].s = const_cast<char *>(mac.c_str());
    v[AUTH_OL_COL_START_TIME].s = const_cast<char *>(start.c_str());
    v[AUTH_OL_COL_WEB_AUTH_ID].i = g_policy;
    v[AUTH_OL_COL_END_TIME].l = end;
    ASSERT_TRUE(ol->add(ol, v));
}

size_t announced(const std::string &topic)
{
    return g->seen(topic).size();
}

TEST(Restart, KeptSessionsStayOnlineForWhatIsLeftOfTheirTime)
{
    // a file of an older build: its rows have no end; this process's open
    // of the table added the column
    EXPECT_NE(sqlite("PRAGMA table_info(\"auth-online\")").find("|end time|"), std::string::npos);
    EXPECT_EQ(sqlite("SELECT ip, coalesce(\"end time\", 0) FROM \"auth-online\""), "10.3.0.1|0\n");
    add_row("10.3.0.2", "02:00:00:03:00:02", time(nullptr) + 600);
    add_row("10.3.0.3", "02:00:00:03:00:03", time(nullptr) - 5);
    harness::sh(harness::bin("cfm") + " set portal.keep.sessions 1", nullptr, g->root.path());

    struct Step {
        bool keep;
        // admission times: -1 not admitted (and no row)
        long lo1, hi1, lo2, hi2, lo3, hi3;
        const char *announce; // what the start tells the mesh
    };
    const Step steps[] = {
        // the old row ends at its start plus its policy's hours
        {true, 7000, 7200, 500, 600, -1, -1, "mesh.sync.table"},
        {true, 6900, 7200, 450, 600, -1, -1, "mesh.sync.table"},
        {false, -1, -1, -1, -1, -1, -1, "mesh.sync.rejoin"},
    };
    const char *const ips[] = {"10.3.0.1", "10.3.0.2", "10.3.0.3"};
    const char *const macs[] = {"02:00:00:03:00:01", "02:00:00:03:00:02", "02:00:00:03:00:03"};
    bool first = true;
    for (const Step &s : steps) {
        if (!s.keep)
            harness::sh(harness::bin("cfm") + " unset portal.keep.sessions", nullptr,
                        g->root.path());
        size_t table = announced("mesh.sync.table"), rejoin = announced("mesh.sync.rejoin");
        if (first) {
            g->start_admitd();
            first = false;
        } else {
            // a clean stop leaves the module's admissions as they were
            g->admitd->signal(SIGTERM);
            g->admitd->wait(10000);
            EXPECT_GT(g->admitted("10.3.0.1"), 0) << "while admitd is away";
            g->start_admitd();
        }
        long lo[] = {s.lo1, s.lo2, s.lo3}, hi[] = {s.hi1, s.hi2, s.hi3};
        for (int i = 0; i < 3; i++) {
            long t = g->admitted(ips[i]);
            EXPECT_TRUE(t >= lo[i] && t <= hi[i])
                << ips[i] << " admitted for " << t << " (keep " << s.keep << ")";
            EXPECT_EQ(node::online(ips[i]).found, lo[i] >= 0) << ips[i] << " keep " << s.keep;
            if (lo[i] >= 0) {
                EXPECT_EQ(g->admitted_mac(ips[i]), macs[i]) << ips[i];
            }
        }
        bool kept = std::string(s.announce) == "mesh.sync.table";
        EXPECT_TRUE(harness::wait_until([&] {
            return kept ? announced("mesh.sync.table") > table
                        : announced("mesh.sync.rejoin") > rejoin;
        })) << s.announce;
        if (kept) {
            EXPECT_EQ(announced("mesh.sync.rejoin"), rejoin) << "a kept table is no emptied one";
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::enter_private_netns();
    node::Node n("node-one", false);
    g = &n;
    g_policy = node::add_policy(WEB_AUTH_TYPE_NO_PASSWORD, 2);
    // the online table as an older build made it, with one guest in it
    harness::sh("mkdir -p '" + n.root.file("/var") + "'");
    std::string old_table =
        "CREATE TABLE \"auth-online\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"_refer\" "
        "INTEGER NOT NULL DEFAULT 0, \"type\" TEXT(15), \"user id\" INTEGER, \"username\" "
        "TEXT(32), \"mac\" TEXT(18), \"ip\" TEXT(16) UNIQUE, \"interface\" TEXT(15), \"start "
        "time\" TEXT(20), \"last check\" INTEGER, \"ppp notify\" INTEGER, \"web_auth_id\" "
        "INTEGER); INSERT INTO \"auth-online\" (type, mac, ip, \"start time\", web_auth_id) VALUES "
        "('Web', '02:00:00:03:00:01', '10.3.0.1', '" +
        local_time(60) + "', " + std::to_string(g_policy) + ")";
    if (sqlite(old_table) != "" || !get_auth_ol_table())
        return 1;
    return RUN_ALL_TESTS();
}
