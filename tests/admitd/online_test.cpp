// Online users, used time, and account, white-list and host updates:
// admitd as a process with a real broker and the simulated module; reports
// sent on the bus, checked in the tables, the module and the "api." messages.
#include "node.h"

#include "portal_auth.h"
#include "smsuser.h"
#include "sys.h"
#include "usermgr.h"
#include "white.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <string>

namespace
{

using node::add_account;
using node::add_online;
using node::online;

// The tests put accounts and rows in place, publish a message on the bus, and then poll the
// tables, the simulated module or the relayed messages until the effect shows. They share one
// admitd process and one store through this pointer, which main sets before running them, so what
// one test leaves behind is still there for the next. For that reason they keep to their own
// account names and address ranges, and several drop their rows at the end. admitd answers
// asynchronously, so a test first waits for one sign that a message was handled and only then
// reads the related values directly.
node::Node *g;

// Switching off removes the key rather than storing a 0. The setting lives in the node's root and
// outlasts a test, so each test that turns it on turns it off again. Only EXPECT checks stand
// between the two calls, so a failed check still reaches the switch-off.
void pppoe_server(bool on)
{
    harness::sh(harness::bin("cfm") + (on ? " set pppoeserver.info 1" : " unset pppoeserver.info"),
                nullptr, g->root.path());
}

TEST(UserOnline, ReportsAreRecordedAdmittedAndLimited)
{
    // The numbers 20, 300 and 600 come back in the messages below: 20 as the connection limit sent
    // for the IP, 300 and 600 as the rates sent for the MAC.
    int bob = add_account({"bob", "pw", 1, 1, "", 0, 20, 300, 600});
    g->pub("auth.user.online", "PPPoE~bob~10.2.0.5~aa:bb:cc:dd:ee:ff");
    // This wait also guards the row checks below, which read the table once without polling: the
    // row has to be stored by the time the limit is announced.
    ASSERT_TRUE(g->wait_seen("api.connect_limit op=10,string_info=10.2.0.5~20"));
    EXPECT_TRUE(g->wait_seen("api.tc op=4,string_info=AA:BB:CC:DD:EE:FF~300~600"));
    node::OnlineRow r = online("10.2.0.5");
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.type, "PPPoE");
    EXPECT_EQ(r.user_id, bob);
    EXPECT_EQ(r.username, "bob");
    EXPECT_EQ(r.mac, "AA:BB:CC:DD:EE:FF");
    // The report has no field for an interface, and the row then reads back as the text "(null)",
    // not as an empty string.
    EXPECT_EQ(r.intf, "(null)");
    EXPECT_EQ(r.web_auth_id, 0);
    // The answer is -1 for an address the module does not hold. Zero or more means admitted, so
    // comparing with 0 alone would not tell the two apart.
    EXPECT_EQ(g->admitted("10.2.0.5"), -1) << "PPPoE users are not the kernel module's";

    // the same MAC from another service and IP replaces the row
    g->pub("auth.user.online", "relay~bob~10.2.0.6~aa:bb:cc:dd:ee:ff");
    ASSERT_TRUE(harness::wait_until([] { return online("10.2.0.6").found; }));
    // Read once, without waiting: when the new row can be seen, the old one must already be gone.
    EXPECT_FALSE(online("10.2.0.5").found);
    EXPECT_TRUE(harness::wait_until([] { return g->admitted("10.2.0.6") == 0; }));

    // refused: unknown user, short report
    g->pub("auth.user.online", "PPPoE~nobody~10.2.0.7~aa:bb:cc:dd:ee:07");
    g->pub("auth.user.online", "PPPoE~bob");
    // The number in the log line is how many fields were read, here 2 of the 4. Both refusals are
    // waited for before the table is read, so a missing row cannot just mean that the report was
    // still under way.
    EXPECT_TRUE(g->admitd->wait_output("Invalid(2) info: PPPoE~bob"));
    EXPECT_TRUE(g->admitd->wait_output("Invalid username nobody from PPPoE"));
    EXPECT_FALSE(online("10.2.0.7").found);
}

