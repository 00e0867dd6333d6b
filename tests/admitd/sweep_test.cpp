// The expiry sweep and the code checks, in-process on a scratch root with a
// real broker: exact selection of the accounts whose users are kicked.
#include "account.h"
#include "admitd.h"
#include "auth.h"
#include "bounded_str.h"
#include "email.h"
#include "harness.h"
#include "kick.h"
#include "online.h"
#include "ravmsg.h"
#include "smsuser.h"
#include "sys.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <thread>

namespace
{

// Points at the root that lives on main's stack for the whole run; main sets it before any test
// uses rename_table.
harness::TempRoot *g_root;

// Another process takes the table away (and brings it back), as a failing
// store would leave it: every read of it fails.
void rename_table(const char *db_rel, const std::string &from, const std::string &to)
{
    ASSERT_EQ(harness::sh("sqlite3 '" + g_root->file(db_rel) + "' 'ALTER TABLE \"" + from +
                          "\" RENAME TO \"" + to + "\"'"),
              0);
}

// Adds an account directly to the table and returns its row id, or 0 on failure. Columns not named
// here stay zero or null. What period holds depends on type: a number of hours for a quota, a date
// for an expiry, nothing for a lasting account.
int add_account(const char *name, int on, int type, const std::string &period, int used)
{
    db_val_t v[AUTH_ACCT_COL_NUM] = {};
    v[AUTH_ACCT_COL_ENABLED].i = on;
    v[AUTH_ACCT_COL_USERNAME].s = const_cast<char *>(name);
    v[AUTH_ACCT_COL_PERIOD_TYPE].i = type;
    v[AUTH_ACCT_COL_PERIOD].s = const_cast<char *>(period.c_str());
    v[AUTH_ACCT_COL_USED_TIME].i = used;
    return g_acct_tb->add(g_acct_tb, v);
}

// The user is tied to its account by the row id alone, which is how the sweep gets from an account
// to the users to kick. A failed ASSERT in a helper returns from the helper only; the calling test
// goes on.
void add_user(int acct, const std::string &ip)
{
    db_val_t v[OL_COL_NUM] = {};
    v[AUTH_OL_COL_TYPE].s = const_cast<char *>("Web");
    v[AUTH_OL_COL_USER_ID].i = acct;
    v[AUTH_OL_COL_IP].s = const_cast<char *>(ip.c_str());
    ASSERT_TRUE(g_online_tb->add(g_online_tb, v));
}

bool online(const std::string &ip)
{
    return g_online_tb->count_by(g_online_tb, AUTH_OL_COL_IP, db_str(ip.c_str())) > 0;
}

// Gives the local date offset days from now in the form the expiry accounts store, so day(-1) is
// yesterday. The cast makes the multiplication run in time_t and not in int.
std::string day(int offset)
{
    time_t t = time(nullptr) + (time_t)offset * 86400;
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[16];
    strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
    return buf;
}

TEST(ExpirySweep, KicksTheUsersOfUsedUpEnabledAccountsOnly)
{
    // The rows sit on both sides of each limit. A quota of 5 hours is 5 * 3600 = 18000 seconds:
    // 18000 used is expired, 17999 is not. An expiry date still counts as valid on the day itself.
    // A disabled account is passed over however old its date, and a lasting one however much time
    // it has used.
    struct {
        const char *name;
        int on, type;
        std::string period;
        int used;
        bool kicked;
    } cases[] = {
        {"quota-reached", 1, AUTH_ACCT_PERIOD_TYPE_PERIOD, "5", 18000, true},
        {"quota-left", 1, AUTH_ACCT_PERIOD_TYPE_PERIOD, "5", 17999, false},
        {"date-passed", 1, AUTH_ACCT_PERIOD_TYPE_EXPIRY, day(-1), 0, true},
        {"last-day", 1, AUTH_ACCT_PERIOD_TYPE_EXPIRY, day(0), 0, false},
        {"disabled-passed", 0, AUTH_ACCT_PERIOD_TYPE_EXPIRY, day(-30), 0, false},
        {"forever", 1, AUTH_ACCT_PERIOD_TYPE_FOREVER, "", 1 << 30, false},
    };
    int n = 0;
    for (auto &c : cases) {
        int id = add_account(c.name, c.on, c.type, c.period, c.used);
        ASSERT_TRUE(id) << c.name;
        add_user(id, "10.1.0." + std::to_string(++n));
    }
    // a sweep that cannot read the accounts kicks nobody, and holds back no
    // later one
    rename_table("/cfg/db/auth.db", "auth-account", "auth-account-away");
    kick_expired_accts();
    rename_table("/cfg/db/auth.db", "auth-account-away", "auth-account");
    // This user belongs to quota-reached and would be gone had the sweep worked.
    EXPECT_TRUE(online("10.1.0.1"));
    // Follows the failed sweep at once, so it only kicks anyone if a failure does not start the
    // one-minute pause.
    kick_expired_accts();
    n = 0;
    for (auto &c : cases)
        EXPECT_EQ(online("10.1.0." + std::to_string(++n)), !c.kicked) << c.name;

    // within a minute of the last sweep nothing happens
    int id = add_account("late", 1, AUTH_ACCT_PERIOD_TYPE_PERIOD, "0", 0);
    add_user(id, "10.1.0.99");
    kick_expired_accts();
    EXPECT_TRUE(online("10.1.0.99"));
}

// A login request with just a user name and a password or code; every other field is zero. The
// memset covers the auth_info_t part and must come before the copies, or it would wipe them.
struct Info : auth_info_t {
    Info(const char *user, const char *code)
    {
        memset(static_cast<auth_info_t *>(this), 0, sizeof(auth_info_t));
        str_copy(username, sizeof(username), user);
        str_copy(password, sizeof(password), code);
    }
};

TEST(CodeCheck, SmsCodeWindowAndSingleUse)
{
    db_val_t v[SMSUSER_COL_NUM] = {};
    v[SMSUSER_COL_PHONE].s = const_cast<char *>("555-0101");
    v[SMSUSER_COL_CODE].s = const_cast<char *>("0042");
    // stored exactly 3600 seconds ago: still good
    v[SMSUSER_COL_START_TIME].i = get_sys_uptime() - 3600;
    ASSERT_TRUE(g_smsuser_tb->add(g_smsuser_tb, v));
    // One request has the right phone with a wrong code, one is right in both, and one has the
    // right code under another phone.
    Info wrong("555-0101", "0043"), good("555-0101", "0042"), other("555-0199", "0042");
    EXPECT_EQ(check_phone_code(&other), 0);
    // The wrong code must leave the stored one usable, as the next line still succeeds with it.
    EXPECT_EQ(check_phone_code(&wrong), 0);
    EXPECT_EQ(check_phone_code(&good), 1);
    EXPECT_EQ(check_phone_code(&good), 0) << "used up";
    // The same values are stored anew, one second older than the window of 3600 allows.
    v[SMSUSER_COL_START_TIME].i = get_sys_uptime() - 3601;
    ASSERT_TRUE(g_smsuser_tb->add(g_smsuser_tb, v));
    EXPECT_EQ(check_phone_code(&good), 0) << "one second too late";
    // A count of 1 proves two things: the accepted code's row was removed, and the late one was
    // not.
    EXPECT_EQ(g_smsuser_tb->count(g_smsuser_tb), 1) << "a refused code stays";
}

// A share count above zero is the number of logins left, 0 refuses them all, and -1 sets no limit
// and is never counted down.
TEST(CodeCheck, EmailShares)
{
    struct {
        const char *account;
        int shares;
        int results[3];
    } cases[] = {
        {"two@x", 2, {AUTH_RES_OK, AUTH_RES_OK, AUTH_RES_REACH_OL_LIMIT}},
        {"none@x", 0, {AUTH_RES_REACH_OL_LIMIT, AUTH_RES_REACH_OL_LIMIT, AUTH_RES_REACH_OL_LIMIT}},
        {"any@x", -1, {AUTH_RES_OK, AUTH_RES_OK, AUTH_RES_OK}},
    };
    for (auto &c : cases) {
        db_val_t v[EMAIL_COL_NUM] = {};
        v[EMAIL_COL_ACCOUNT].s = const_cast<char *>(c.account);
        v[EMAIL_COL_CODE].s = const_cast<char *>("987654");
        v[EMAIL_COL_SHARE_COUNT].i = c.shares;
        // A marker value: if it is still there afterwards, the checks did not touch the delete
        // time.
        v[EMAIL_COL_DELETE_TIME].i = 77;
        int row = g_emailuser_tb->add(g_emailuser_tb, v);
        Info wrong(c.account, "111111"), good(c.account, "987654");
        // Tried before the good code, so the results that follow also show that a wrong code uses
        // up no share.
        EXPECT_EQ(check_mail_code(&wrong), AUTH_RES_VERIFY_CODE_ERR) << c.account;
        for (int r : c.results)
            EXPECT_EQ(check_mail_code(&good), r) << c.account;
        db_row_t *after = g_emailuser_tb->get(g_emailuser_tb, row);
        ASSERT_NE(after, nullptr);
        // Once its shares are spent, the row gets a delete time about a minute ahead on the uptime
        // clock. The bound is 59 because a second may tick over between the check and this
        // comparison.
        if (c.shares > 0)
            EXPECT_GE(after->values[EMAIL_COL_DELETE_TIME].i, get_sys_uptime() + 59) << c.account;
        else
            EXPECT_EQ(after->values[EMAIL_COL_DELETE_TIME].i, 77) << c.account;
        // The third, refused login must not take the count from 0 to -1, which would mean no
        // limit.
        EXPECT_EQ(after->values[EMAIL_COL_SHARE_COUNT].i, c.shares > 0 ? 0 : c.shares);
        // A row returned by get belongs to the caller.
        free(after);
    }
    Info missing("nobody@x", "987654");
    EXPECT_EQ(check_mail_code(&missing), AUTH_RES_VERIFY_CODE_ERR);
}

// Checks that need the online users do not take a failed read for nobody.
TEST(StoreErrors, UsersThatCannotBeReadAreNotTakenForNobody)
{
    db_val_t v[AUTH_ACCT_COL_NUM] = {};
    v[AUTH_ACCT_COL_ENABLED].i = 1;
    v[AUTH_ACCT_COL_USERNAME].s = const_cast<char *>("limited");
    v[AUTH_ACCT_COL_PASSWORD].s = const_cast<char *>("pw-limited");
    // The limit is what makes the password check depend on the online table; the failed read below
    // matters because of it.
    v[AUTH_ACCT_COL_ONLINE_LIMIT].i = 1;
    ASSERT_TRUE(g_acct_tb->add(g_acct_tb, v));
    reload_account(nullptr, nullptr, 0);
    Info limited("limited", "pw-limited");
    // This user is online under another name, so it does not count towards the limit of 1, and the
    // later login of "limited" can succeed.
    db_val_t u[OL_COL_NUM] = {};
    u[AUTH_OL_COL_USERNAME].s = const_cast<char *>("555-0300");
    u[AUTH_OL_COL_IP].s = const_cast<char *>("10.1.3.1");
    ASSERT_TRUE(g_online_tb->add(g_online_tb, u));

    rename_table("/var/mem.db", "auth-online", "auth-online-away");
    EXPECT_EQ(check_acct_pwd(&limited), AUTH_RES_INTERNEL)
        << "an online limit nobody could check lets nobody in";
    // kick_by_username returns 0 when it could not do its work and 1 when nobody is left online
    // under the name, even if nobody was to begin with.
    EXPECT_EQ(kick_by_username("555-0300"), 0) << "the phone's users were not withdrawn";
    rename_table("/var/mem.db", "auth-online-away", "auth-online");
    EXPECT_TRUE(online("10.1.3.1"));

    // The same request now passes, so the earlier failure left nothing behind that blocks the
    // account.
    EXPECT_EQ(check_acct_pwd(&limited), AUTH_RES_OK);
    EXPECT_EQ(kick_by_username("555-0300"), 1);
    EXPECT_FALSE(online("10.1.3.1"));
    EXPECT_EQ(kick_by_username("555-0300"), 1) << "nobody online under it: done all the same";
}

} // namespace

// The table pointers are filled in before the bus thread starts and before any test uses them. The
// tests share these tables and nothing clears them in between, so each test uses names and
// addresses of its own.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::TempRoot root;
    g_root = &root;
    harness::Broker broker(root);
    g_acct_tb = get_auth_acct_table();
    g_online_tb = get_auth_ol_table();
    g_smsuser_tb = get_smsuser_table();
    g_emailuser_tb = get_email_table();
    // ravmsg_run stays in its loop until ravmsg_stop, so it needs its own thread. The join must
    // come before main returns: destroying a joinable std::thread ends the program, and the broker
    // and root must outlive the loop.
    std::thread bus(ravmsg_run);
    int rc = RUN_ALL_TESTS();
    ravmsg_stop();
    bus.join();
    return rc;
}
