// The expiry sweep and the code checks, in-process on a scratch root with a
// real broker: exact selection of the accounts whose users are kicked.
#include "account.h"
#include "admitd.h"
#include "auth.h"
#include "bounded_str.h"
#include "cfm.h"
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

// Each test writes rows through the table pointers, calls the function under test directly, and
// judges it by the returned code and by what the tables then hold. main prepares what they share:
// the scratch root, the broker, the opened tables and a thread running the bus loop. The tables
// are not emptied between tests, so each test keeps to its own account names, phone numbers and IP
// addresses. To make the store fail, helpers run sqlite3 as a second process on the same database
// files.
harness::TempRoot *g_root;

// Another process takes the table away (and brings it back), as a failing
// store would leave it: every read of it fails.
void rename_table(const char *db_rel, const std::string &from, const std::string &to)
{
    // The table names contain a hyphen, so SQL needs them in double quotes, while the shell needs
    // single quotes around the whole statement. A failed ASSERT here leaves only this helper; the
    // calling test goes on.
    ASSERT_EQ(harness::sh("sqlite3 '" + g_root->file(db_rel) + "' 'ALTER TABLE \"" + from +
                          "\" RENAME TO \"" + to + "\"'"),
              0);
}

// Returns the id of the new row, which the online rows refer to; callers take 0 as a failed add.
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

void add_user(int acct, const std::string &ip)
{
    // Columns not named here stay zero or null, so these users have an account but no user name.
    db_val_t v[OL_COL_NUM] = {};
    v[AUTH_OL_COL_TYPE].s = const_cast<char *>("Web");
    v[AUTH_OL_COL_USER_ID].i = acct;
    v[AUTH_OL_COL_IP].s = const_cast<char *>(ip.c_str());
    ASSERT_TRUE(g_online_tb->add(g_online_tb, v));
}

// Any count that is not positive reads as offline, so an expected "offline" is only meaningful
// while the table can be read.
bool online(const std::string &ip)
{
    return g_online_tb->count_by(g_online_tb, AUTH_OL_COL_IP, db_str(ip.c_str())) > 0;
}

// The local calendar date, offset days from now: on 10 May day(-1) gives the 9th. The ten
// characters and their terminator fit the 16-byte buffer.
std::string day(int offset)
{
    time_t t = time(nullptr) + (time_t)offset * 86400;
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[16];
    strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
    return buf;
}

// The rows sit on both sides of each limit. A quota of "5" is in hours, 5 * 3600 = 18000 seconds,
// so 18000 used is over and 17999 is not. An expiry date still admits on the day itself and is
// over the day after. A disabled account is passed over although its date is long gone.
TEST(ExpirySweep, KicksTheUsersOfUsedUpEnabledAccountsOnly)
{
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
    EXPECT_TRUE(online("10.1.0.1"));
    // This sweep follows the failed one at once and must still do its work, so a failed read may
    // not start the one-minute wait that the end of this test checks.
    kick_expired_accts();
    n = 0;
    for (auto &c : cases)
        EXPECT_EQ(online("10.1.0." + std::to_string(++n)), !c.kicked) << c.name;

    // within a minute of the last sweep nothing happens
    int id = add_account("late", 1, AUTH_ACCT_PERIOD_TYPE_PERIOD, "0", 0);
    // With 0 seconds used of a quota of 0 the account stands at its limit like "quota-reached", so
    // what keeps this user online is the wait between sweeps.
    add_user(id, "10.1.0.99");
    kick_expired_accts();
    EXPECT_TRUE(online("10.1.0.99"));
}

// Login data as the code checks take it: the phone number or address goes in as the user name and
// the code as the password. The base is cleared first, because a memset after the copies would
// wipe them.
struct Info : auth_info_t {
    Info(const char *user, const char *code)
    {
        memset(static_cast<auth_info_t *>(this), 0, sizeof(auth_info_t));
        str_copy(username, sizeof(username), user);
        str_copy(password, sizeof(password), code);
    }
};