TEST(UserOnline, AReportTheModuleCannotAdmitLeavesNoRow)
{
    add_account({"nina", "pw"});
    std::string report = "Web~nina~10.2.3.1~aa:bb:cc:dd:03:01";
    // From here on the simulated module refuses to add a user, until "heal" below. The exit status
    // is asserted because the rest proves nothing if the fault was not set.
    ASSERT_EQ(
        harness::sh(harness::bin("portalmod") + " fail add_auth_user", nullptr, g->root.path()), 0);
    g->pub("auth.user.online", report);
    EXPECT_TRUE(g->admitd->wait_output(
        "User `nina` 10.2.3.1/AA:BB:CC:DD:03:01 from Web was not admitted."));
    ASSERT_EQ(harness::sh(harness::bin("portalmod") + " heal", nullptr, g->root.path()), 0);
    EXPECT_FALSE(online("10.2.3.1").found);
    // The very same report is sent again, which shows that the refused attempt left nothing behind
    // that blocks a later one.
    g->pub("auth.user.online", report);
    EXPECT_TRUE(harness::wait_until([] { return g->admitted("10.2.3.1") == 0; }));
    EXPECT_TRUE(online("10.2.3.1").found);
}

TEST(UserOffline, PortalAndPppoeReports)
{
    int acct = add_account({"olga", "pw"});
    g->pub("auth.user.online", "Web~olga~10.2.1.1~aa:bb:cc:dd:01:01");
    g->pub("auth.user.online", "PPPoE~olga~10.2.1.2~aa:bb:cc:dd:01:02");
    // The PPPoE report was sent second, so its row shows that the Web report before it has been
    // handled too, and the admission can be read without polling.
    ASSERT_TRUE(harness::wait_until([] { return online("10.2.1.2").found; }));
    ASSERT_EQ(g->admitted("10.2.1.1"), 0);
    (void)acct;

    // The user and MAC fields hold no real values here, so the row has to be found by the IP
    // alone.
    g->pub("auth.user.offline", "portal~XXX~XXX~10.2.1.1");
    EXPECT_TRUE(harness::wait_until([] { return !online("10.2.1.1").found; }));
    EXPECT_EQ(g->admitted("10.2.1.1"), -1);
    EXPECT_TRUE(g->wait_seen("api.connect_limit op=11,string_info=10.2.1.1"));

    // with the PPPoE server off no stop notice, but the user goes
    g->pub("auth.user.offline", "PPPoE~olga~AA:BB:CC:DD:01:02~10.2.1.2");
    EXPECT_TRUE(harness::wait_until([] { return !online("10.2.1.2").found; }));
    // This is read only after the row has gone, so the offline report is known to have been
    // handled when no notice is found.
    EXPECT_TRUE(g->seen("api.pppoe_server").empty());
    pppoe_server(true);
    // No row exists for 10.2.1.9. The stop notice is expected all the same, since it follows the
    // report and not the online table.
    g->pub("auth.user.offline", "PPPoE~olga~AA:BB:CC:DD:01:02~10.2.1.9");
    EXPECT_TRUE(g->wait_seen("api.pppoe_server op=13,string_info=10.2.1.9"));
    pppoe_server(false);
    g->pub("auth.user.offline", "short~report");
    EXPECT_TRUE(g->admitd->running());
}

TEST(OnlineUsers, ACopiedTableIsAppliedAgain)
{
    int acct = add_account({"rita", "pw", 1, 1, "", 0, 7, 70, 700});
    int gone = add_account({"gone", "pw"});
    // The account is deleted directly in the table and no message is published, so admitd is not
    // told. Its id then belongs to no account, which is what the fourth row below needs.
    get_auth_acct_table()->del(get_auth_acct_table(), gone);
    // as another node's table copy would leave it
    add_online("Web", "10.2.2.1", acct, "br0", "AA:00:00:00:02:01");
    // User id 0 stands for a guest without an account. Such a row must be admitted, whereas the id
    // of a deleted account must be refused.
    add_online("Web", "10.2.2.2", 0, "br0", "AA:00:00:00:02:02");
    add_online("PPPoE", "10.2.2.3", acct, nullptr, "AA:00:00:00:02:03");
    add_online("Web", "10.2.2.4", gone, "br0", "AA:00:00:00:02:04");
    g->pub("auth.update.online.users", "");
    EXPECT_TRUE(g->admitd->wait_output("Invalid account " + std::to_string(gone) + " from Web"));
    EXPECT_TRUE(harness::wait_until([] { return g->admitted("10.2.2.2") == 0; }));
    EXPECT_EQ(g->admitted("10.2.2.1"), 0);
    EXPECT_EQ(g->admitted("10.2.2.3"), -1);
    EXPECT_EQ(g->admitted("10.2.2.4"), -1);
    // The PPPoE row is not admitted to the module but still gets its account's connection limit,
    // 7. The rates 70 and 700 below come from the same account.
    EXPECT_TRUE(g->wait_seen("api.connect_limit op=10,string_info=10.2.2.3~7"));
    EXPECT_TRUE(g->wait_seen("api.tc op=4,string_info=AA:00:00:00:02:01~70~700"));
    EXPECT_TRUE(online("10.2.2.4").found) << "left in the table, only not admitted";
    // The rows are dropped so that the re-applications of later tests do not meet them, above all
    // the one whose account is gone.
    for (const char *ip : {"10.2.2.1", "10.2.2.2", "10.2.2.3", "10.2.2.4"})
        get_auth_ol_table()->del_by(get_auth_ol_table(), AUTH_OL_COL_IP, db_str(ip));
}

