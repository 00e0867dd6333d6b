// Three nodes as one: each in its own network namespace with its own root,
// broker, admitd and meshsync, every two brokers bridged over TLS. Guests log in, are kicked, roam;
// a node is cut off and healed, restarted; accounts change. Every node's online table and module
// must end up holding the same guests. How long that takes is printed here and measured by
// bench/mesh.
#include "mesh_fixture.h"
#include "module_file.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <map>
#include <set>
#include <string>
#include <tuple>

namespace
{

using mesh_test::Mesh3;
using mesh_test::Set;

TEST_F(Mesh3, LoginsInTheSameSecondOnEveryNodeReachAllAndAKickRemovesEverywhere)
{
    guests(3);
    login(m.a(), 1);
    login(m.b(), 2);
    login(m.c(), 3);
    agree({ip(1), ip(2), ip(3)}, "a login on each node");

    // kicks are not relayed: only the copy carries the removal
    kick(m.c(), 2);
    agree({ip(1), ip(3)}, "a kick on node c");
}

TEST_F(Mesh3, ACutOffNodeCatchesUpWhenHealed)
{
    guests(2);
    login(m.a(), 1);
    agree({ip(1)}, "before the cut");

    m.b().cut();
    login(m.a(), 2);
    kick(m.c(), 1);
    EXPECT_TRUE(harness::wait_until([&] { return m.a().table() == Set{ip(1), ip(2)}; }));
    // every two nodes are bridged: c still hears a
    EXPECT_TRUE(harness::wait_until([&] { return m.c().table() == Set{ip(2)}; }));
    EXPECT_TRUE(m.b().barrier());
    EXPECT_EQ(m.b().table(), Set{ip(1)});

    m.b().heal();
    agree({ip(2)}, "healed after a login on a and a kick on c");
    for (auto &n : m.nodes)
        EXPECT_TRUE(n->barrier());
    relayed_once();
}

// A row that keeps its place and changes its "ip" (as a set by MAC does) is
// a removal of the old address and a new one, on every node.
TEST_F(Mesh3, ARowWhoseAddressChangedMovesOnEveryNode)
{
    guests(1);
    login(m.a(), 1);
    agree({ip(1)}, "before the change");
    // every node recorded the row of the login itself: the change must come
    // after the last of those versions, or that version would win over it
    auto version = [&](mesh::Node &n) {
        std::string out;
        harness::sh("sqlite3 " + n.root.file("/var/mem.db") +
                        " \"SELECT ver || ' ' || node FROM \\\"mesh-sync\\\" WHERE key = '" +
                        ip(1) + "'\"",
                    &out);
        return out;
    };
    ASSERT_TRUE(harness::wait_until([&] {
        std::string v = version(m.a());
        return !v.empty() && v == version(m.b()) && v == version(m.c());
    }));
    ASSERT_EQ(m.a().sql("/var/mem.db", "UPDATE \"auth-online\" SET ip = '" + ip(9) +
                                           "' WHERE ip = '" + ip(1) + "'"),
              0);
    m.a().pub("mesh.sync.table", "/var/mem.db~auth-online");
    m.a().pub("auth.update.online.users", "");
    agree({ip(9)}, "an address changed on node a");
}

// A node whose copy stand-in is slow (here: stopped) must not undo a kick
// made after the login reached the other nodes: a relayed login is written
// only by the node that decided it, so the slow node's rows come with the
// copy and carry the deciding node's version; on c, the kicking node
// itself, the kick comes before the copy of the login and leaves a
// removal that beats it.
TEST_F(Mesh3, ALateLookDoesNotUndoAKick)
{
    guests(2);
    for (auto [slow, n] : {std::pair{&m.b(), 1}, {&m.c(), 2}}) {
        slow->pause_sync();
        login(m.a(), n);
        EXPECT_TRUE(harness::wait_until([&] {
            for (auto &node : m.nodes)
                if (node.get() != slow && node->table() != Set{ip(n)})
                    return false;
            return copy_seen(*slow, m.a(), ip(n));
        }));
        kick(m.c(), n);
        EXPECT_TRUE(m.c().barrier());
        slow->resume_sync();
        std::string what = "a kick on c while " + slow->id + "'s copy stand-in was stopped";
        agree({}, what.c_str());
        // and it stays so once every change went round
        for (auto &node : m.nodes)
            EXPECT_TRUE(node->barrier());
        agree({}, (what + ", later").c_str());
    }
}

TEST_F(Mesh3, ARestartedNodeRejoinsWithoutWipingTheOthers)
{
    guests(3);
    login(m.a(), 1);
    login(m.c(), 2);
    agree({ip(1), ip(2)}, "before the restart");

    m.b().stop_admitd();
    login(m.a(), 3); // copied into b's table while its admitd is away
    EXPECT_TRUE(harness::wait_until([&] { return m.b().table().count(ip(3)) == 1; }));
    m.b().start_admitd();
    agree({ip(1), ip(2), ip(3)}, "b restarted");
    relayed_once();
}

TEST_F(Mesh3, AccountEditsAndDeletionsReachEveryNode)
{
    m.add_account(10, "off", "pw-off");
    m.add_account(11, "del", "pw-del");
    for (auto [node, n, acct] : {std::tuple{&m.a(), 21, "off"},
                                 {&m.b(), 22, "off"},
                                 {&m.c(), 23, "del"},
                                 {&m.a(), 24, "del"}}) {
        node->pub("auth.request.auth", mesh::login_text(acct, std::string("pw-") + acct, ip(n), n));
    }
    agree({ip(21), ip(22), ip(23), ip(24)}, "users of two accounts");

    // disabled on every node by the web interface; announced on node a
    for (auto &n : m.nodes)
        ASSERT_EQ(n->sql("/cfg/db/auth.db", "UPDATE \"auth-account\" SET \"on\" = 0 WHERE id = 10"),
                  0);
    int off = 10;
    m.a().pub_bytes("auth.update.account", &off, sizeof(off));
    agree({ip(23), ip(24)}, "an account disabled on a");

    // a deletion announced on node c
    m.c().pub("auth.delete.account", "11");
    agree({}, "an account deleted on c");

    for (auto &n : m.nodes)
        EXPECT_TRUE(n->barrier());
    // both handlers of each topic relay it (the edit and the account cache);
    // every relay reached every node as often as it went out, from the node
    // that had the message first, and came back from nobody
    auto count = [](const mesh::Node &n, const std::string &prefix) {
        size_t k = 0;
        for (auto &l : n.bus_lines())
            k += l.compare(0, prefix.size(), prefix) == 0;
        return k;
    };
    size_t edits = count(m.a(), "mesh/node-a/auth.update.account ");
    size_t deletions = count(m.a(), "mesh/node-c/auth.delete.account 11");
    EXPECT_GE(edits, 1u);
    EXPECT_GE(deletions, 1u);
    for (auto &n : m.nodes) {
        EXPECT_EQ(count(*n, "mesh/node-a/auth.update.account "), edits) << n->id;
        EXPECT_EQ(count(*n, "mesh/node-c/auth.delete.account 11"), deletions) << n->id;
        for (const char *echo :
             {"mesh/node-b/auth.update.account", "mesh/node-c/auth.update.account",
              "mesh/node-a/auth.delete.account", "mesh/node-b/auth.delete.account"})
            EXPECT_EQ(count(*n, echo), 0u) << n->id << " " << echo;
    }
}

// A guest who moved from a to b is still admitted everywhere when a's module
// reports it gone; a guest still on a is withdrawn everywhere.
TEST_F(Mesh3, AGuestWhoRoamedNeedsNoNewLogin)
{
    guests(2);
    login(m.a(), 1);
    login(m.a(), 2);
    agree({ip(1), ip(2)}, "two guests on a");
    for (auto &n : m.nodes) {
        ASSERT_EQ(
            n->sql("/var/mesh.db",
                   "CREATE TABLE IF NOT EXISTS \"mesh-sta\" (\"id\" INTEGER PRIMARY KEY "
                   "AUTOINCREMENT, \"_refer\" INTEGER NOT NULL DEFAULT 0, \"mac\" TEXT UNIQUE, "
                   "\"ip\" TEXT, \"hostname\" TEXT, \"map\" TEXT, \"freq band\" INTEGER, "
                   "\"ssid\" TEXT, \"last update\" INTEGER, \"rssi\" TEXT, \"ifname\" TEXT);"
                   "INSERT INTO \"mesh-sta\" (mac, ip, map) VALUES "
                   "('02:00:00:00:00:01', '" +
                       ip(1) + "', 'node-b'), ('02:00:00:00:00:02', '" + ip(2) + "', 'node-a')"),
            0);
    }
    // the module reports to admitd's listener once that registered
    ASSERT_TRUE(harness::wait_until(
        [&] {
            return harness::module_file(m.a().root).find("\"EventListener\":\t\"\"") == std::string::npos;
        },
        10000));
    std::string portalmod = harness::bin("portalmod");
    ASSERT_EQ(
        harness::sh(portalmod + " offline " + ip(1) + " >/dev/null", nullptr, m.a().root.path()),
        0);
    // admitted again on a once admitd decided to keep the guest
    EXPECT_TRUE(harness::wait_until([&] { return m.a().module().count(ip(1)) == 1; }, 10000));
    for (auto &n : m.nodes)
        EXPECT_TRUE(n->barrier());
    agree({ip(1), ip(2)}, "a guest that roamed to b");
    // the login's end went with the row to every node, and every admission
    // (a's login and roaming re-admission, b's and c's re-applications of
    // the copy) is for what is left of the policy's 24 hours, not 0
    long long end = m.a().end_time(ip(1));
    EXPECT_GT(end, (long long)time(nullptr));
    for (auto &n : m.nodes) {
        EXPECT_EQ(n->end_time(ip(1)), end) << n->id;
        long t = n->admitted_for(ip(1));
        EXPECT_TRUE(t > 24 * 3600 - 120 && t <= 24 * 3600) << n->id << " admits for " << t;
    }

    ASSERT_EQ(
        harness::sh(portalmod + " offline " + ip(2) + " >/dev/null", nullptr, m.a().root.path()),
        0);
    agree({ip(1)}, "a guest that left a");
}

TEST_F(Mesh3, BridgesTakeOnlyCertificatesOfTheMeshCaAndOnlyTheirOwnTopics)
{
    std::string ca = m.ca_dir();
    ASSERT_EQ(harness::sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                          "-nodes -keyout " +
                          ca + "/stranger.key -out " + ca +
                          "/stranger.crt -days 2 -subj /CN=stranger 2>/dev/null"),
              0);
    struct Case {
        const char *cert, *under; // the client's certificate, the node id of its topic
        bool connects, arrives;
    };
    for (const Case &c :
         {Case{"", "node-a", false, false}, Case{"stranger", "stranger", false, false},
          Case{"node-a", "node-a", true, true},
          // a member publishing under another's id
          Case{"node-a", "node-c", true, false}}) {
        std::string opts = "--cafile " + ca + "/ca.crt";
        if (*c.cert)
            opts += std::string(" --cert ") + ca + "/" + c.cert + ".crt --key " + ca + "/" +
                    c.cert + ".key";
        std::string topic =
            std::string("mesh/") + c.under + "/probe-" + (*c.cert ? c.cert : "none");
        int rc = m.a().sh_in_ns("mosquitto_pub -h " + m.b().addr + " -p 8883 " + opts +
                                " -q 1 -t " + topic + " -m hello 2>/dev/null");
        std::string what = std::string(*c.cert ? c.cert : "none") + " under " + c.under;
        EXPECT_EQ(rc == 0, c.connects) << what;
        bool arrived = harness::wait_until(
            [&] {
                for (auto &l : m.b().bus_lines())
                    if (l == topic + " hello")
                        return true;
                return false;
            },
            c.arrives ? 5000 : 1000);
        EXPECT_EQ(arrived, c.arrives) << what;
    }
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::enter_private_netns();
    return RUN_ALL_TESTS();
}
