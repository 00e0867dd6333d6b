// Two mesh nodes: two roots, two brokers bridged on "mesh/#", two admitd.
// An account change sent to one node takes effect on both, and no relayed
// message is relayed again.
#include "node.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

std::string sql(const node::Node &n, const std::string &db, const std::string &statement)
{
    std::string out;
    harness::sh("sqlite3 '" + n.root.file(db) + "' \"" + statement + "\"", &out);
    return out;
}

int users_on_b(const node::Node &b, int acct)
{
    std::string out = sql(b, "/var/mem.db",
                          "SELECT count(*) FROM \\\"auth-online\\\" WHERE \\\"user id\\\" = " +
                              std::to_string(acct));
    return out.empty() ? -1 : std::stoi(out);
}

int users_on_a(int acct)
{
    return get_auth_ol_table()->count_by(get_auth_ol_table(), AUTH_OL_COL_USER_ID, db_int(acct));
}

size_t count(const node::Node &n, const std::string &topic)
{
    return n.seen(topic).size();
}

TEST(Mesh, AccountChangesReachTheOtherNodeOnce)
{
    node::Node a("node-a", false, true);
    node::Node b("node-b", false, false, a.broker.port(), false);
    a.start_admitd();
    b.start_admitd();
    // the bridge is up once a message crosses it
    ASSERT_TRUE(harness::wait_until(
        [&] {
            harness::bus_pub(a.broker, "mesh/probe/ping", "1");
            return !b.seen("mesh/probe/ping").empty();
        },
        10000));

    // the same accounts on both nodes, as the mesh management keeps them
    int off = node::add_account({"mesh-off", "pw"});
    int del = node::add_account({"mesh-del", "pw"});
    for (int id : {off, del}) {
        sql(b, "/cfg/db/auth.db",
            "INSERT INTO \\\"auth-account\\\" (id, \\\"on\\\", name, \\\"period type\\\") VALUES "
            "(" +
                std::to_string(id) + ", 1, 'acct" + std::to_string(id) + "', 1)");
        for (int i = 1; i <= 2; i++) {
            std::string ip = "10.3." + std::to_string(id) + "." + std::to_string(i);
            node::add_online("Web", ip, id, "br0");
            sql(b, "/var/mem.db",
                "INSERT INTO \\\"auth-online\\\" (type, \\\"user id\\\", ip, interface) VALUES "
                "('Web', " +
                    std::to_string(id) + ", '" + ip + "', 'br0')");
        }
    }
    ASSERT_EQ(users_on_b(b, off), 2);

    // disabled on both by the web interface; the edit is announced on node A
    get_auth_acct_table()->set_col(get_auth_acct_table(), off, AUTH_ACCT_COL_ENABLED, db_int(0));
    sql(b, "/cfg/db/auth.db",
        "UPDATE \\\"auth-account\\\" SET \\\"on\\\" = 0 WHERE id = " + std::to_string(off));
    a.pub_bytes("auth.update.account", &off, sizeof(off));
    EXPECT_TRUE(harness::wait_until([&] { return users_on_a(off) == 0; }));
    EXPECT_TRUE(harness::wait_until([&] { return users_on_b(b, off) == 0; }, 8000));

    // a deletion announced on node B
    b.pub("auth.delete.account", std::to_string(del));
    EXPECT_TRUE(harness::wait_until([&] { return users_on_a(del) == 0; }, 8000));
    EXPECT_EQ(users_on_b(b, del), 0);

    // relays went out once from the node that handled the message first, and
    // never came back from the other node
    harness::wait_until([] { return false; }, 1000);
    EXPECT_GE(count(a, "mesh/node-a/auth.update.account"), 1u);
    EXPECT_EQ(count(a, "mesh/node-b/auth.update.account"), 0u);
    EXPECT_GE(count(b, "mesh/node-b/auth.delete.account"), 1u);
    EXPECT_EQ(count(b, "mesh/node-a/auth.delete.account"), 0u);
    // each relay that crossed was handled once on the other side
    EXPECT_EQ(count(b, "mesh/node-a/auth.update.account"),
              count(a, "mesh/node-a/auth.update.account"));
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::enter_private_netns();
    return RUN_ALL_TESTS();
}