// Counts the online rows that carry this account id. Called with 0 it would count the guests.
int users_of(int acct)
{
    return get_auth_ol_table()->count_by(get_auth_ol_table(), AUTH_OL_COL_USER_ID, db_int(acct));
}

void three_users(int acct, int net)
{
    for (int i = 1; i <= 3; i++) {
        std::string ip = "10.2." + std::to_string(net) + "." + std::to_string(i);
        std::string mac = "AA:00:00:00:" + std::to_string(10 + net) + ":0" + std::to_string(i);
        add_online("Web", ip, acct, "br0", mac.c_str());
    }
}

TEST(AccountUpdate, EditsRenewQuotaAndKickOrRelimitUsers)
{
    // The account starts with 3600 as its used time, so a renewal can be seen as the fall to 0.
    int quota =
        add_account({"quota", "pw", 1, AUTH_ACCT_PERIOD_TYPE_PERIOD, "1", 0, 5, 1, 2, 3600});
    int off = add_account({"off", "pw"});
    // The 2 is the number of users the account may have at once, and it is about to get three. For
    // the next account that value is 0, which sets no such limit.
    int lim2 = add_account({"lim2", "pw", 1, 1, "", 2});
    int lim0 = add_account({"lim0", "pw", 1, 1, "", 0, 9, 11, 22});
    three_users(quota, 10);
    three_users(off, 11);
    three_users(lim2, 12);
    three_users(lim0, 13);

    // The payload is the int's own bytes, not its digits as text, hence the call that takes a
    // pointer and a size.
    g->pub_bytes("auth.update.account", &quota, sizeof(quota));
    EXPECT_TRUE(harness::wait_until(
        [&] { return node::account_col(quota, AUTH_ACCT_COL_USED_TIME) == 0; }));
    EXPECT_EQ(users_of(quota), 3) << "a renewed quota keeps its users";

    // The table is changed before the message goes out, because the message carries only the id
    // and the new state has to be read from the table.
    get_auth_acct_table()->set_col(get_auth_acct_table(), off, AUTH_ACCT_COL_ENABLED, db_int(0));
    g->pub_bytes("auth.update.account", &off, sizeof(off));
    EXPECT_TRUE(harness::wait_until([&] { return users_of(off) == 0; }));

    g->pub_bytes("auth.update.account", &lim2, sizeof(lim2));
    // Three users against a limit of 2 costs all three their place, not just the one too many.
    EXPECT_TRUE(harness::wait_until([&] { return users_of(lim2) == 0; }));

    pppoe_server(true);
    g->pub_bytes("auth.update.account", &lim0, sizeof(lim0));
    EXPECT_TRUE(g->wait_seen("api.pppoe_server op=9,order=" + std::to_string(lim0)));
    // The limit and the rates are each checked for a different one of the three users, which shows
    // that the update goes through the account's rows and does not stop at the first.
    EXPECT_TRUE(g->wait_seen("api.connect_limit op=10,string_info=10.2.13.3~9"));
    EXPECT_TRUE(g->wait_seen("api.tc op=4,string_info=AA:00:00:00:23:02~11~22"));
    EXPECT_EQ(users_of(lim0), 3);
    pppoe_server(false);

    // fewer than four bytes: ignored; an unknown id changes nothing
    g->pub_bytes("auth.update.account", "ab", 2);
    int unknown = 99999;
    g->pub_bytes("auth.update.account", &unknown, sizeof(unknown));
    g->reload();
    EXPECT_EQ(users_of(lim0), 3);
    EXPECT_TRUE(g->admitd->running());
}

TEST(AccountDelete, KicksTheListedAccountsAndRelaysTheList)
{
    int a = add_account({"del-a", "pw"});
    int b = add_account({"del-b", "pw"});
    int keep = add_account({"del-keep", "pw"});
    three_users(a, 20);
    three_users(b, 21);
    three_users(keep, 22);
    // The middle piece is no number. It must neither end the reading of the list nor kick anybody:
    // the account after it still has to lose its users.
    std::string list = std::to_string(a) + "~x~" + std::to_string(b);
    g->pub("auth.delete.account", list);
    EXPECT_TRUE(harness::wait_until([&] { return users_of(a) == 0 && users_of(b) == 0; }));
    EXPECT_EQ(users_of(keep), 3);
    // The list is passed on exactly as it came, with the unusable piece still in it.
    EXPECT_TRUE(g->wait_seen("mesh/" + g->id + "/auth.delete.account " + list));
}

