// What a failed read of the store leaves undone is not lost: kicks and
// account edits wait and are done when the store answers again, and the
// account cache is kept (less the accounts that changed) until it can be
// rebuilt. admitd as a process with a real broker, the simulated module and
// the form-handler stand-in; another process takes a table away for a while
// (ALTER TABLE ... RENAME), as a failing store would leave it. Likewise what
// the module refused (portalmod fail) is done when it takes it.
#include "node.h"

#include "portal_auth.h"
#include "sys.h"
#include "module_file.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace
{

using node::add_account;
using node::add_online;
using node::online;

node::Node *g;
int g_policy;

const char kOnlineDb[] = "/var/mem.db";
const char kAcctDb[] = "/cfg/db/auth.db";
const char kPortalDb[] = "/cfg/db/default.db";

// Runs one statement on the database as another process would.
void sql(const std::string &db_rel, const std::string &statement)
{
    std::string file = g->root.file("/var/run/statement.sql");
    std::ofstream(file) << statement << ";\n";
    ASSERT_EQ(harness::sh("sqlite3 '" + g->root.file(db_rel) + "' < '" + file + "'"), 0)
        << statement;
}

// Takes the table away from admitd, and brings it back.
void take_away(const std::string &db_rel, const std::string &table)
{
    sql(db_rel, "ALTER TABLE \"" + table + "\" RENAME TO \"" + table + "-away\"");
}
void bring_back(const std::string &db_rel, const std::string &table)
{
    sql(db_rel, "ALTER TABLE \"" + table + "-away\" RENAME TO \"" + table + "\"");
}

// Rows added as the mesh copy would leave them, then admitted by admitd.
void admitted_rows(const std::vector<std::string> &ips)
{
    g->pub("auth.update.online.users", "");
    ASSERT_TRUE(harness::wait_until([&] {
        for (auto &ip : ips)
            if (g->admitted(ip) != 0)
                return false;
        return true;
    }));
}

// A password login; the result code the form handler got.
std::string login(const std::string &user, const std::string &pw, const std::string &ip,
                  const std::string &mac)
{
    size_t before = g->callbacks().size();
    g->pub("auth.request.auth",
           "Web~" + user + "~" + pw + "~" + mac + "~" + ip + "~r~" + std::to_string(g_policy));
    if (!harness::wait_until([&] { return g->callbacks().size() > before; }, 10000))
        return "(no callback)";
    std::string cb = g->callbacks()[before];
    size_t p = cb.find("&data=");
    return p == std::string::npos ? "?" : cb.substr(p + 6, cb.find('~', p) - p - 6);
}

TEST(Kick, AKickThatCannotReadTheUsersWaitsAndIsDoneAtTheNextKick)
{
    int kim = add_account({"kim", "pw-kim"});
    add_online("Web", "10.6.0.1", kim, "br0", "AA:00:00:00:06:01");
    add_online("Web", "10.6.0.2", 0, "eth7", "AA:00:00:00:06:02");
    add_online("Web", "10.6.0.3", 0, "br0", "AA:00:00:00:06:03");
    admitted_rows({"10.6.0.1", "10.6.0.2", "10.6.0.3"});
    size_t announced = g->seen("mesh.sync.table").size();

    take_away(kOnlineDb, "auth-online");
    g->pub_bytes("auth.user.kick.id", &kim, sizeof(kim));
    g->pub("auth.user.kick.interface", "eth7");
    EXPECT_TRUE(g->admitd->wait_output("Cannot read the online users: the kick by user id `" +
                                       std::to_string(kim) + "` waits for a retry."));
    EXPECT_TRUE(g->admitd->wait_output(
        "Cannot read the online users: the kick by interface `eth7` waits for a retry."));
    ASSERT_TRUE(g->barrier());
    EXPECT_EQ(g->admitted("10.6.0.1"), 0) << "nothing was done";
    EXPECT_EQ(g->admitted("10.6.0.2"), 0);
    EXPECT_EQ(g->seen("mesh.sync.table").size(), announced) << "nor announced as done";

    bring_back(kOnlineDb, "auth-online");
    // any later kick does the waiting ones first
    g->pub("auth.user.kick.type", "no-such-type");
    EXPECT_TRUE(harness::wait_until([] { return g->admitted("10.6.0.1") == -1; }));
    EXPECT_TRUE(harness::wait_until([] { return g->admitted("10.6.0.2") == -1; }));
    EXPECT_TRUE(harness::wait_until([] { return !online("10.6.0.1").found; }));
    EXPECT_TRUE(harness::wait_until([] { return !online("10.6.0.2").found; }));
    EXPECT_EQ(g->admitted("10.6.0.3"), 0) << "a user no kick named stays";
    EXPECT_TRUE(harness::wait_until([&] { return g->seen("mesh.sync.table").size() > announced; }));
}

// Every delete of the online row of ip fails, as a store that cannot write
// would leave it, while the row can still be read (the trigger's statement
// is an error of the store, not a refused value); and the row is let go.
void hold_row(const std::string &ip)
{
    sql(kOnlineDb, "CREATE TRIGGER \"hold-" + ip +
                       "\" BEFORE DELETE ON \"auth-online\" WHEN "
                       "OLD.\"ip\" = '" +
                       ip + "' BEGIN SELECT abs(-9223372036854775808); END");
}
void release_row(const std::string &ip)
{
    sql(kOnlineDb, "DROP TRIGGER \"hold-" + ip + "\"");
}

// The "withdrawn" events of ip seen on the bus so far.
size_t withdrawals(const std::string &ip)
{
    size_t n = 0;
    for (const std::string &ev : g->seen("admitd.event"))
        if (ev.find("\"withdrawn\"") != std::string::npos &&
            ev.find("\"" + ip + "\"") != std::string::npos)
            n++;
    return n;
}

// A withdrawn guest whose row cannot be deleted stays online in the table
// and the kick waits; the maintenance run does it again once the row can
// go, withdrawing only the rows still there.
TEST(Kick, AKickWhoseRowCannotBeDeletedIsDoneAgainAtTheMaintenanceRun)
{
    int jo = add_account({"jo", "pw-jo"});
    struct Case {
        bool by_id; // else by the interface "eth8"
        std::string held, gone, waits;
    } cases[] = {
        {true, "10.6.3.1", "10.6.3.2", "user id `" + std::to_string(jo) + "`"},
        {false, "10.6.3.3", "10.6.3.4", "interface `eth8`"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.waits);
        const char *intf = c.by_id ? "br0" : "eth8";
        add_online("Web", c.held, c.by_id ? jo : 0, intf, "AA:00:00:00:06:31");
        add_online("Web", c.gone, c.by_id ? jo : 0, intf, "AA:00:00:00:06:32");
        admitted_rows({c.held, c.gone});

        hold_row(c.held);
        if (c.by_id)
            g->pub_bytes("auth.user.kick.id", &jo, sizeof(jo));
        else
            g->pub("auth.user.kick.interface", "eth8");
        EXPECT_TRUE(g->admitd->wait_output("Cannot delete the online row of " + c.held +
                                           ": it stays online."));
        EXPECT_TRUE(g->admitd->wait_output("Cannot delete the online users: the kick by " +
                                           c.waits + " waits for a retry."));
        ASSERT_TRUE(g->barrier());
        EXPECT_TRUE(online(c.held).found) << "the row that could not go is still there";
        EXPECT_FALSE(online(c.gone).found);

        release_row(c.held);
        ASSERT_TRUE(g->run_maintenance());
        EXPECT_TRUE(harness::wait_until([&] { return !online(c.held).found; }));
        EXPECT_EQ(g->admitted(c.held), -1);
        EXPECT_EQ(withdrawals(c.gone), 1u) << "a row gone at the first kick is not withdrawn again";
    }
}

TEST(Accounts, AnEditThatCannotReadTheAccountWaitsAndTheCacheLosesOnlyThatAccount)
{
    int ed = add_account({"ed", "pw-ed"});
    int other = add_account({"other", "pw-other"});
    g->reload();
    ASSERT_EQ(login("ed", "pw-ed", "10.6.1.1", "aa:00:00:00:06:11"), "0");

    // the web interface disables ed while the accounts cannot be read
    take_away(kAcctDb, "auth-account");
    sql(kAcctDb, "UPDATE \"auth-account-away\" SET \"on\" = 0 WHERE id = " + std::to_string(ed));
    g->pub_bytes("auth.update.account", &ed, sizeof(ed));
    EXPECT_TRUE(g->admitd->wait_output("Cannot read account " + std::to_string(ed) +
                                       ": its edit waits for a retry."));
    EXPECT_TRUE(g->admitd->wait_output("Cannot read the accounts: the account cache is kept."));
    EXPECT_TRUE(harness::wait_until([] {
        return !g->seen("mesh/" + g->id + "/auth.update.account").empty();
    })) << "the other nodes hear of the edit all the same";
    EXPECT_EQ(login("ed", "pw-ed", "10.6.1.2", "aa:00:00:00:06:12"), "3")
        << "what the cache held of the changed account lets nobody in";
    EXPECT_EQ(login("other", "pw-other", "10.6.1.3", "aa:00:00:00:06:13"), "0")
        << "the accounts that did not change still log in";
    EXPECT_NE(g->admitted("10.6.1.1"), -1);

    bring_back(kAcctDb, "auth-account");
    // the next edit applies the waiting one first: the disabled account's
    // user goes
    g->pub_bytes("auth.update.account", &other, sizeof(other));
    EXPECT_TRUE(harness::wait_until([] { return g->admitted("10.6.1.1") == -1; }));
    EXPECT_TRUE(harness::wait_until([] { return !online("10.6.1.1").found; }));
    EXPECT_NE(g->admitted("10.6.1.3"), -1);
    EXPECT_EQ(login("ed", "pw-ed", "10.6.1.4", "aa:00:00:00:06:14"), "3");
}

std::string cfm_get(const std::string &key)
{
    std::string out;
    harness::sh(harness::bin("cfm") + " get " + key, &out, g->root.path());
    return out;
}

// An edit whose account can be read but whose online users cannot waits,
// and the maintenance run re-limits them.
TEST(Accounts, AnEditThatCannotReadTheUsersIsAppliedAtTheMaintenanceRun)
{
    int lu = add_account({"lu", "pw-lu"});
    add_online("Web", "10.6.4.1", lu, "br0", "AA:00:00:00:06:41");
    admitted_rows({"10.6.4.1"});
    // the first rates sent to a device switch on the per-device QoS
    ASSERT_EQ(harness::sh(harness::bin("cfm") + " set qos.mac 0", nullptr, g->root.path()), 0);

    take_away(kOnlineDb, "auth-online");
    g->pub_bytes("auth.update.account", &lu, sizeof(lu));
    EXPECT_TRUE(g->admitd->wait_output("Cannot read the online users of account " +
                                       std::to_string(lu) + ": their limits stay."));
    EXPECT_TRUE(g->admitd->wait_output("Cannot read account " + std::to_string(lu) +
                                       ": its edit waits for a retry."));
    ASSERT_TRUE(g->barrier());
    EXPECT_EQ(cfm_get("qos.mac"), "0\n") << "no rates were sent";

    bring_back(kOnlineDb, "auth-online");
    ASSERT_TRUE(g->run_maintenance());
    EXPECT_TRUE(harness::wait_until([] { return cfm_get("qos.mac") == "1\n"; }))
        << "the waiting edit sent the user's rates";
}

// A rate change that cannot read the account, or cannot store the new
// rates, changes nothing and is not passed on to the other nodes as done.
TEST(Rates, AChangeTheStoreCannotTakeIsNotRelayed)
{
    int ri = add_account({"ri", "pw-ri"});
    add_online("Web", "10.6.5.1", ri, "br0", "AA:00:00:00:06:51");
    admitted_rows({"10.6.5.1"});
    const std::string acct = std::to_string(ri);
    struct Case {
        std::string fail, heal, payload, logged;
    } cases[] = {
        {"ALTER TABLE \"auth-account\" RENAME TO \"auth-account-away\"",
         "ALTER TABLE \"auth-account-away\" RENAME TO \"auth-account\"", "AA:00:00:00:06:51~301~-1",
         "Cannot read account " + acct + ": the rates of AA:00:00:00:06:51 stay."},
        {"CREATE TRIGGER \"hold-rates\" BEFORE UPDATE ON \"auth-account\" BEGIN SELECT "
         "abs(-9223372036854775808); END",
         "DROP TRIGGER \"hold-rates\"", "AA:00:00:00:06:51~302~-1",
         "Cannot store the rates of account " + acct + ": they stay."},
    };
    const std::string relayed = "mesh/" + g->id + "/auth.update.speed";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged);
        sql(kAcctDb, c.fail);
        g->pub("auth.update.speed", c.payload);
        EXPECT_TRUE(g->admitd->wait_output(c.logged));
        ASSERT_TRUE(g->barrier());
        sql(kAcctDb, c.heal);
        for (const std::string &line : g->seen(relayed))
            EXPECT_EQ(line.find(c.payload), std::string::npos) << "relayed: " << line;
    }
    g->pub("auth.update.speed", "AA:00:00:00:06:51~303~-1");
    EXPECT_TRUE(g->wait_seen(relayed + " AA:00:00:00:06:51~303~-1")) << "a stored change is";
}

