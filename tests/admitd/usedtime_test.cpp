// The maintenance run: once a minute admitd adds the online time of quota
// accounts (summed over their users) and then sweeps the accounts whose
// quota ran out. This test waits for one real run (about a minute).
#include "node.h"

#include "sys.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

int last_check(const std::string &ip)
{
    return node::online(ip).last_check;
}

TEST(Maintenance, AddsUsedTimeAndThenKicksUsersWhoseQuotaRanOut)
{
    node::Node n("node-time", false);
    n.start_admitd(); // start-up logs everybody out: users come after it
    int now = get_sys_uptime();
    // one hour of quota each; "nearly" has 3500 seconds used already
    int plenty = node::add_account({"plenty", "pw", 1, AUTH_ACCT_PERIOD_TYPE_PERIOD, "1"});
    int nearly =
        node::add_account({"nearly", "pw", 1, AUTH_ACCT_PERIOD_TYPE_PERIOD, "1", 0, 0, 0, 0, 3500});
    node::add_online("Web", "10.4.0.1", plenty, "br0", "AA:00:00:00:04:01", now - 60);
    node::add_online("Web", "10.4.0.2", plenty, "br0", "AA:00:00:00:04:02", now - 60);
    node::add_online("Web", "10.4.0.3", nearly, "br0", "AA:00:00:00:04:03", now - 60);
    node::add_online("Web", "10.4.0.4", nearly, "br0", "AA:00:00:00:04:04", now - 60);

    int before = now - 60;
    ASSERT_EQ(last_check("10.4.0.1"), before);
    ASSERT_TRUE(harness::wait_until([&] { return last_check("10.4.0.1") != before; }, 90000))
        << "no maintenance run within 90 s";
    int run = last_check("10.4.0.1");
    // two users of one account: twice the time since their last count
    EXPECT_EQ(node::account_col(plenty, AUTH_ACCT_COL_USED_TIME), 2 * (run - before));
    EXPECT_EQ(last_check("10.4.0.2"), run);
    // "nearly" went past its hour in the same run and its users were kicked
    EXPECT_GE(node::account_col(nearly, AUTH_ACCT_COL_USED_TIME), 3600);
    EXPECT_TRUE(harness::wait_until(
        [] { return !node::online("10.4.0.3").found && !node::online("10.4.0.4").found; }));
    EXPECT_TRUE(node::online("10.4.0.1").found);
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::enter_private_netns();
    return RUN_ALL_TESTS();
}