TEST(AccountDelete, PiecesThatAreNoAccountIdKickNobody)
{
    int a = add_account({"del-c", "pw"});
    three_users(a, 23);
    // guests without an account: "user id" 0
    add_online("Web", "10.2.24.1", 0, "br0", "AA:00:00:00:24:01");
    add_online("wewifi", "10.2.24.2", 0, "br0", "AA:00:00:00:24:02");
    // These lists read as ids of 0 only: "x~-1" gives 0 and 0, and 99999999999 is beyond an int
    // and gives 0 as well. Deleting by that id would take the two guests above offline, so 0 has
    // to be skipped.
    for (const char *list : {"", "~", "0", "x~-1", "99999999999"})
        g->pub("auth.delete.account", list);
    // A trailing separator adds an empty piece, so this list reads as the account's id and a 0.
    // The account's users must go and the guests must stay.
    std::string trailing = std::to_string(a) + "~";
    g->pub("auth.delete.account", trailing);
    // This list was published last, so its relay shows that the earlier ones have been handled
    // too. The checks below can then read the table directly.
    EXPECT_TRUE(g->wait_seen("mesh/" + g->id + "/auth.delete.account " + trailing));
    EXPECT_EQ(users_of(a), 0);
    EXPECT_TRUE(online("10.2.24.1").found);
    EXPECT_TRUE(online("10.2.24.2").found);
    for (const char *ip : {"10.2.24.1", "10.2.24.2"})
        get_auth_ol_table()->del_by(get_auth_ol_table(), AUTH_OL_COL_IP, db_str(ip));
}

TEST(WhiteList, EntriesHostNamesAndRemarksReachTheModule)
{
    db_table_t *white = get_auth_white_table();
    db_table_t *clients = get_usermgr_table();
    // The row array starts zeroed, so columns not named here are stored as zero or null. The cast
    // is needed because the value's string member is not const.
    auto entry = [&](int on, int type, const char *addr) {
        db_val_t v[AUTH_WHITE_COL_NUM] = {};
        v[AUTH_WHITE_COL_ENABLED].i = on;
        v[AUTH_WHITE_COL_TYPE].i = type;
        v[AUTH_WHITE_COL_ADDR].s = const_cast<char *>(addr);
        return white->add(white, v);
    };
    auto client = [&](const char *mac, const char *host, const char *remark) {
        db_val_t v[USERMGR_COL_NUM] = {};
        v[USERMGR_COL_MAC].s = const_cast<char *>(mac);
        v[USERMGR_COL_HOSTNAME].s = const_cast<char *>(host);
        v[USERMGR_COL_REMARK].s = const_cast<char *>(remark);
        clients->add(clients, v);
    };
    entry(1, AUTH_WHITE_IP, "10.9.9.9");
    entry(0, AUTH_WHITE_IP, "10.9.9.8");
    entry(1, AUTH_WHITE_MAC, "00:00:00:00:00:01");
    // A host-name entry stands for the MACs of the clients that have the word as their host name
    // or as their remark. Of the clients below, 0a and 0b match by name, 0c by remark and 0d not
    // at all. With the plain MAC entry that makes four.
    entry(1, AUTH_WHITE_HOSTNAME, "printer");
    client("00:00:00:00:00:0a", "printer", "");
    client("00:00:00:00:00:0b", "printer", "office");
    client("00:00:00:00:00:0c", "laptop", "printer");
    client("00:00:00:00:00:0d", "phone", "");
    g->pub("auth.update.white", "");
    ASSERT_TRUE(harness::wait_until([] { return g->white("Mac").size() == 4; }));
    std::vector<std::string> macs = g->white("Mac");
    std::vector<std::string> want = {"00:00:00:00:00:01", "00:00:00:00:00:0a", "00:00:00:00:00:0b",
                                     "00:00:00:00:00:0c"};
    // The module's order is not part of what is tested, so the list is sorted before it is
    // compared.
    std::sort(macs.begin(), macs.end());
    EXPECT_EQ(macs, want);
    EXPECT_EQ(g->white("Ip"), std::vector<std::string>{"10.9.9.9"});

    // a host-name change rebuilds the lists
    clients->set_col(clients, 4, USERMGR_COL_HOSTNAME, db_str("printer"));
    // The client's row was renamed before this message, so the host-name entry now matches 0d as
    // well and the MAC list grows from four to five.
    g->pub("auth.update.hostname", "00:00:00:00:00:0d~printer");
    EXPECT_TRUE(harness::wait_until([] { return g->white("Mac").size() == 5; }));

    // no entry left in force: the module's lists are emptied
    white->update(white, "`enabled` = 0", nullptr);
    g->pub("auth.update.white", "");
    EXPECT_TRUE(harness::wait_until([] { return g->white("Mac").empty(); }));
    EXPECT_TRUE(g->white("Ip").empty());
}

