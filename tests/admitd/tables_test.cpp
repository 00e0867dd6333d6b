// The shared table functions of admitd, in-process on a scratch root.
#include "account.h"
#include "admitd.h"
#include "cfm.h"
#include "harness.h"
#include "netctrl_extern.h"
#include "online.h"
#include "portal_auth.h"
#include "ravmsg.h"
#include "sys.h"

#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <string>
#include <thread>

namespace
{

// Calls admitd's table functions inside the test process and checks their answers after writing
// settings, rows or files. main creates the scratch root and the broker, publishes them through
// the two globals, sets the shared account and online table handles, and runs the message loop on
// a second thread while the tests run on the first. The account table and the list built from it
// are shared state: a changed row shows in the list only after reload_account, so tests edit,
// reload and then look.
harness::TempRoot *g_root;
harness::Broker *g_broker;

// Zero-padded local date that many days from now, for example "2031-02-07". Its 10 characters and
// the NUL fit the 16 bytes of buf.
std::string date_offset(int days)
{
    time_t t = time(nullptr) + (time_t)days * 86400;
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[16];
    strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
    return buf;
}

// Fills just the three columns the expiry rule needs and leaves the rest zero. The row borrows the
// text of period, which outlives the call.
bool expired(int type, const std::string &period, int used)
{
    db_val_t v[AUTH_ACCT_COL_NUM] = {};
    v[AUTH_ACCT_COL_PERIOD_TYPE].i = type;
    v[AUTH_ACCT_COL_PERIOD].s = const_cast<char *>(period.c_str());
    v[AUTH_ACCT_COL_USED_TIME].i = used;
    return auth_acct_is_expired(v);
}

TEST(AccountExpiry, Cases)
{
    // the last valid day written without leading zeros, as a person may
    auto loose = [](int days) {
        time_t t = time(nullptr) + (time_t)days * 86400;
        struct tm tm;
        localtime_r(&t, &tm);
        return std::to_string(tm.tm_year + 1900) + "-" + std::to_string(tm.tm_mon + 1) + "-" +
               std::to_string(tm.tm_mday);
    };
    // For the PERIOD type the text is a number of hours and used is in seconds: "10" gives 36000,
    // so 35999 is still valid and 36000 is expired. Text without a number counts as zero hours and
    // is expired at once. FOREVER ignores a past date, and the unknown type 7 does not expire.
    struct {
        int type;
        std::string period;
        int used;
        bool expired;
    } cases[] = {
        {AUTH_ACCT_PERIOD_TYPE_EXPIRY, loose(0), 0, false}, // works on its last day
        {AUTH_ACCT_PERIOD_TYPE_EXPIRY, loose(-1), 0, true},
        {AUTH_ACCT_PERIOD_TYPE_EXPIRY, date_offset(30), 0, false},
        {AUTH_ACCT_PERIOD_TYPE_EXPIRY, "2024-5-1", 0, true},
        {AUTH_ACCT_PERIOD_TYPE_EXPIRY, "garbage", 0, true}, // reads as 0000-00-00
        {AUTH_ACCT_PERIOD_TYPE_PERIOD, "10", 35999, false},
        {AUTH_ACCT_PERIOD_TYPE_PERIOD, "10", 36000, true},
        {AUTH_ACCT_PERIOD_TYPE_PERIOD, "0", 0, true},
        {AUTH_ACCT_PERIOD_TYPE_PERIOD, "", 0, true},
        {AUTH_ACCT_PERIOD_TYPE_PERIOD, "abc", 0, true},
        {AUTH_ACCT_PERIOD_TYPE_FOREVER, "2000-1-1", 99999999, false},
        {7, "1", 99999, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(expired(c.type, c.period, c.used), c.expired)
            << "type " << c.type << " period '" << c.period << "' used " << c.used;
    // A missing row counts as not expired.
    EXPECT_FALSE(auth_acct_is_expired(nullptr));
}

TEST(ModuleNames, Cases)
{
    // An id without a name comes back as its decimal number, as 64 and 200 show, so a caller can
    // print the result without a null check.
    struct {
        unsigned id;
        const char *name;
    } cases[] = {{0, "DBG"},
                 {4, "PPPOE_SERVER"},
                 {48, "CONNECT_LIMIT"},
                 {54, "TC"},
                 {19, "WIFI"},
                 {67, "IPTV"},
                 {66, "_PPPOE_USERPWD_AUTOSYNCHRO"},
                 {64, "64"},
                 {65, "65"},
                 {68, "68"},
                 {200, "200"}};
    for (auto &c : cases)
        EXPECT_STREQ(api_module_id2name(c.id), c.name) << c.id;
    // The topic is "api." followed by the module's name in lower case: CONNECT_LIMIT becomes
    // api.connect_limit.
    char topic[128];
    EXPECT_STREQ(api_module_topic(NETCTRL_MODULE_CONNECT_LIMIT, topic, sizeof(topic)),
                 "api.connect_limit");
    EXPECT_STREQ(api_module_topic(NETCTRL_MODULE_PPPOE_SERVER, topic, sizeof(topic)),
                 "api.pppoe_server");
}

TEST(PortalSwitch, FollowsPoliciesUnlessInitSaysOtherwise)
{
    db_table_t *tb = get_portal_auth_table();
    ASSERT_NE(tb, nullptr);
    // The first expectation needs a table without policies, whatever rows it held before.
    tb->clear(tb);
    // With portal.auth.init at 0 the existence of a policy decides; at 1 portal.en does. Each step
    // below sets portal.en against the other source, so reading the wrong one fails the test.
    prod_cfm_set_int_val("portal.auth.init", 0);
    prod_cfm_set_int_val("portal.en", 1);
    EXPECT_FALSE(portal_is_enable()) << "no policy: off, whatever portal.en says";
    db_val_t v[PORTAL_COL_NUM] = {};
    v[PORTAL_COL_AUTH_TYPE].i = WEB_AUTH_TYPE_PASSWORD;
    ASSERT_TRUE(tb->add(tb, v));
    prod_cfm_set_int_val("portal.en", 0);
    EXPECT_TRUE(portal_is_enable());
    prod_cfm_set_int_val("portal.auth.init", 1);
    EXPECT_FALSE(portal_is_enable());
    prod_cfm_set_int_val("portal.en", 1);
    EXPECT_TRUE(portal_is_enable());
    // Puts the switch back to following the policies, so that later code does not depend on
    // portal.en.
    prod_cfm_set_int_val("portal.auth.init", 0);
}

TEST(PppoeSwitch, FirstCharacterDecides)
{
    // The text after the first character has no say: "0;1" is off despite its later 1, and " 1" is
    // off because it begins with a space.
    struct {
        const char *value;
        bool on;
    } cases[] = {{"1", true}, {"1;pppoe;x", true}, {"0;1", false}, {" 1", false}, {"", false}};
    for (auto &c : cases) {
        __wrap_SetValue("pppoeserver.info", c.value);
        EXPECT_EQ(pppoes_is_enabled() != 0, c.on) << "'" << c.value << "'";
    }
    // Setting a null value must leave the switch off, like the empty text above.
    __wrap_SetValue("pppoeserver.info", nullptr);
    EXPECT_FALSE(pppoes_is_enabled());
}

TEST(Pictures, NamesAndLoginPage)
{
    // The arguments form the file name: (1, 2, 0) looks for webAuthLogo2.jpg and (2, 2, 3) for
    // webAuthPic23.jpg. The neighbouring numbers 3 and 21 have no file and must not be found.
    g_root->write("/cfg/webpush/webAuthLogo2.jpg", "jpg");
    g_root->write("/cfg/webpush/webAuthPic23.jpg", "jpg");
    EXPECT_TRUE(pic_is_exit(1, 2, 0));
    EXPECT_FALSE(pic_is_exit(1, 3, 0));
    EXPECT_TRUE(pic_is_exit(2, 2, 3));
    EXPECT_FALSE(pic_is_exit(2, 2, 1));
    // Types 1 to 4 share one page. Outside that range the result is an empty string and not null,
    // which EXPECT_STREQ would tell apart.
    for (int t = 1; t <= 4; t++)
        EXPECT_STREQ(get_portal_rd_url(t), "authManage/webpage_showpic.html");
    for (int t : {0, 5, -1, 100})
        EXPECT_STREQ(get_portal_rd_url(t), "");
}

// Returns the result of add, which the cache test uses as the row id for set_col.
int add_account(const char *name, int on)
{
    db_val_t v[AUTH_ACCT_COL_NUM] = {};
    v[AUTH_ACCT_COL_ENABLED].i = on;
    v[AUTH_ACCT_COL_USERNAME].s = const_cast<char *>(name);
    v[AUTH_ACCT_COL_PASSWORD].s = const_cast<char *>("pw");
    v[AUTH_ACCT_COL_PERIOD_TYPE].i = AUTH_ACCT_PERIOD_TYPE_FOREVER;
    return g_acct_tb->add(g_acct_tb, v);
}

// Walks the whole list, so a duplicate entry changes the count just as a missing one does.
size_t cache_size()
{
    size_t n = 0;
    struct list_head *pos;
    list_for_each(pos, &acct_list) n++;
    return n;
}

TEST(AccountCache, HoldsExactlyTheEnabledAccounts)
{
    g_acct_tb->clear(g_acct_tb);
    add_account("alice", 1);
    add_account("bob", 0);
    int carol = add_account("carol", 1);
    // A null topic and zero length ask for a rebuild without any handled message.
    reload_account(nullptr, nullptr, 0);
    EXPECT_EQ(cache_size(), 2u);
    EXPECT_NE(acct_list_find("alice"), nullptr);
    EXPECT_EQ(acct_list_find("bob"), nullptr);
    EXPECT_NE(acct_list_find("carol"), nullptr);

    // Writes to the table alone; the cached entry for carol must survive until the next reload.
    g_acct_tb->set_col(g_acct_tb, carol, AUTH_ACCT_COL_ENABLED, db_int(0));
    EXPECT_NE(acct_list_find("carol"), nullptr) << "rows change only through a rebuild";
    // The null filter applies the change to the whole table, which is why alice is gone too after
    // the reload. The column name is quoted because ON is an SQL keyword.
    g_acct_tb->update(g_acct_tb, "`on` = 0", nullptr);
    reload_account(nullptr, nullptr, 0);
    EXPECT_EQ(cache_size(), 0u);
    EXPECT_EQ(acct_list_find("alice"), nullptr);
}

TEST(AccountCache, RebuildRelaysTheHandledMessage)
{
    add_account("dave", 1);
    // Subscribed before the reload, since a message published earlier would be missed.
    harness::BusSub relays(*g_broker, "mesh/#");
    char topic[] = "auth.update.account";
    int id = 7;
    reload_account(topic, &id, sizeof(id));
    EXPECT_TRUE(relays.wait_for("mesh/test-node/auth.update.account"));
}

// The re-application is asked for by the copy's receiving end once the rows
// are in, so the announcement relays nothing that could overtake the copy.
TEST(OnlineBroadcast, AnnouncesTheTableAndTheStartUpReset)
{
    // The format prints topic, payload length and payload. "/var/mem.db~auth-online" has 23
    // characters, so the expected 24 shows that the terminating NUL is sent as well.
    harness::BusSub bus(*g_broker, "#", "%t %l %p");
    sync_online_table();
    sync_online_rejoin();
    EXPECT_TRUE(bus.wait_for("mesh.sync.table 24 /var/mem.db~auth-online"));
    EXPECT_TRUE(bus.wait_for("mesh.sync.rejoin 24 /var/mem.db~auth-online"));
    // Checked after both announcements have arrived, so a relay sent ahead of them would already
    // be among the lines.
    EXPECT_EQ(bus.lines().find("auth.update.online.users"), std::string::npos);
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::TempRoot root;
    harness::Broker broker(root);
    g_root = &root;
    g_broker = &broker;
    // The relay test expects this node id in its topic, "mesh/test-node/...".
    __wrap_SetValue("mesh.node.id", "test-node");
    g_acct_tb = get_auth_acct_table();
    g_online_tb = get_auth_ol_table();
    std::thread bus(ravmsg_run);
    int rc = RUN_ALL_TESTS();
    // The loop is stopped and joined before broker and root are destroyed at the end of main, so
    // the thread cannot outlive what it uses.
    ravmsg_stop();
    bus.join();
    return rc;
}