int phone_code(auth_info_t *info)
{
    // The check fills this in besides its result; the tests drop it and look at the result and the
    // stored row instead.
    verify_taken_t taken;
    return check_phone_code(info, &taken);
}

int mail_code(auth_info_t *info)
{
    verify_taken_t taken;
    return check_mail_code(info, &taken);
}

// Backdates the code by age seconds through its start time. Storing again for the same phone
// replaces the earlier row, which lets a test renew a code.
void add_sms_code(const char *phone, const char *code, int age = 0)
{
    db_val_t v[SMSUSER_COL_NUM] = {};
    v[SMSUSER_COL_PHONE].s = const_cast<char *>(phone);
    v[SMSUSER_COL_CODE].s = const_cast<char *>(code);
    v[SMSUSER_COL_START_TIME].i = get_sys_uptime() - age;
    ASSERT_TRUE(g_smsuser_tb->add_or_replace(g_smsuser_tb, v));
}

// The default due of 77 is a marker: a delete time still at 77 afterwards shows that the check
// left it alone. Returns the row id, or 0 on failure.
int add_mail_code(const char *account, const char *code, int shares, int due = 77)
{
    db_val_t v[EMAIL_COL_NUM] = {};
    v[EMAIL_COL_ACCOUNT].s = const_cast<char *>(account);
    v[EMAIL_COL_CODE].s = const_cast<char *>(code);
    v[EMAIL_COL_SHARE_COUNT].i = shares;
    v[EMAIL_COL_DELETE_TIME].i = due;
    return g_emailuser_tb->add_or_replace(g_emailuser_tb, v);
}

// Runs SQL on the codes' database as another process.
void sql(const std::string &statements)
{
    // The statements go through a file, not the command line, because they hold both kinds of
    // quotes and the shell would interpret them.
    g_root->write("/var/run/codes.sql", statements);
    ASSERT_EQ(harness::sh("sqlite3 '" + g_root->file("/var/mem.db") + "' < '" +
                          g_root->file("/var/run/codes.sql") + "'"),
              0)
        << statements;
}

TEST(CodeCheck, SmsCodeWindowAndSingleUse)
{
    // stored exactly 3600 seconds ago: still good
    add_sms_code("555-0101", "0042", 3600);
    // Each bad request is wrong in one respect only: "wrong" has the right phone, "other" the
    // right code.
    Info wrong("555-0101", "0043"), good("555-0101", "0042"), other("555-0199", "0042");
    EXPECT_EQ(phone_code(&other), AUTH_RES_VERIFY_CODE_ERR);
    EXPECT_EQ(phone_code(&wrong), AUTH_RES_VERIFY_CODE_ERR);
    // the age is counted in whole seconds of the clock: when its second
    // turns between the store and the check, the code is 3601 seconds old
    // there, so it is stored again and checked within one second
    int first = AUTH_RES_OK;
    // A refusal counts only if the clock did not move. Stored at uptime 5000 the start is 1400;
    // checked at 5001 the age is 3601 and the refusal proves nothing, so the code is stored again.
    for (int tries = 0; tries < 3; tries++) {
        int before = get_sys_uptime();
        add_sms_code("555-0101", "0042", 3600);
        first = phone_code(&good);
        if (first == AUTH_RES_OK || get_sys_uptime() == before)
            break;
    }
    EXPECT_EQ(first, AUTH_RES_OK);
    EXPECT_EQ(phone_code(&good), AUTH_RES_VERIFY_CODE_ERR) << "used up";
    add_sms_code("555-0101", "0042", 3601);
    EXPECT_EQ(phone_code(&good), AUTH_RES_VERIFY_CODE_ERR) << "one second too late";
    // This counts the whole table, so an earlier test that left an SMS row behind would break it.
    EXPECT_EQ(g_smsuser_tb->count(g_smsuser_tb), 1) << "a refused code stays";
}