TEST(UserIp, AChangedIpMovesTheConnectionLimit)
{
    int acct = add_account({"ivan", "pw", 1, 1, "", 0, 44});
    add_online("Web", "10.2.30.1", acct, "br0", "AA:00:00:00:30:01");
    add_online("PPPoE", "10.2.30.2", acct, nullptr, "AA:00:00:00:30:02");
    g->pub("auth.update.ip", "aa:00:00:00:30:01~10.2.30.11");
    // The report writes the MAC in lower case and the row holds it in upper case, so the match
    // must not depend on case.
    EXPECT_TRUE(harness::wait_until([] { return online("10.2.30.11").found; }));
    // The limit is tied to an address, so a move takes two messages: one lifts it from the old IP,
    // the other sets the account's 44 on the new one.
    EXPECT_TRUE(g->wait_seen("api.connect_limit op=11,string_info=10.2.30.1"));
    EXPECT_TRUE(g->wait_seen("api.connect_limit op=10,string_info=10.2.30.11~44"));
    g->pub("auth.update.ip", "aa:00:00:00:30:02~10.2.30.12");
    // The update is relayed although the local row does not change. Waiting for the relay makes
    // sure it was handled before the row is checked for its old IP.
    EXPECT_TRUE(g->wait_seen("mesh/" + g->id + "/auth.update.ip aa:00:00:00:30:02~10.2.30.12"));
    EXPECT_TRUE(online("10.2.30.2").found) << "PPPoE users keep their IP";
}

// Another process takes a table away for a moment (as a failing store would
// leave it): the reads fail, and the module keeps what it holds.
void rename_table(const std::string &db_rel, const std::string &from, const std::string &to)
{
    // The double quotes are for SQL, since the table names contain a hyphen, and the single quotes
    // are for the shell, so the arguments must contain neither. A failed assertion leaves only
    // this helper: the calling test goes on.
    ASSERT_EQ(harness::sh("sqlite3 '" + g->root.file(db_rel) + "' 'ALTER TABLE \"" + from +
                          "\" RENAME TO \"" + to + "\"'"),
              0);
}

TEST(StoreErrors, AFailedReadLeavesTheModuleAsItIs)
{
    db_val_t v[AUTH_WHITE_COL_NUM] = {};
    v[AUTH_WHITE_COL_ENABLED].i = 1;
    v[AUTH_WHITE_COL_TYPE].i = AUTH_WHITE_IP;
    v[AUTH_WHITE_COL_ADDR].s = const_cast<char *>("10.9.8.7");
    ASSERT_TRUE(get_auth_white_table()->add(get_auth_white_table(), v));
    g->pub("auth.update.white", "");
    // When the tests run in file order, the white-list test has disabled its entries by now, so
    // the single address here is the one just added.
    ASSERT_TRUE(harness::wait_until([] { return g->white("Ip").size() == 1; }));
    add_online("Web", "10.2.50.1", 0, "br0", "AA:00:00:00:50:01");
    g->pub("auth.update.online.users", "");
    ASSERT_TRUE(harness::wait_until([] { return g->admitted("10.2.50.1") == 0; }));

    // The white list and the online rows are kept in different database files, so each failure is
    // set up and undone separately.
    rename_table("/cfg/db/default.db", "auth-white", "auth-white-away");
    g->pub("auth.update.white", "");
    EXPECT_TRUE(g->admitd->wait_output("Cannot read the white list: the module keeps its lists."));
    // The list must still hold the address. An unreadable table treated as an empty one would have
    // cleared it.
    EXPECT_EQ(g->white("Ip"), std::vector<std::string>{"10.9.8.7"});
    rename_table("/cfg/db/default.db", "auth-white-away", "auth-white");

    rename_table("/var/mem.db", "auth-online", "auth-online-away");
    g->pub("auth.update.online.users", "");
    EXPECT_TRUE(
        g->admitd->wait_output("Cannot read the online users: the module keeps its admissions."));
    EXPECT_EQ(g->admitted("10.2.50.1"), 0);
    // Changing everybody's rates also starts from the online table, so the same missing table has
    // to stop this message as well.
    g->pub("auth.update.speed.all", "1~2");
    EXPECT_TRUE(g->admitd->wait_output("Cannot read the online users: no rates were changed."));
    rename_table("/var/mem.db", "auth-online-away", "auth-online");
    g->reload();
    EXPECT_TRUE(g->seen("mesh/" + g->id + "/auth.update.speed.all").empty())
        << "what was not done here is not relayed to the other nodes";
    get_auth_ol_table()->del_by(get_auth_ol_table(), AUTH_OL_COL_IP, db_str("10.2.50.1"));
}