// An online row of a guest who came in through the policy.
void add_portal_user(const std::string &type, const std::string &ip, int policy)
{
    db_table_t *ol = get_auth_ol_table();
    db_val_t v[OL_COL_NUM] = {};
    v[AUTH_OL_COL_TYPE].s = const_cast<char *>(type.c_str());
    v[AUTH_OL_COL_IP].s = const_cast<char *>(ip.c_str());
    v[AUTH_OL_COL_WEB_AUTH_ID].i = policy;
    ASSERT_TRUE(ol->add(ol, v));
}

// The interfaces the module holds redirect settings for.
std::vector<std::string> module_ifaces()
{
    cJSON *doc = cJSON_Parse(harness::module_file(g->root).c_str());
    std::vector<std::string> out;
    const cJSON *i;
    cJSON_ArrayForEach(i, cJSON_GetObjectItem(doc, "Interfaces"))
    {
        const cJSON *name = cJSON_GetObjectItem(i, "Interface");
        out.push_back(cJSON_IsString(name) ? name->valuestring : "?");
    }
    cJSON_Delete(doc);
    return out;
}

bool has(const std::vector<std::string> &list, const std::string &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Without any further message: the maintenance run (once a minute; here
// when the test asks, through admitd's test hook) does the waiting kick,
// sweeps the users of a removed policy again, rebuilds the kept cache and
// the redirect settings that could not be read.
TEST(Maintenance, DoesWhatAFailedReadLeftUndone)
{
    db_table_t *auth = get_portal_auth_table();
    db_val_t pv[PORTAL_COL_NUM] = {};
    pv[PORTAL_COL_AUTH_TYPE].i = WEB_AUTH_TYPE_NO_PASSWORD;
    int removed = auth->add(auth, pv);
    ASSERT_TRUE(removed);
    db_table_t *inf = get_portal_interface_table();
    db_val_t bv[PORTAL_INF_COL_NUM] = {};
    bv[PORTAL_INF_COL_INF].s = const_cast<char *>("RetrySSID");
    bv[PORTAL_INF_COL_WIRELESS].i = 1;
    bv[PORTAL_INF_COL_AUTHID].i = g_policy;
    ASSERT_TRUE(inf->add(inf, bv));
    add_portal_user("Slow", "10.6.2.1", g_policy);
    add_portal_user("Web", "10.6.2.3", removed);
    add_portal_user("Web", "10.6.2.4", g_policy);
    admitted_rows({"10.6.2.1", "10.6.2.3", "10.6.2.4"});

    take_away(kOnlineDb, "auth-online");
    g->pub("auth.user.kick.type", "Slow");
    EXPECT_TRUE(g->admitd->wait_output(
        "Cannot read the online users: the kick by type `Slow` waits for a retry."));
    // the web interface removes a policy; its guests are to go
    ASSERT_TRUE(auth->del(auth, removed));
    g->pub("portal.reset.redirect", "");
    EXPECT_TRUE(g->admitd->wait_output("Cannot read the online users: the users of removed "
                                       "policies wait for the next sweep."));
    bring_back(kOnlineDb, "auth-online");

    // the module's redirect settings and URL white list stay as they are
    // while their tables cannot be read, and are built again once they can
    db_table_t *boards = get_portal_board_table();
    db_val_t board[PORTAL_BOARD_COL_NUM] = {};
    board[PORTAL_COL_BORD_NAME].s = const_cast<char *>("retry-board");
    board[PORTAL_COL_PIC_LINK1].s = const_cast<char *>("http://ads.example/");
    int board_id = boards->add(boards, board);
    ASSERT_TRUE(board_id);
    g->root.write("/cfg/webpush/webAuthPic" + std::to_string(board_id) + "1.jpg", "picture\n");
    g->pub("portal.update.white.url", "");
    ASSERT_TRUE(harness::wait_until([] { return has(g->white("Url"), "http://ads.example/"); }));
    ASSERT_TRUE(has(module_ifaces(), "RetrySSID"));
    take_away(kPortalDb, "portal-board");
    take_away(kPortalDb, "portal-interface");
    g->pub("portal.update.white.url", "");
    g->pub("portal.reset.redirect", "");
    EXPECT_TRUE(g->admitd->wait_output(
        "Cannot read the portal boards: the URL white list is kept until the next try."));
    EXPECT_TRUE(g->admitd->wait_output("Cannot read the portal policies or their interfaces: the "
                                       "redirect settings are kept until the next try."));
    EXPECT_TRUE(has(g->white("Url"), "http://ads.example/"));
    EXPECT_TRUE(has(module_ifaces(), "RetrySSID"));
    sql(kPortalDb, "INSERT INTO \"portal-interface-away\" (\"interface\", \"wireless\", "
                   "\"authid\") VALUES ('LateSSID', 1, " +
                       std::to_string(g_policy) + ")");
    bring_back(kPortalDb, "portal-interface");
    bring_back(kPortalDb, "portal-board");

    take_away(kAcctDb, "auth-account");
    g->reload();
    ASSERT_TRUE(g->admitd->wait_output("Cannot read the accounts: the account cache is kept."));
    sql(kAcctDb, "INSERT INTO \"auth-account-away\" (\"on\", \"name\", \"password\") "
                 "VALUES (1, 'newcomer', 'pw-new')");
    bring_back(kAcctDb, "auth-account");

    ASSERT_TRUE(g->run_maintenance());
    EXPECT_TRUE(harness::wait_until([] { return g->admitted("10.6.2.1") == -1; }));
    EXPECT_TRUE(harness::wait_until([] { return !online("10.6.2.1").found; }));
    EXPECT_TRUE(harness::wait_until([] { return g->admitted("10.6.2.3") == -1; }));
    EXPECT_TRUE(harness::wait_until([] { return !online("10.6.2.3").found; }));
    EXPECT_EQ(g->admitted("10.6.2.4"), 0) << "a guest of a policy that is there stays";
    // the run rebuilt the cache: the account added meanwhile logs in
    EXPECT_EQ(login("newcomer", "pw-new", "10.6.2.2", "aa:00:00:00:06:22"), "0");
    EXPECT_TRUE(has(module_ifaces(), "LateSSID"));
    EXPECT_TRUE(has(module_ifaces(), "RetrySSID"));
}

int portalmod(const std::string &args)
{
    return harness::sh(harness::bin("portalmod") + " " + args, nullptr, g->root.path());
}

// A withdrawal the module refused leaves the guest offline for admitd but
// admitted in the module; it is done again before the next withdrawal, and
// a login of the same address in between is not undone by it.
TEST(Module, ARefusedWithdrawalIsDoneAtTheNextWithdrawalUnlessTheGuestCameBack)
{
    add_account({"ann", "pw-ann"});
    g->reload();
    add_online("Web", "10.6.3.1", 0, "eth8", "AA:00:00:00:06:31");
    add_online("Web", "10.6.3.2", 0, "eth8", "AA:00:00:00:06:32");
    add_online("Web", "10.6.3.3", 0, "eth9", "AA:00:00:00:06:33");
    admitted_rows({"10.6.3.1", "10.6.3.2", "10.6.3.3"});

    ASSERT_EQ(portalmod("fail del_auth_user"), 0);
    g->pub("auth.user.kick.interface", "eth8");
    EXPECT_TRUE(g->admitd->wait_output("Cannot withdraw 10.6.3.1: it waits for a retry."));
    EXPECT_TRUE(g->admitd->wait_output("Cannot withdraw 10.6.3.2: it waits for a retry."));
    EXPECT_TRUE(harness::wait_until([] { return !online("10.6.3.1").found; }))
        << "the guest is offline for admitd";
    EXPECT_EQ(g->admitted("10.6.3.1"), 0) << "the module refused to let it go";
    // 10.6.3.2 comes back with a login of its own
    ASSERT_EQ(login("ann", "pw-ann", "10.6.3.2", "aa:00:00:00:06:32"), "0");
    EXPECT_EQ(g->admitted("10.6.3.2"), 7200);

    ASSERT_EQ(portalmod("heal del_auth_user"), 0);
    g->pub("auth.user.kick.interface", "eth9");
    EXPECT_TRUE(harness::wait_until([] { return g->admitted("10.6.3.3") == -1; }));
    EXPECT_EQ(g->admitted("10.6.3.1"), -1) << "withdrawn before the next withdrawal";
    EXPECT_EQ(g->admitted("10.6.3.2"), 7200) << "the new login is not withdrawn";
    EXPECT_TRUE(online("10.6.3.2").found);
}

// Withdrawing everybody ("auth.reset.account.all") when the module refuses
// the clear: the online users are withdrawn one by one.
TEST(Module, ARefusedClearWithdrawsTheOnlineUsersOneByOne)
{
    add_online("Web", "10.6.4.1", 0, "br0", "AA:00:00:00:06:41");
    add_online("Web", "10.6.4.2", 0, "br0", "AA:00:00:00:06:42");
    admitted_rows({"10.6.4.1", "10.6.4.2"});
    ASSERT_EQ(portalmod("fail clear_auth_user"), 0);
    g->pub("auth.reset.account.all", "");
    EXPECT_TRUE(g->admitd->wait_output("km_portal_clear_auth_user failed!"));
    EXPECT_TRUE(harness::wait_until([] { return g->admitted("10.6.4.1") == -1; }));
    EXPECT_TRUE(harness::wait_until([] { return g->admitted("10.6.4.2") == -1; }));
    EXPECT_TRUE(harness::wait_until([] { return !online("10.6.4.1").found; }));
    ASSERT_EQ(portalmod("heal clear_auth_user"), 0);
}

// Without any further message (the test hook runs the maintenance) the
// maintenance run does a refused withdrawal again, and a re-application of
// the online table whose clear the module refused (a guest kicked on
// another node stays admitted here until it is taken).
TEST(Module, TheMaintenanceRunDoesWhatTheModuleRefused)
{
    add_online("Web", "10.6.5.1", 0, "eth10", "AA:00:00:00:06:51");
    add_online("Web", "10.6.5.2", 0, "br0", "AA:00:00:00:06:52");
    add_online("Web", "10.6.5.3", 0, "br0", "AA:00:00:00:06:53");
    admitted_rows({"10.6.5.1", "10.6.5.2", "10.6.5.3"});

    ASSERT_EQ(portalmod("fail del_auth_user"), 0);
    g->pub("auth.user.kick.interface", "eth10");
    EXPECT_TRUE(g->admitd->wait_output("Cannot withdraw 10.6.5.1: it waits for a retry."));
    // another node kicked 10.6.5.2 and sent its table
    sql(kOnlineDb, "DELETE FROM \"auth-online\" WHERE ip = '10.6.5.2'");
    ASSERT_EQ(portalmod("fail clear_auth_user"), 0);
    g->pub("auth.update.online.users", "");
    EXPECT_TRUE(g->admitd->wait_output(
        "The online users are re-applied again at the next maintenance run."));
    ASSERT_TRUE(g->barrier());
    EXPECT_EQ(g->admitted("10.6.5.1"), 0);
    EXPECT_EQ(g->admitted("10.6.5.2"), 0);

    // one at a time, so that the re-application's clear does not do the
    // withdrawal's work
    ASSERT_EQ(portalmod("heal del_auth_user"), 0);
    ASSERT_TRUE(g->run_maintenance());
    EXPECT_EQ(g->admitted("10.6.5.1"), -1);
    EXPECT_EQ(g->admitted("10.6.5.2"), 0) << "the clear is still refused";
    ASSERT_EQ(portalmod("heal clear_auth_user"), 0);
    ASSERT_TRUE(g->run_maintenance());
    EXPECT_EQ(g->admitted("10.6.5.2"), -1);
    EXPECT_EQ(g->admitted("10.6.5.3"), 0) << "a user in the table stays";
}

bool module_flag(const char *key)
{
    cJSON *doc = cJSON_Parse(harness::module_file(g->root).c_str());
    bool on = cJSON_IsTrue(cJSON_GetObjectItem(doc, key));
    cJSON_Delete(doc);
    return on;
}

// Runs last: it restarts the portal. Whether the portal is on follows the
// policies here; policies that cannot be counted do not switch it off.
TEST(Portal, PoliciesThatCannotBeCountedLeaveThePortalOn)
{
    harness::sh(harness::bin("cfm") + " set portal.auth.init 0", nullptr, g->root.path());
    g->pub("portal.restart", "");
    ASSERT_TRUE(g->barrier());
    ASSERT_TRUE(module_flag("Present"));
    take_away("/cfg/db/default.db", "portal-auth");
    g->pub("portal.restart", "");
    EXPECT_TRUE(g->admitd->wait_output("Cannot count the portal policies: the portal stays on."));
    ASSERT_TRUE(g->barrier());
    EXPECT_TRUE(module_flag("Present"));
    EXPECT_TRUE(module_flag("Enabled"));
    bring_back("/cfg/db/default.db", "portal-auth");
    harness::sh(harness::bin("cfm") + " set portal.auth.init 1", nullptr, g->root.path());
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::enter_private_netns();
    node::Node n("retry-node", true);
    g = &n;
    db_table_t *tb = get_portal_auth_table();
    db_val_t v[PORTAL_COL_NUM] = {};
    v[PORTAL_COL_AUTH_TYPE].i = WEB_AUTH_TYPE_PASSWORD;
    v[PORTAL_COL_EXPIRE_TIME].i = 2;
    g_policy = tb->add(tb, v);
    n.start_admitd(true); // the maintenance runs when a test asks
    return RUN_ALL_TESTS();
}
