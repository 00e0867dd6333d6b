// The copy under the timing of a busy mesh, each interleaving forced with
// SIGSTOP/SIGCONT or with copies made up by the test: a relayed login that
// comes late, two logins of a limit-1 account at once, mesh-wide resets, a
// kick before the login's copy, versions from far ahead, columns of a newer
// node, forged envelopes, and a node whose clock jumps a day forward.
#include "mesh_fixture.h"

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <string>

namespace
{

using mesh_test::Mesh3;
using Set = std::set<std::string>;

// What a node's meshsync copies of a row of guest i, as JSON members.
std::string row_json(int i, const std::string &more = "")
{
    std::string n = std::to_string(i);
    return "{\"type\":\"Web\",\"user id\":" + n + ",\"username\":\"g" + n +
           "\",\"mac\":\"02:00:00:00:00:0" + n + "\",\"ip\":\"10.20.0." + n +
           "\",\"interface\":\"br0\",\"start time\":\"2027-01-02 05:00:00\",\"ppp notify\":0" +
           more + "}";
}

// A version of now on this machine's clock, as meshsync writes it.
std::string version_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long long ms = (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    return std::to_string(ms << 16);
}

// A copy as node from would send it, of one entry made by node by.
std::string copy_json(const std::string &from, const std::string &by, int i,
                      const std::string &version, bool dead, const std::string &content = "")
{
    std::string key = "10.20.0." + std::to_string(i);
    return "{\"from\":\"" + from +
           "\",\"db\":\"/var/mem.db\",\"table\":\"auth-online\",\"rows\":[" + "{\"k\":\"" + key +
           "\",\"v\":\"" + version + "\",\"n\":\"" + by + "\",\"d\":" + (dead ? "true" : "false") +
           (dead ? "" : ",\"c\":" + (content.empty() ? row_json(i) : content)) + "}]}";
}

bool logged(const mesh::Node &n, const std::string &text)
{
    return harness::wait_until([&] { return n.sync_log().find(text) != std::string::npos; });
}

class Races : public Mesh3
{
  protected:
    // "1" when node n's record holds a removal of key, "0" a live entry,
    // "" nothing.
    static std::string removal_of(const mesh::Node &n, const std::string &key)
    {
        std::string out;
        harness::sh("sqlite3 " + n.root.file("/var/mem.db") +
                        " \"SELECT dead FROM \\\"mesh-sync\\\" WHERE key = '" + key + "'\"",
                    &out);
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    void set_limit(int account, int limit)
    {
        int none = 0;
        for (auto &n : m.nodes) {
            ASSERT_EQ(n->sql("/cfg/db/auth.db", "UPDATE \"auth-account\" SET \"online limit\" = " +
                                                    std::to_string(limit) +
                                                    " WHERE id = " + std::to_string(account)),
                      0);
            n->pub_bytes("mesh/reload/auth.update.account", &none, sizeof(none));
            ASSERT_TRUE(n->barrier());
        }
    }
    void login_as(mesh::Node &n, int account, int i)
    {
        std::string a = std::to_string(account);
        n.pub("auth.request.auth", mesh::login_text("g" + a, "pw" + a, ip(i), i));
    }
};

// b's admitd is stopped while a login on a reaches c and is kicked there;
// when b goes on, it handles the relayed login late. It must not write it
// above the kick.
TEST_F(Races, ALateRelayedLoginDoesNotUndoAKick)
{
    guests(1);
    m.b().pause_admitd();
    login(m.a(), 1);
    ASSERT_TRUE(harness::wait_until([&] { return m.c().table() == Set{ip(1)}; }));
    kick(m.c(), 1);
    ASSERT_TRUE(harness::wait_until([&] { return m.a().table().empty(); }));
    m.b().resume_admitd();
    for (auto &n : m.nodes)
        EXPECT_TRUE(n->barrier());
    agree({}, "a relayed login handled on b after the kick on c");
}

// Two guests of an account with limit 1 log in on a and c while neither
// copy can see the other (both meshsyncs stopped): each node admits its
// own. Once the copies meet, the newer login is withdrawn, on every node.
TEST_F(Races, TwoLoginsOfALimitOneAccountAtOnceLeaveOne)
{
    guests(1);
    set_limit(1, 1);
    m.a().pause_sync();
    m.c().pause_sync();
    login_as(m.a(), 1, 11);
    login_as(m.c(), 1, 12);
    ASSERT_TRUE(harness::wait_until([&] { return m.a().table() == Set{ip(11)}; }));
    ASSERT_TRUE(harness::wait_until([&] { return m.c().table() == Set{ip(12)}; }));
    m.a().resume_sync();
    m.c().resume_sync();
    bool one = harness::wait_until([&] { return m.agree({ip(11)}) || m.agree({ip(12)}); }, 15000);
    EXPECT_TRUE(one) << "a " << m.a().table().size() << " b " << m.b().table().size() << " c "
                     << m.c().table().size();
    // and it stays so
    for (auto &n : m.nodes)
        EXPECT_TRUE(n->barrier());
    EXPECT_TRUE(m.agree({ip(11)}) || m.agree({ip(12)}));
}

// A reset of every account (relayed) and a restart of the portal (not
// relayed) empty every node's table, while b's copy is stopped, and nothing
// comes back, not after b's copy goes on nor after b's admitd restarts.
TEST_F(Races, MeshWideResetsEmptyEveryNode)
{
    struct Case {
        const char *topic;
        int on; // the node it is published on
    };
    guests(3);
    for (const Case &c : {Case{"auth.reset.account.all", 0}, Case{"portal.restart", 2}}) {
        login(m.a(), 1);
        login(m.b(), 2);
        login(m.c(), 3);
        agree({ip(1), ip(2), ip(3)}, "before the reset");
        m.b().pause_sync();
        m.nodes[c.on]->pub(c.topic, "");
        for (mesh::Node *n : {&m.a(), &m.c()})
            EXPECT_TRUE(n->barrier());
        m.b().resume_sync();
        agree({}, c.topic);
        m.b().stop_admitd();
        m.b().start_admitd();
        for (auto &n : m.nodes)
            EXPECT_TRUE(n->barrier());
        agree({}, (std::string(c.topic) + ", b restarted").c_str());
    }
}

// A kick on c, by address or by account, that comes before the login's copy
// (c's copy stopped with the copy waiting): the guest is gone everywhere.
TEST_F(Races, AKickBeforeTheLoginsCopyStillRemoves)
{
    struct Case {
        const char *how;
        int guest;
    };
    guests(2);
    for (const Case &c : {Case{"by address", 1}, Case{"by account", 2}}) {
        m.c().pause_sync();
        login(m.a(), c.guest);
        ASSERT_TRUE(harness::wait_until([&] { return copy_seen(m.c(), m.a(), ip(c.guest)); }));
        if (std::string(c.how) == "by address")
            m.c().pub("portal.user.kick.ip", ip(c.guest));
        else
            kick(m.c(), c.guest);
        EXPECT_TRUE(m.c().barrier());
        m.c().resume_sync();
        agree({}, (std::string("a kick ") + c.how + " before the copy").c_str());
    }
}

// Changes made up by a member: a version of 2^60 (far ahead of every clock)
// is refused, so a later kick removes the guest; a removal from far ahead
// removes nothing. The envelope's sender must be the node of its topic, and
// a copy of one node holds that node's changes only.
TEST_F(Races, ForgedAndFarAheadChangesAreRefused)
{
    guests(3);
    login(m.a(), 1);
    login(m.a(), 2);
    agree({ip(1), ip(2)}, "before the forgeries");
    const std::string far = std::to_string(1LL << 60);
    struct Case {
        const char *what, *topic_node, *from, *by;
        int guest;
        std::string version;
        bool dead;
        const char *log;
    };
    for (const Case &c : {
             Case{"a row from far ahead", "node-b", "node-b", "node-b", 1, far, false, "ahead"},
             Case{"a removal from far ahead", "node-b", "node-b", "node-b", 2, far, true, "ahead"},
             Case{"b's envelope naming c", "node-b", "node-c", "node-c", 3, version_now(), false,
                  "under the topic of node-b"},
             Case{"b's copy of c's change", "node-b", "node-b", "node-c", 3, version_now(), false,
                  "with a change of node node-c"},
         }) {
        // made up on c's own bus: c's bridges send out only what c publishes
        m.c().pub(std::string("mesh/") + c.topic_node + "/mesh.sync.copy",
                  copy_json(c.from, c.by, c.guest, c.version, c.dead));
        EXPECT_TRUE(logged(m.c(), c.log)) << c.what;
    }
    EXPECT_TRUE(m.c().barrier());
    agree({ip(1), ip(2)}, "after the forgeries");
    kick(m.b(), 1);
    agree({ip(2)}, "a kick after a row from far ahead");
}

// A newer node's row holds a column this node does not know and lacks one
// it knows: the row is taken, the missing column takes its default, and the
// unknown one is kept with the row.
TEST_F(Races, ARowWithAnUnknownColumnFromANewerNodeIsTaken)
{
    guests(5);
    // published on b's bus as b's meshsync would: a and c get it
    std::string row = row_json(5, ",\"auth-online-end\":1798000000");
    size_t cut = row.find(",\"ppp notify\":0");
    row.erase(cut, strlen(",\"ppp notify\":0"));
    m.b().pub("mesh/node-b/mesh.sync.copy",
              copy_json("node-b", "node-b", 5, version_now(), false, row));
    for (mesh::Node *n : {&m.a(), &m.c()}) {
        EXPECT_TRUE(harness::wait_until([&] { return n->table() == Set{ip(5)}; })) << n->id;
        EXPECT_TRUE(harness::wait_until([&] { return n->module() == Set{ip(5)}; })) << n->id;
        std::string out;
        harness::sh(
            "sqlite3 " + n->root.file("/var/mem.db") +
                " \"SELECT o.\\\"ppp notify\\\" || ' ' || s.extra FROM \\\"auth-online\\\" o "
                "JOIN \\\"mesh-sync\\\" s ON s.key = o.ip\"",
            &out);
        EXPECT_EQ(out, "0 {\"auth-online-end\":1798000000}\n") << n->id;
    }
}

// c's clock jumps a day forward (its meshsync restarted with the tests' clock
// offset) while b is cut off and a guest is kicked on a. The removal is not
// forgotten: when b comes back, the guest stays removed everywhere. c's own
// changes from a day ahead are refused by the others, and they say so.
TEST_F(Races, AClockADayAheadBringsNothingBack)
{
    guests(2);
    login(m.a(), 1);
    agree({ip(1)}, "before the cut");
    m.b().cut();
    kick(m.a(), 1);
    ASSERT_TRUE(
        harness::wait_until([&] { return m.a().table().empty() && m.c().table().empty(); }));
    m.c().stop_sync();
    m.c().start_sync({{"MESHSYNC_TEST_CLOCK_OFFSET_S", "86400"}});
    EXPECT_TRUE(logged(m.c(), "rejoining fresh")) << m.c().sync_log();
    m.b().heal();
    agree({}, "b back after c's clock jumped");
    login(m.c(), 2);
    EXPECT_TRUE(harness::wait_until([&] { return m.c().table() == Set{ip(2)}; }));
    for (mesh::Node *n : {&m.a(), &m.b()})
        EXPECT_TRUE(logged(*n, "ahead of this node's clock")) << n->id;
    EXPECT_TRUE(m.a().table().empty());
}

// A merge that brings one row costs that row in the other nodes' modules,
// not a re-application of the whole table (which clears the module first).
TEST_F(Races, AMergeAppliesOnlyItsRows)
{
    guests(1);
    auto clears = [&] {
        std::string log = m.b().admitd_log();
        size_t k = 0;
        for (size_t at = 0; (at = log.find("clear portal users", at)) != std::string::npos; at++)
            k++;
        return k;
    };
    size_t before = clears();
    login(m.a(), 1);
    agree({ip(1)}, "a login copied to b");
    EXPECT_TRUE(m.b().barrier());
    EXPECT_EQ(clears(), before);
    EXPECT_NE(m.b().admitd_log().find("kernel_add_portal_user ip:" + ip(1)), std::string::npos);
}

// A change of the table that the copy's triggers did not see (here: with
// the trigger dropped) is found by the check of the table against the
// record, and the row is put back as the mesh has it.
TEST_F(Races, AChangeThatBypassedTheCopyIsFoundAndRepaired)
{
    guests(1);
    login(m.a(), 1);
    agree({ip(1)}, "before the bypass");
    ASSERT_EQ(m.b().sql("/var/mem.db", "DROP TRIGGER \"mesh-sync auth-online delete\"; DELETE FROM "
                                       "\"auth-online\""),
              0);
    EXPECT_TRUE(logged(m.b(), "differs from the record"));
    agree({ip(1)}, "after a removal that bypassed the copy");
}

// The node id, when "mesh.node.id" is not set, comes from the machine id
// under the root (two routers of one host name differ), or else from the
// first MAC address of the device, never from the host name; the setting
// wins.
TEST(NodeId, DiffersBetweenDevicesAndTheSettingWins)
{
    struct Case {
        const char *machine_id, *setting, *want; // want "": from a MAC address
    };
    for (const Case &c :
         {Case{"0123456789abcdef0123456789abcdef\n", "", "node-0123456789ab"},
          Case{"fedcba9876543210fedcba9876543210\n", "", "node-fedcba987654"},
          Case{"0123456789abcdef0123456789abcdef\n", "router-7", "router-7"}, Case{"", "", ""}}) {
        harness::TempRoot root(false);
        if (*c.machine_id)
            root.write("/etc/machine-id", c.machine_id);
        if (*c.setting)
            harness::sh(harness::bin("cfm") + " set mesh.node.id " + c.setting, nullptr,
                        root.path());
        std::string out;
        ASSERT_EQ(harness::sh(harness::bin("meshsync") + " --node-id", &out, root.path()), 0);
        if (*c.want) {
            EXPECT_EQ(out, std::string(c.want) + "\n") << c.machine_id << c.setting;
            continue;
        }
        char host[256] = "";
        gethostname(host, sizeof(host) - 1);
        EXPECT_EQ(out.size(), 18u) << out;
        EXPECT_EQ(out.compare(0, 5, "node-"), 0) << out;
        EXPECT_EQ(out.find_first_not_of("0123456789abcdef", 5), 17u) << out;
        EXPECT_NE(out, std::string(host) + "\n");
    }
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::enter_private_netns();
    return RUN_ALL_TESTS();
}