// A re-application the module cannot take is reported, and claims nothing:
// the module keeps the admissions it had, and the next one catches up.
TEST(StoreErrors, AReApplicationTheModuleCannotTakeIsReported)
{
    auto portalmod = [](const std::string &args) {
        return harness::sh(harness::bin("portalmod") + " " + args, nullptr, g->root.path());
    };
    add_online("Web", "10.2.51.1", 0, "br0", "AA:00:00:00:51:01");
    g->pub("auth.update.online.users", "");
    ASSERT_TRUE(harness::wait_until([] { return g->admitted("10.2.51.1") == 0; }));
    // Only the end of the batch fails, so single additions may succeed and the round as a whole
    // still does not take effect.
    ASSERT_EQ(portalmod("fail batch_end"), 0);
    // The second row makes a failed round visible: the first address has to stay admitted while
    // this one must not appear.
    add_online("Web", "10.2.51.2", 0, "br0", "AA:00:00:00:51:02");
    g->pub("auth.update.online.users", "");
    EXPECT_TRUE(g->admitd->wait_output("km_portal_batch_end failed!"));
    EXPECT_TRUE(g->admitd->wait_output(
        "Cannot re-apply the online users: the module keeps its admissions."));
    EXPECT_EQ(g->admitted("10.2.51.1"), 0);
    EXPECT_EQ(g->admitted("10.2.51.2"), -1);
    ASSERT_EQ(portalmod("heal batch_end"), 0);
    // Nothing in the table has changed since the failed round, so the repeated message alone has
    // to bring the second guest in.
    g->pub("auth.update.online.users", "");
    EXPECT_TRUE(harness::wait_until([] { return g->admitted("10.2.51.2") == 0; }));
    EXPECT_EQ(g->admitted("10.2.51.1"), 0);
    for (const char *ip : {"10.2.51.1", "10.2.51.2"})
        get_auth_ol_table()->del_by(get_auth_ol_table(), AUTH_OL_COL_IP, db_str(ip));
}

// A portal guest's row as a login (or a copy from another node) leaves it:
// its policy, its start as local time `started` seconds ago, its end (0:
// none stored).
void add_portal_row(const std::string &ip, const std::string &mac, int policy, long started,
                    long long end)
{
    char start[32];
    time_t at = time(nullptr) - started;
    struct tm tm;
    localtime_r(&at, &tm);
    strftime(start, sizeof(start), "%Y-%m-%d %H:%M:%S", &tm);
    db_table_t *ol = get_auth_ol_table();
    // The zeroed array leaves the user id at 0, so the row is a guest's and no account is looked
    // up for it.
    db_val_t v[OL_COL_NUM] = {};
    v[AUTH_OL_COL_TYPE].s = const_cast<char *>("Web");
    v[AUTH_OL_COL_IP].s = const_cast<char *>(ip.c_str());
    v[AUTH_OL_COL_MAC].s = const_cast<char *>(mac.c_str());
    v[AUTH_OL_COL_INTF].s = const_cast<char *>("br0");
    v[AUTH_OL_COL_START_TIME].s = start;
    v[AUTH_OL_COL_WEB_AUTH_ID].i = policy;
    v[AUTH_OL_COL_END_TIME].l = end;
    ASSERT_TRUE(ol->add(ol, v));
}

// Removes the row from the table only. Nothing is published, so an admission the module holds for
// the address is not withdrawn by this call.
void drop_row(const std::string &ip)
{
    get_auth_ol_table()->del_by(get_auth_ol_table(), AUTH_OL_COL_IP, db_str(ip.c_str()));
}