// Two shares admit two logins and refuse the third, zero admits nobody, and -1 admits without
// being counted down.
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
        int row = add_mail_code(c.account, "987654", c.shares);
        Info wrong(c.account, "111111"), good(c.account, "987654");
        EXPECT_EQ(mail_code(&wrong), AUTH_RES_VERIFY_CODE_ERR) << c.account;
        for (int r : c.results)
            EXPECT_EQ(mail_code(&good), r) << c.account;
        db_row_t *after = g_emailuser_tb->get(g_emailuser_tb, row);
        ASSERT_NE(after, nullptr);
        // Using up the shares moves the delete time from 77 to about a minute ahead; 59 leaves
        // room for the clock to tick before it is read here. Rows with 0 or -1 shares keep 77.
        if (c.shares > 0)
            EXPECT_GE(after->values[EMAIL_COL_DELETE_TIME].i, get_sys_uptime() + 59) << c.account;
        else
            EXPECT_EQ(after->values[EMAIL_COL_DELETE_TIME].i, 77) << c.account;
        EXPECT_EQ(after->values[EMAIL_COL_SHARE_COUNT].i, c.shares > 0 ? 0 : c.shares);
        // The row from get() belongs to the caller.
        free(after);
    }
    Info missing("nobody@x", "987654");
    EXPECT_EQ(mail_code(&missing), AUTH_RES_VERIFY_CODE_ERR);
}

// The fifth wrong code in a row (or as many as "auth.code.max_wrong" says)
// for one number or address deletes its code; the right one then fails too.
// A new code starts a new count.
TEST(CodeCheck, TooManyWrongCodesDeleteTheCode)
{
    struct {
        const char *what, *setting;
        bool sms;
        int allowed;
    } cases[] = {
        {"SMS, the default", "", true, 5},
        {"e-mail, the default", "", false, 5},
        {"SMS, set to 2", "2", true, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A null value removes the setting, which brings the default of 5 into force.
        ASSERT_EQ(__wrap_SetValue("auth.code.max_wrong", c.setting[0] ? c.setting : nullptr), 0);
        const char *key = c.sms ? "555-0400" : "guess@x";
        const char *code = c.sms ? "1234" : "123456";
        // the n-th code sent (its time tells it from the one before)
        auto store = [&](int n) {
            // The code text is the same each time, so the time must differ: an e-mail code is due
            // at 78 for the first store and 79 for the second.
            if (c.sms)
                add_sms_code(key, code, n);
            else
                ASSERT_TRUE(add_mail_code(key, code, 3, 77 + n));
        };
        auto check = [&](const char *given) {
            Info info(key, given);
            return c.sms ? phone_code(&info) : mail_code(&info);
        };
        auto stored = [&] {
            return c.sms ? g_smsuser_tb->count_by(g_smsuser_tb, SMSUSER_COL_PHONE, db_str(key))
                         : g_emailuser_tb->count_by(g_emailuser_tb, EMAIL_COL_ACCOUNT, db_str(key));
        };
        store(1);
        for (int i = 1; i < c.allowed; i++)
            EXPECT_EQ(check("0000"), AUTH_RES_VERIFY_CODE_ERR);
        // a new code: the wrong ones before it no longer count
        store(2);
        // With a limit of 5 this makes 4 wrong codes before the new code and 4 after it. A count
        // carried over would reach 5 on the first of these and delete the row.
        for (int i = 1; i < c.allowed; i++)
            EXPECT_EQ(check("0000"), AUTH_RES_VERIFY_CODE_ERR);
        EXPECT_EQ(stored(), 1) << "still there after one wrong code less than the limit";
        EXPECT_EQ(check("0000"), AUTH_RES_VERIFY_CODE_ERR);
        EXPECT_EQ(stored(), 0) << "deleted at the limit";
        EXPECT_EQ(check(code), AUTH_RES_VERIFY_CODE_ERR);
    }
    // Later tests need the default limit back.
    ASSERT_EQ(__wrap_SetValue("auth.code.max_wrong", nullptr), 0);
}

// A code that cannot be used up (another process's rule refuses the write)
// admits nobody, and stays as it was.
TEST(CodeCheck, ACodeThatCannotBeUsedUpAdmitsNobody)
{
    add_sms_code("555-0500", "4321");
    int row = add_mail_code("stuck@x", "654321", 2);
    // An SMS code is used up by deleting its row and an e-mail share by updating the count, so
    // each trigger blocks one of the two writes. ABORT makes the statement fail and undoes its
    // changes.
    sql("CREATE TRIGGER keep_sms BEFORE DELETE ON \"auth-smsuser\" BEGIN SELECT RAISE(ABORT, "
        "'refused'); END; CREATE TRIGGER keep_mail BEFORE UPDATE ON \"auth-email\" BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END;");
    Info sms("555-0500", "4321"), mail("stuck@x", "654321");
    // The code matches, but admitting without using it up would let it be used again, so the
    // answer is an internal error.
    EXPECT_EQ(phone_code(&sms), AUTH_RES_INTERNEL);
    EXPECT_EQ(mail_code(&mail), AUTH_RES_INTERNEL);
    sql("DROP TRIGGER keep_sms; DROP TRIGGER keep_mail;");
    db_row_t *after = g_emailuser_tb->get(g_emailuser_tb, row);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->values[EMAIL_COL_SHARE_COUNT].i, 2);
    free(after);
    EXPECT_EQ(phone_code(&sms), AUTH_RES_OK) << "the code is still there";
}

