// The maintenance run: once a minute admitd adds the online time of quota
// accounts (summed over their users) and then sweeps the accounts whose
// quota ran out. admitd runs here with its test hooks' shorter period
// (kPeriod seconds), and these tests wait for two real runs of its timer.
#include "node.h"

#include "sys.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace
{

// The maintenance period admitd runs with here.
constexpr int kPeriod = 5;

node::Node *g;
int g_plenty, g_nearly, g_remarked;
int g_first_run; // "last check" of the first run

int last_check(const std::string &ip)
{
    return node::online(ip).last_check;
}

std::string remark(int acct)
{
    db_table_t *tb = get_auth_acct_table();
    db_row_t *row = tb->get(tb, acct);
    std::string r =
        row && row->values[AUTH_ACCT_COL_REMARK].s ? row->values[AUTH_ACCT_COL_REMARK].s : "(none)";
    free(row);
    return r;
}

// Holds the simulated module's lock, as a module call that takes its time
// would: admitd's next call into the module waits until release().
class ModuleHeld
{
  public:
    explicit ModuleHeld(const harness::TempRoot &root)
        : fd_(open(root.file("/var/run/portal-module.lock").c_str(), O_RDWR | O_CREAT, 0644))
    {
        held_ = fd_ >= 0 && flock(fd_, LOCK_EX) == 0;
    }
    ~ModuleHeld() { release(); }
    bool held() const { return held_; }
    void release()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
    bool held_ = false;
};

TEST(Maintenance, AddsUsedTimeAndThenKicksUsersWhoseQuotaRanOut)
{
    int now = get_sys_uptime();
    // one hour of quota each; "nearly" has 3500 seconds used already
    g_plenty = node::add_account({"plenty", "pw", 1, AUTH_ACCT_PERIOD_TYPE_PERIOD, "1"});
    g_nearly =
        node::add_account({"nearly", "pw", 1, AUTH_ACCT_PERIOD_TYPE_PERIOD, "1", 0, 0, 0, 0, 3500});
    g_remarked = node::add_account({"remarked", "pw", 1, AUTH_ACCT_PERIOD_TYPE_PERIOD, "1"});
    // an edit of "remarked" lands while the run is between accounts, as the
    // web interface's could
    harness::sh(
        "sqlite3 '" + g->root.file("/cfg/db/auth.db") +
        "' \"CREATE TRIGGER edit_between AFTER UPDATE ON \\\"auth-account\\\" WHEN NEW.id = " +
        std::to_string(g_plenty) + " BEGIN UPDATE \\\"auth-account\\\" SET remark = 'edited' " +
        "WHERE id = " + std::to_string(g_remarked) + "; END\"");

    // the run's calls into the module take more than a second
    ModuleHeld module(g->root);
    ASSERT_TRUE(module.held());
    // the users last, in one transaction: whenever the timer ticks, a run
    // sees all of them or none
    db_table_t *ol = get_auth_ol_table();
    ASSERT_TRUE(ol->lock(ol));
    node::add_online("Web", "10.4.0.1", g_plenty, "br0", "AA:00:00:00:04:01", now - 60);
    node::add_online("Web", "10.4.0.2", g_plenty, "br0", "AA:00:00:00:04:02", now - 60);
    node::add_online("Web", "10.4.0.3", g_nearly, "br0", "AA:00:00:00:04:03", now - 60);
    node::add_online("Web", "10.4.0.4", g_nearly, "br0", "AA:00:00:00:04:04", now - 60);
    node::add_online("Web", "10.4.0.5", g_remarked, "br0", "AA:00:00:00:04:05", now - 60);
    ASSERT_TRUE(ol->unlock(ol));
    int before = now - 60;
    ASSERT_TRUE(harness::wait_until([&] { return last_check("10.4.0.1") != before; },
                                    (3 * kPeriod + 10) * 1000))
        << "no maintenance run";
    g_first_run = last_check("10.4.0.1");
    // the sweep is kicking "nearly"'s users and waits for the module; no
    // other run can come before it is released
    ASSERT_TRUE(g->wait_seen("api.connect_limit op=11,string_info=10.4.0.3"));
    ASSERT_TRUE(harness::wait_until([] { return get_sys_uptime() >= g_first_run + 2; }));

    // two users of one account: twice the time since their last count
    EXPECT_EQ(node::account_col(g_plenty, AUTH_ACCT_COL_USED_TIME), 2 * (g_first_run - before));
    EXPECT_EQ(last_check("10.4.0.2"), g_first_run);
    // only the used time was written: the edit made meanwhile stays
    EXPECT_EQ(node::account_col(g_remarked, AUTH_ACCT_COL_USED_TIME), g_first_run - before);
    EXPECT_EQ(remark(g_remarked), "edited");
    // "nearly" went past its hour in the same run and its users are kicked
    EXPECT_GE(node::account_col(g_nearly, AUTH_ACCT_COL_USED_TIME), 3600);
    module.release();
    EXPECT_TRUE(harness::wait_until(
        [] { return !node::online("10.4.0.3").found && !node::online("10.4.0.4").found; }));
    EXPECT_TRUE(node::online("10.4.0.1").found);
}

// The run above took more than a second; the next one still comes a period
// after it, not two.
TEST(Maintenance, ARunThatTookLongDoesNotDelayTheNext)
{
    ASSERT_GT(g_first_run, 0);
    int used = node::account_col(g_plenty, AUTH_ACCT_COL_USED_TIME);
    ASSERT_TRUE(harness::wait_until([] { return last_check("10.4.0.1") != g_first_run; },
                                    (3 * kPeriod + 10) * 1000))
        << "no second run";
    int second = last_check("10.4.0.1");
    EXPECT_LT(second - g_first_run, 2 * kPeriod) << "the tick a period after the first skipped";
    EXPECT_EQ(node::account_col(g_plenty, AUTH_ACCT_COL_USED_TIME),
              used + 2 * (second - g_first_run));
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::enter_private_netns();
    node::Node n("node-time", false);
    g = &n;
    n.start_admitd(true, kPeriod); // start-up logs everybody out: users come after it
    return RUN_ALL_TESTS();
}