// Every re-application admits each row for what is left of its time, bound
// to its device, and keeps the idle time of those admitted before; a row
// whose time is up is not admitted again but goes offline.
TEST(OnlineUsers, EachRowIsAdmittedAgainForWhatIsLeftOfItsTime)
{
    int two_hours = node::add_policy(WEB_AUTH_TYPE_NO_PASSWORD, 2);
    int no_hours = node::add_policy(WEB_AUTH_TYPE_NO_PASSWORD, 0);
    // Taken once, so that the stored ends in the table below share one starting point.
    long long now = time(nullptr);
    struct Case {
        const char *ip, *mac;
        int policy;
        long started;
        long long end;
        long lo, hi; // the admission's ExpireTime; -1: not admitted, and the row gone
    };
    // A stored end comes before the policy: the first row has 500 seconds left, though its start
    // plus two hours would give 7100. Without an end, the second row gets 7200 - 3600 = 3600. The
    // last started 10800 seconds ago, past its 7200, and is over. The lower bounds allow 20
    // seconds for a slow run.
    const Case cases[] = {
        {"10.2.60.1", "AA:00:00:00:60:01", two_hours, 100, now + 500, 480, 500},
        {"10.2.60.2", "AA:00:00:00:60:02", two_hours, 3600, 0, 3580, 3600}, // no stored end
        {"10.2.60.3", "AA:00:00:00:60:03", no_hours, 100, 0, 0, 0}, // the module's online time
        {"10.2.60.4", "AA:00:00:00:60:04", 0, 100, 0, 0, 0},        // no policy
        {"10.2.60.5", "AA:00:00:00:60:05", two_hours, 100, now - 10, -1, -1},
        {"10.2.60.6", "AA:00:00:00:60:06", two_hours, 3 * 3600, 0, -1, -1},
    };
    for (const Case &c : cases)
        add_portal_row(c.ip, c.mac, c.policy, c.started, c.end);
    g->pub("auth.update.online.users", "");
    ASSERT_TRUE(harness::wait_until([] { return g->admitted("10.2.60.1") > 0; }));
    // One admission, one removal and then the barrier are waited for, because the loop below reads
    // every row once and must not meet a round that is half done.
    ASSERT_TRUE(harness::wait_until([] { return !online("10.2.60.5").found; }));
    ASSERT_TRUE(g->barrier());
    long active = g->admitted("10.2.60.1", "Active");
    for (const Case &c : cases) {
        long t = g->admitted(c.ip);
        EXPECT_TRUE(t >= c.lo && t <= c.hi) << c.ip << " admitted for " << t;
        EXPECT_EQ(online(c.ip).found, c.lo >= 0) << c.ip;
        if (c.lo >= 0) {
            std::string mac = c.mac;
            // The rows hold their MACs in upper case and the module reports them in lower case.
            std::transform(mac.begin(), mac.end(), mac.begin(), ::tolower);
            EXPECT_EQ(g->admitted_mac(c.ip), mac) << c.ip;
        }
    }

    // once the module's clock moved on, another re-application renews the
    // times and leaves the idle time as it was
    long since = g->admitted("10.2.60.1", "Since");
    // Without this wait the second round could fall on the same clock reading, and a renewed
    // "Since" could not be told from the old one.
    ASSERT_TRUE(harness::wait_until([&] { return get_sys_uptime() > since; }));
    g->pub("auth.update.online.users", "");
    ASSERT_TRUE(harness::wait_until([&] { return g->admitted("10.2.60.1", "Since") > since; }));
    EXPECT_EQ(g->admitted("10.2.60.1", "Active"), active);
    EXPECT_GT(g->admitted("10.2.60.1"), 0);
    for (const Case &c : cases)
        drop_row(c.ip);
}

// Reports of other services name a MAC, an IPv4 address and a type word,
// each whole; anything else is refused with a log line, and nothing stored.
TEST(UserOnline, ReportsWithoutAMacAnIpAndATypeAreRefused)
{
    add_account({"vera", "pw"});
    struct Case {
        const char *report, *log;
    };
    // Each report has one bad field, and the log line must end with the report exactly as sent. A
    // "%s" as type therefore has to show up as those two characters and not be taken as a format.
    const Case cases[] = {
        {"Web~vera~10.2.61.1~ZZ:ZZ", "Refused online report: not a valid MAC: "},
        {"Web~vera~10.2.61.1~aa:bb:cc:dd:61:01junk", "Refused online report: not a valid MAC: "},
        {"Web~vera~garbage~aa:bb:cc:dd:61:02", "Refused online report: not a valid IP: "},
        {"Web~vera~192.168.100.2001~aa:bb:cc:dd:61:03", "Invalid(3) info: "}, // too long
        {"%s~vera~10.2.61.4~aa:bb:cc:dd:61:04", "Refused online report: not a valid type: "},
        {"Web Portal~vera~10.2.61.5~aa:bb:cc:dd:61:05",
         "Refused online report: not a valid type: "},
    };
    for (const Case &c : cases) {
        g->pub("auth.user.online", c.report);
        EXPECT_TRUE(g->admitd->wait_output(std::string(c.log) + c.report)) << c.report;
    }
    for (const char *ip : {"10.2.61.1", "garbage", "192.168.100.200", "10.2.61.4", "10.2.61.5"})
        EXPECT_FALSE(online(ip).found) << ip;

    // a good report is admitted, bound to the device, for the module's online time
    g->pub("auth.user.online", "relay~vera~10.2.61.9~aa:bb:cc:dd:61:09");
    ASSERT_TRUE(harness::wait_until([] { return g->admitted("10.2.61.9") == 0; }));
    EXPECT_EQ(g->admitted_mac("10.2.61.9"), "aa:bb:cc:dd:61:09");
    drop_row("10.2.61.9");
}