// Checks that need the online users do not take a failed read for nobody.
TEST(StoreErrors, UsersThatCannotBeReadAreNotTakenForNobody)
{
    db_val_t v[AUTH_ACCT_COL_NUM] = {};
    v[AUTH_ACCT_COL_ENABLED].i = 1;
    v[AUTH_ACCT_COL_USERNAME].s = const_cast<char *>("limited");
    v[AUTH_ACCT_COL_PASSWORD].s = const_cast<char *>("pw-limited");
    v[AUTH_ACCT_COL_ONLINE_LIMIT].i = 1;
    ASSERT_TRUE(g_acct_tb->add(g_acct_tb, v));
    reload_account(nullptr, nullptr, 0);
    Info limited("limited", "pw-limited");
    // This user has a name but no account id, so it does not count towards the limit of 1 on
    // "limited", which can log in once the table is back.
    db_val_t u[OL_COL_NUM] = {};
    u[AUTH_OL_COL_USERNAME].s = const_cast<char *>("555-0300");
    u[AUTH_OL_COL_IP].s = const_cast<char *>("10.1.3.1");
    ASSERT_TRUE(g_online_tb->add(g_online_tb, u));

    rename_table("/var/mem.db", "auth-online", "auth-online-away");
    EXPECT_EQ(check_acct_pwd(&limited), AUTH_RES_INTERNEL)
        << "an online limit nobody could check lets nobody in";
    // 0 means the users could not be dealt with; 1 means done, even when there was nobody to kick.
    EXPECT_EQ(kick_by_username("555-0300"), 0) << "the phone's users were not withdrawn";
    rename_table("/var/mem.db", "auth-online-away", "auth-online");
    EXPECT_TRUE(online("10.1.3.1"));

    EXPECT_EQ(check_acct_pwd(&limited), AUTH_RES_OK);
    EXPECT_EQ(kick_by_username("555-0300"), 1);
    EXPECT_FALSE(online("10.1.3.1"));
    EXPECT_EQ(kick_by_username("555-0300"), 1) << "nobody online under it: done all the same";
}

} // namespace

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
    std::thread bus(ravmsg_run);
    int rc = RUN_ALL_TESTS();
    // The loop has to be told to stop before join, which would otherwise wait forever; destroying
    // the thread unjoined would end the process.
    ravmsg_stop();
    bus.join();
    return rc;
}