// A new address moves the row and its admission: the old address is
// withdrawn, the new one admitted for what is left, bound to the device.
// What is not a MAC and an IPv4 address, each whole, changes nothing.
TEST(UserIp, ANewAddressMovesTheAdmissionAndBadOnesAreRefused)
{
    int policy = node::add_policy(WEB_AUTH_TYPE_NO_PASSWORD, 1);
    // The stored end leaves 900 seconds, well under the policy's hour. The time granted after the
    // move therefore shows which of the two was used.
    add_portal_row("10.2.62.1", "02:00:00:00:01:01", policy, 60, time(nullptr) + 900);
    g->pub("auth.update.online.users", "");
    ASSERT_TRUE(harness::wait_until([] { return g->admitted("10.2.62.1") > 0; }));
    const char *const refused[] = {
        "02:00:00:00:01:01~not-an-ip",     "02:00:00:00:01:01~192.168.100.2001",
        "02:00:00:00:01:01~10.2.62.2x",    "not-a-mac~10.2.62.2",
        "02:00:00:00:01:01junk~10.2.62.2",
    };
    for (const char *r : refused) {
        g->pub("auth.update.ip", r);
        EXPECT_TRUE(g->admitd->wait_output(
            std::string("Refused IP update: not a MAC and an IPv4 address: ") + r))
            << r;
    }
    // Each refusal has been seen in the log by now, so these direct reads show the state after all
    // five bad updates.
    EXPECT_TRUE(online("10.2.62.1").found);
    EXPECT_GT(g->admitted("10.2.62.1"), 0);

    g->pub("auth.update.ip", "02:00:00:00:01:01~10.2.62.2");
    ASSERT_TRUE(harness::wait_until([] { return online("10.2.62.2").found; }));
    EXPECT_TRUE(harness::wait_until([] { return g->admitted("10.2.62.2") > 0; }));
    long t = g->admitted("10.2.62.2");
    // A move must not start the time afresh: counting the policy's hour again would give about
    // 3600. The range allows just under 20 seconds for the steps since the row was added.
    EXPECT_TRUE(t > 880 && t <= 900) << t;
    EXPECT_EQ(g->admitted_mac("10.2.62.2"), "02:00:00:00:01:01");
    EXPECT_EQ(g->admitted("10.2.62.1"), -1) << "the old address is withdrawn";
    drop_row("10.2.62.2");
}

// Runs after the others that need online users: it withdraws everybody.
TEST(ResetAll, WithdrawsEveryUserAndCode)
{
    add_online("Web", "10.2.40.1", 0, "br0", "AA:00:00:00:40:01");
    db_val_t code[SMSUSER_COL_NUM] = {};
    code[SMSUSER_COL_PHONE].s = const_cast<char *>("5550100");
    code[SMSUSER_COL_CODE].s = const_cast<char *>("1111");
    get_smsuser_table()->add(get_smsuser_table(), code);
    g->pub("auth.update.online.users", "");
    // The guest has to be admitted first. Otherwise the -1 expected after the reset would already
    // be true before it.
    ASSERT_TRUE(harness::wait_until([] { return g->admitted("10.2.40.1") == 0; }));
    pppoe_server(true);
    g->pub("auth.reset.account.all", "");
    EXPECT_TRUE(
        harness::wait_until([] { return get_auth_ol_table()->count(get_auth_ol_table()) == 0; }));
    EXPECT_TRUE(
        harness::wait_until([] { return get_smsuser_table()->count(get_smsuser_table()) == 0; }));
    EXPECT_TRUE(harness::wait_until([] { return g->admitted("10.2.40.1") == -1; }));
    EXPECT_TRUE(g->wait_seen("api.pppoe_server op=3"));
    EXPECT_TRUE(g->wait_seen("api.connect_limit op=12"));
    pppoe_server(false);
}

} // namespace

// The order matters: the namespace is entered before the node exists and admitd is started, and
// the pointer is set before the tests use it. The node is a local variable here, so it stays valid
// until the last test has returned.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::enter_private_netns();
    node::Node n("node-one", false);
    g = &n;
    n.start_admitd();
    return RUN_ALL_TESTS();
}
