// Guest logins end to end: admitd as a process with a real broker, the
// simulated portal module, and a stand-in for the web server's form handler
// on 127.0.0.1:80 in a private network namespace. Logins are published on
// the bus as the portal service would; the tables are arranged and read
// through the store, as the web interface would.
#include "email.h"
#include "node.h"
#include "portal_auth.h"
#include "smsuser.h"
#include "sys.h"

#include <gtest/gtest.h>

#include <time.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Sends login and kick messages to a running admitd and checks what comes out: the callback to the
// form handler, the row in the online table, the admission in the simulated module and the "api."
// messages on the bus. A test usually stores accounts or codes through the tables, publishes
// through login() or g->pub, and then compares these results. main builds one node and starts
// admitd once, and the tests share both through g. Online users, settings and logs therefore carry
// over from test to test, and some later tests depend on logins made by earlier ones, so the order
// of definition matters.
node::Node *g;
// Row ids of the policies that main adds before the tests run. A login names one of them in its
// last field.
int g_policy_onekey, g_policy_web, g_policy_sms, g_policy_email;

using node::Account;
using node::add_account;
using node::add_online;
using node::online;
using node::OnlineRow;

// Publishes a login and returns the callback the form handler got for it.
std::string login(const std::string &text)
{
    // Counted before publishing, so the callback at this index is the first one after the login.
    // This holds only while one login is under way at a time.
    size_t before = g->callbacks().size();
    g->pub("auth.request.auth", text);
    // On a timeout the text returned has no "&data=", so result_of turns it into "?" and the
    // comparison fails without an index past the end.
    if (!harness::wait_until([&] { return g->callbacks().size() > before; }, 10000))
        return "(no callback)";
    return g->callbacks()[before];
}

// The result code of a callback "...&data=RES~extra~id".
std::string result_of(const std::string &callback)
{
    // Skips the six characters of "&data=" and leaves the rest URL-encoded: "...&data=0~x%20y~7"
    // gives "0~x%20y~7".
    size_t p = callback.find("&data=");
    return p == std::string::npos ? "?" : callback.substr(p + 6);
}

// Tests that add accounts call this after add_account and before the first login that names them.
void reload()
{
    g->reload();
}

// Seconds granted to the address by the module, or -1 when it is not admitted.
long admitted(const std::string &ip)
{
    return g->admitted(ip);
}

// Waits for the message, since the callback of a login does not show that its "api." messages have
// been seen yet.
bool api_saw(const std::string &line)
{
    return g->wait_seen(line, 3000);
}

// The number of messages on "api." topics seen so far.
size_t api_count()
{
    std::istringstream in(g->bus->lines());
    size_t n = 0;
    // rfind with position 0 compares the start of the line only, so a topic that merely contains
    // "api." further on is not counted.
    for (std::string l; std::getline(in, l);)
        n += l.rfind("api.", 0) == 0;
    return n;
}

// Returns the output as printed: a stored 1 compares as "1\n" with its newline, a key without a
// value as "".
std::string cfm_get(const std::string &key)
{
    std::string out;
    harness::sh(harness::bin("cfm") + " get " + key, &out, g->root.path());
    return out;
}

TEST(Login, PasswordLoginIsRecordedAdmittedAndLimited)
{
    // After name and password come enabled, period type and period, the limit of devices online (0
    // sets none), the connection limit and the two rates. The 50, 128 and 512 return in the "api."
    // messages checked below.
    int id = add_account({"alice", "secret-pw", 1, 1, "", 0, 50, 128, 512});
    reload();
    // Holds only while no login with an account has been admitted on this node, so this test has
    // to come before the others that use accounts.
    EXPECT_EQ(cfm_get("qos.mac"), "");
    std::string cb = login("Web~alice~secret-pw~aa:bb:cc:dd:ee:01~10.0.1.1~x y&z~" +
                           std::to_string(g_policy_web));
    // The extra field comes back encoded, "x y&z" as "x%20y%26z"; a bare & would end the data
    // parameter early.
    EXPECT_EQ(cb, "/goform/localMsg?msg=portal.auth.result&data=0~x%20y%26z~" +
                      std::to_string(g_policy_web));
    OnlineRow r = online("10.0.1.1");
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.type, "Web");
    EXPECT_EQ(r.user_id, id);
    EXPECT_EQ(r.username, "alice");
    EXPECT_EQ(r.mac, "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(r.intf, "br0");
    EXPECT_EQ(r.web_auth_id, g_policy_web);
    EXPECT_EQ(admitted("10.0.1.1"), 2 * 3600);
    // the admission's end is stored with the row, and the module binds it to the device
    long long end = (long long)time(nullptr) + 2 * 3600;
    // The expected end is computed after the login, so the stored one may be a little earlier but
    // not later; 30 seconds allow for a slow run.
    EXPECT_TRUE(r.end_time > end - 30 && r.end_time <= end) << r.end_time;
    EXPECT_EQ(g->admitted_mac("10.0.1.1"), "aa:bb:cc:dd:ee:01");
    EXPECT_TRUE(api_saw("api.tc op=4,string_info=AA:BB:CC:DD:EE:01~128~512"));
    EXPECT_TRUE(api_saw("api.connect_limit op=10,string_info=10.0.1.1~50"));
    // the first admission with an account switches traffic control to per-MAC rates
    EXPECT_EQ(cfm_get("qos.mac"), "1\n");
    EXPECT_EQ(cfm_get("qos.en"), "1\n");
    EXPECT_EQ(cfm_get("qos.auto.en"), "0\n");

    // the same IP again: already online, nothing changes
    cb = login("Web~alice~secret-pw~aa:bb:cc:dd:ee:01~10.0.1.1~x~" + std::to_string(g_policy_web));
    // Code 6 stands for an address that is already online. The row count below shows that no
    // second row was added.
    EXPECT_EQ(result_of(cb), "6~x~" + std::to_string(g_policy_web));
    EXPECT_EQ(get_auth_ol_table()->count_by(get_auth_ol_table(), AUTH_OL_COL_USER_ID, db_int(id)),
              1);
}

TEST(Login, RefusedLogins)
{
    add_account({"bob", "pw-bob"});
    add_account({"carl", "pw-carl", 0});
    add_account({"dora", "pw-dora", 1, AUTH_ACCT_PERIOD_TYPE_EXPIRY, "2020-1-1"});
    // The period is one hour and the last value is the 3600 seconds already used, so nothing is
    // left.
    add_account({"emil", "pw-emil", 1, AUTH_ACCT_PERIOD_TYPE_PERIOD, "1", 0, 0, 0, 0, 3600});
    add_account({"fay", "pw-fay", 1, 1, "", 1});
    reload();
    std::string web = std::to_string(g_policy_web);
    // fay has an online limit of 1: her first login fills it
    ASSERT_EQ(result_of(login("Web~fay~pw-fay~aa:bb:cc:dd:ee:10~10.0.2.10~e~" + web)),
              "0~e~" + web);
    std::string long_type(15, 'W');
    // Each answer repeats the extra field and the auth id as far as they were read. In the last
    // case the extra field of 150 characters is cut to 99 and the id after it is reported as 0,
    // although 1 was sent.
    struct {
        std::string request, result;
    } cases[] = {
        {"Web~bob~wrong~aa:bb:cc:dd:ee:11~10.0.2.11~e~" + web, "3~e~" + web},
        {"Web~nobody~pw~aa:bb:cc:dd:ee:12~10.0.2.12~e~" + web, "3~e~" + web},
        {"Web~carl~pw-carl~aa:bb:cc:dd:ee:13~10.0.2.13~e~" + web, "3~e~" + web}, // disabled
        {"Web~dora~pw-dora~aa:bb:cc:dd:ee:14~10.0.2.14~e~" + web, "4~e~" + web}, // date passed
        {"Web~emil~pw-emil~aa:bb:cc:dd:ee:15~10.0.2.15~e~" + web, "4~e~" + web}, // quota used
        {"Web~fay~pw-fay~aa:bb:cc:dd:ee:16~10.0.2.16~e~" + web, "5~e~" + web},   // limit reached
        {"Web~bob~pw-bob~aa:bb:cc:dd:ee:17~10.0.2.17~ex", "3~ex~0"},             // no auth id
        {"Web~bob~pw-bob~aa:bb:cc:dd:ee:18~10.0.2.18~e~9999", "3~e~9999"},       // no such policy
        {"Web~bob~pw-bob~not-a-mac~10.0.2.19~e~" + web, "3~e~" + web},
        // junk after the auth id: no policy is named
        {"Web~bob~pw-bob~aa:bb:cc:dd:ee:1a~10.0.2.20~e~" + web + "junk", "3~e~0"},
        {long_type + "~bob~pw-bob~aa:bb:cc:dd:ee:1b~10.0.2.21~e~" + web, "3~e~" + web},
        {"onekey~~~aa:bb:cc:dd:ee:1c~10.0.2.22~e~" + web, "3~~0"}, // empty field ends reading
        {"", "3~~0"},
        {"Web~bob~pw-bob~aa:bb:cc:dd:ee:1d~10.0.2.23~" + std::string(150, 'e') + "~1",
         "3~" + std::string(99, 'e') + "~0"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(result_of(login(c.request)), c.result) << c.request;
    }
    for (const char *ip : {"10.0.2.11", "10.0.2.13", "10.0.2.16", "10.0.2.19", "10.0.2.22"}) {
        EXPECT_FALSE(online(ip).found) << ip;
        EXPECT_EQ(admitted(ip), -1) << ip;
    }
}

TEST(Login, OneKeyAndWewifiNeedNoAccount)
{
    size_t api_before = api_count();
    std::string id = std::to_string(g_policy_onekey);
    // x and y only fill the name and password fields: an empty field would end the reading there,
    // and the login would be refused. The type "onekey" is stored as "Web", while "wewifi" below
    // keeps its own name.
    EXPECT_EQ(result_of(login("onekey~x~y~aa:bb:cc:dd:ee:20~10.0.3.1~k~" + id)), "0~k~" + id);
    OnlineRow r = online("10.0.3.1");
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.type, "Web");
    EXPECT_EQ(r.user_id, 0);
    EXPECT_EQ(r.username, "");
    EXPECT_EQ(admitted("10.0.3.1"), 24 * 3600);

    EXPECT_EQ(result_of(login("wewifi~x~y~aa:bb:cc:dd:ee:21~10.0.3.2~k~" + id)), "0~k~" + id);
    EXPECT_EQ(online("10.0.3.2").type, "wewifi");
    EXPECT_EQ(api_count(), api_before) << "no rates or limits without an account";
}

TEST(Login, SmsCodeIsUsedOnceAndReplacesThePhonesUsers)
{
    db_table_t *sms = get_smsuser_table();
    db_table_t *ol = get_auth_ol_table();
    // two users already online under the phone number
    for (const char *ip : {"10.0.4.1", "10.0.4.2"}) {
        // Zeroed first, so the columns not set here stay null or 0.
        db_val_t v[OL_COL_NUM] = {};
        v[AUTH_OL_COL_TYPE].s = const_cast<char *>("Web");
        v[AUTH_OL_COL_USERNAME].s = const_cast<char *>("13800000001");
        v[AUTH_OL_COL_IP].s = const_cast<char *>(ip);
        ASSERT_TRUE(ol->add(ol, v));
    }
    db_val_t code[SMSUSER_COL_NUM] = {};
    code[SMSUSER_COL_PHONE].s = const_cast<char *>("13800000001");
    code[SMSUSER_COL_CODE].s = const_cast<char *>("4711");
    // The age of a code is measured against the system's uptime, not the time of day.
    code[SMSUSER_COL_START_TIME].i = get_sys_uptime();
    ASSERT_TRUE(sms->add(sms, code));
    std::string id = std::to_string(g_policy_sms);

    EXPECT_EQ(result_of(login("sms~13800000001~1234~aa:bb:cc:dd:ee:30~10.0.4.3~s~" + id)),
              "7~s~" + id);
    EXPECT_EQ(sms->count(sms), 1) << "a wrong code leaves the stored one";
    EXPECT_EQ(result_of(login("sms~13800000001~4711~aa:bb:cc:dd:ee:30~10.0.4.3~s~" + id)),
              "0~s~" + id);
    // Both rows stored above carry this phone number as user name, and the login with the right
    // code replaces them.
    EXPECT_FALSE(online("10.0.4.1").found);
    EXPECT_FALSE(online("10.0.4.2").found);
    EXPECT_EQ(online("10.0.4.3").type, "Web");
    EXPECT_EQ(online("10.0.4.3").username, "13800000001");
    EXPECT_EQ(sms->count(sms), 0) << "the code is used up";
    EXPECT_EQ(result_of(login("sms~13800000001~4711~aa:bb:cc:dd:ee:31~10.0.4.4~s~" + id)),
              "7~s~" + id);

    // a code older than an hour is refused and stays
    code[SMSUSER_COL_START_TIME].i = get_sys_uptime() - 3602;
    // The row differs from the first only in its start time, 3602 seconds back and so two past the
    // hour. Phone and code still match, so age alone leads to code 7.
    ASSERT_TRUE(sms->add(sms, code));
    EXPECT_EQ(result_of(login("sms~13800000001~4711~aa:bb:cc:dd:ee:32~10.0.4.5~s~" + id)),
              "7~s~" + id);
    EXPECT_EQ(sms->count(sms), 1);
}

TEST(Login, EmailCodeAdmitsAsManyLoginsAsItsShares)
{
    db_table_t *mail = get_email_table();
    db_val_t v[EMAIL_COL_NUM] = {};
    v[EMAIL_COL_ACCOUNT].s = const_cast<char *>("guest@example.org");
    v[EMAIL_COL_CODE].s = const_cast<char *>("123456");
    v[EMAIL_COL_SHARE_COUNT].i = 2;
    int row = mail->add(mail, v);
    ASSERT_TRUE(row);
    std::string id = std::to_string(g_policy_email);
    // n ends both the MAC and the IP, so each call is a different device.
    auto mail_login = [&](const std::string &code, int n) {
        return result_of(login("email~guest@example.org~" + code + "~aa:bb:cc:dd:ee:4" +
                               std::to_string(n) + "~10.0.5." + std::to_string(n) + "~m~" + id));
    };
    EXPECT_EQ(mail_login("654321", 1), "7~m~" + id);
    EXPECT_EQ(mail_login("123456", 2), "0~m~" + id);
    EXPECT_EQ(mail_login("123456", 3), "0~m~" + id);
    db_row_t *r = mail->get(mail, row);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->values[EMAIL_COL_SHARE_COUNT].i, 0);
    // With the last share gone the row is not deleted at once but marked for deletion about a
    // minute ahead; the 5 seconds below 60 allow for delay.
    EXPECT_GE(r->values[EMAIL_COL_DELETE_TIME].i, get_sys_uptime() + 55);
    free(r);
    // The code still matches a row but has no share left, which gives 5; a wrong code gives 7.
    EXPECT_EQ(mail_login("123456", 4), "5~m~" + id);
    EXPECT_EQ(online("10.0.5.2").type, "Web");
}

TEST(Login, ARowThatCannotBeStoredIsAnInternalError)
{
    // another process's rule on the table refuses this one address
    harness::sh("sqlite3 '" + g->root.file("/var/mem.db") +
                "' \"CREATE TRIGGER refuse BEFORE INSERT ON \\\"auth-online\\\" WHEN NEW.ip = "
                "'10.0.9.9' BEGIN SELECT RAISE(ABORT, 'refused'); END\"");
    std::string id = std::to_string(g_policy_onekey);
    EXPECT_EQ(result_of(login("onekey~x~y~aa:bb:cc:dd:ee:99~10.0.9.9~i~" + id)), "2~i~" + id);
    EXPECT_EQ(admitted("10.0.9.9"), -1) << "the kernel is not touched";
    // The node is shared, so the trigger must not outlive this test.
    harness::sh("sqlite3 '" + g->root.file("/var/mem.db") + "' 'DROP TRIGGER refuse'");
}

// Returns void because ASSERT_EQ needs it. A failed assertion leaves only this helper, and the
// calling test goes on.
void portalmod(const std::string &args)
{
    ASSERT_EQ(harness::sh(harness::bin("portalmod") + " " + args, nullptr, g->root.path()), 0)
        << args;
}

TEST(Login, AnAdmissionTheModuleRefusesIsAnInternalErrorAndCanBeRetried)
{
    // The limit of one device makes a leftover row visible: the retry would then be answered with
    // 5.
    int acct = add_account({"hugo", "pw-hugo", 1, 1, "", 1});
    reload();
    std::string web = std::to_string(g_policy_web);
    std::string request = "Web~hugo~pw-hugo~aa:bb:cc:dd:ee:97~10.0.9.7~r~" + web;
    portalmod("fail add_auth_user");
    EXPECT_EQ(result_of(login(request)), "2~r~" + web);
    portalmod("heal add_auth_user");
    EXPECT_FALSE(online("10.0.9.7").found) << "no online row without an admission";
    EXPECT_EQ(get_auth_ol_table()->count_by(get_auth_ol_table(), AUTH_OL_COL_USER_ID, db_int(acct)),
              0)
        << "the account's one place online is free again";
    EXPECT_EQ(result_of(login(request)), "0~r~" + web) << "the retry is not refused";
    EXPECT_EQ(admitted("10.0.9.7"), 2 * 3600);
}

// A code login that the module does not admit leaves the code as it was,
// for the guest's retry.
TEST(Login, ACodeIsNotUsedUpByALoginThatIsNotAdmitted)
{
    db_table_t *sms = get_smsuser_table();
    db_val_t s[SMSUSER_COL_NUM] = {};
    s[SMSUSER_COL_PHONE].s = const_cast<char *>("13800000077");
    s[SMSUSER_COL_CODE].s = const_cast<char *>("5150");
    s[SMSUSER_COL_START_TIME].i = get_sys_uptime();
    ASSERT_TRUE(sms->add(sms, s));
    db_table_t *mail = get_email_table();
    db_val_t m[EMAIL_COL_NUM] = {};
    m[EMAIL_COL_ACCOUNT].s = const_cast<char *>("refused@example.org");
    m[EMAIL_COL_CODE].s = const_cast<char *>("515151");
    // With a single share, a share taken by the failed login would leave none for the retry.
    m[EMAIL_COL_SHARE_COUNT].i = 1;
    ASSERT_TRUE(mail->add(mail, m));
    std::string sms_id = std::to_string(g_policy_sms), mail_id = std::to_string(g_policy_email);
    struct {
        std::string request, ip, id;
    } cases[] = {
        {"sms~13800000077~5150~aa:bb:cc:dd:ee:a1~10.0.9.21~c~" + sms_id, "10.0.9.21", sms_id},
        {"email~refused@example.org~515151~aa:bb:cc:dd:ee:a2~10.0.9.22~c~" + mail_id, "10.0.9.22",
         mail_id},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.request);
        portalmod("fail add_auth_user");
        EXPECT_EQ(result_of(login(c.request)), "2~c~" + c.id);
        portalmod("heal add_auth_user");
        EXPECT_EQ(result_of(login(c.request)), "0~c~" + c.id) << "the code still admits";
        EXPECT_GT(admitted(c.ip), 0);
    }
}

TEST(Login, NewRatesReachTheAccountsNextDevice)
{
    add_account({"rate", "pw-rate", 1, 1, "", 0, 10, 100, 200});
    reload();
    std::string web = std::to_string(g_policy_web);
    auto device = [&](int n) {
        return result_of(login("Web~rate~pw-rate~aa:bb:cc:dd:ee:7" + std::to_string(n) +
                               "~10.0.10." + std::to_string(n) + "~s~" + web));
    };
    ASSERT_EQ(device(1), "0~s~" + web);
    ASSERT_TRUE(api_saw("api.tc op=4,string_info=AA:BB:CC:DD:EE:71~100~200"));

    // A rate of -1 keeps the old value, so 100~200 becomes 300~200. The message names one device,
    // but the change reaches the account, as its second device shows.
    g->pub("auth.update.speed", "aa:bb:cc:dd:ee:71~300~-1");
    ASSERT_TRUE(api_saw("api.tc op=4,string_info=AA:BB:CC:DD:EE:71~300~200"));
    ASSERT_EQ(device(2), "0~s~" + web);
    EXPECT_TRUE(api_saw("api.tc op=4,string_info=AA:BB:CC:DD:EE:72~300~200"));

    g->pub("auth.update.speed.all", "400~500");
    // Waits for the copy under this node's mesh topic, so the third login does not overtake the
    // new rates.
    ASSERT_TRUE(g->wait_seen("mesh/" + g->id + "/auth.update.speed.all 400~500"));
    ASSERT_EQ(device(3), "0~s~" + web);
    EXPECT_TRUE(api_saw("api.tc op=4,string_info=AA:BB:CC:DD:EE:73~400~500"));
}

TEST(Login, NoSecretReachesTheLogs)
{
    // Covers the output since admitd started, so the secrets sought are those used by the tests
    // above.
    std::string err = g->admitd->err() + g->admitd->out();
    for (const char *secret : {"secret-pw", "pw-bob", "pw-fay", "4711", "123456", "654321"})
        EXPECT_EQ(err.find(secret), std::string::npos) << secret;
    // Guards against an empty log, in which no secret could be found either. The text comes from
    // the logins refused earlier.
    EXPECT_NE(err.find("invalid auth info"), std::string::npos) << "the logs were written";
}

TEST(Kick, ByAccountIdWithdrawsItsUsersAndTellsThePppoeServer)
{
    int id = add_account({"gina", "pw-gina"});
    reload();
    std::string web = std::to_string(g_policy_web);
    for (int n : {1, 2})
        ASSERT_EQ(result_of(login("Web~gina~pw-gina~aa:bb:cc:dd:ee:5" + std::to_string(n) +
                                  "~10.0.6." + std::to_string(n) + "~g~" + web)),
                  "0~g~" + web);
    ASSERT_EQ(admitted("10.0.6.1"), 7200);
    harness::sh(harness::bin("cfm") + " set pppoeserver.info 1", nullptr, g->root.path());
    // The payload is the integer's raw bytes, not its digits.
    g->pub_bytes("auth.user.kick.id", &id, sizeof(id));
    // Waits for the second user's row to go; the first user's is expected to be gone by then.
    EXPECT_TRUE(harness::wait_until([] { return !online("10.0.6.2").found; }));
    EXPECT_FALSE(online("10.0.6.1").found);
    EXPECT_EQ(admitted("10.0.6.1"), -1);
    EXPECT_EQ(admitted("10.0.6.2"), -1);
    EXPECT_TRUE(api_saw("api.pppoe_server op=10,order=" + std::to_string(id)));
    EXPECT_TRUE(api_saw("api.connect_limit op=11,string_info=10.0.6.1"));
    EXPECT_TRUE(api_saw("api.connect_limit op=11,string_info=10.0.6.2"));

    // an account without online users: the PPPoE server still hears of it
    int nobody = 424242;
    g->pub_bytes("auth.user.kick.id", &nobody, sizeof(nobody));
    EXPECT_TRUE(api_saw("api.pppoe_server op=10,order=424242"));
    // id 0 names no account: the guests without one stay
    std::string onekey = std::to_string(g_policy_onekey);
    ASSERT_EQ(result_of(login("wewifi~x~y~aa:bb:cc:dd:ee:53~10.0.6.3~w~" + onekey)),
              "0~w~" + onekey);
    g->pub_bytes("auth.user.kick.id", "\0\0\0\0", 4);
    // Eight bytes, of which the first four are again id 0; the rest must not change the outcome.
    g->pub_bytes("auth.user.kick.id", "\0\0\0\0junk", 8);
    // A kick that withdraws nobody leaves no change to wait for, so the barrier comes before the
    // checks.
    ASSERT_TRUE(g->barrier());
    EXPECT_TRUE(online("10.0.6.3").found);
    EXPECT_NE(admitted("10.0.6.3"), -1);
    // fewer than 4 bytes: ignored
    g->pub_bytes("auth.user.kick.id", "ab", 2);
    harness::sh(harness::bin("cfm") + " unset pppoeserver.info", nullptr, g->root.path());
    EXPECT_TRUE(g->admitd->running());
}

TEST(Kick, ByTypeLeavesTheKernelAloneForPppoeUsers)
{
    // These rows are written straight to the table, without a login, so no admission was made for
    // them.
    add_online("PPPoE", "10.0.7.1", 0);
    add_online("PPPoE", "10.0.7.2", 0);
    std::string id = std::to_string(g_policy_onekey);
    ASSERT_EQ(result_of(login("wewifi~x~y~aa:bb:cc:dd:ee:60~10.0.7.3~w~" + id)), "0~w~" + id);
    g->pub("auth.user.kick.type", "PPPoE");
    EXPECT_TRUE(harness::wait_until([] { return !online("10.0.7.2").found; }));
    EXPECT_FALSE(online("10.0.7.1").found);
    EXPECT_TRUE(online("10.0.7.3").found);
    EXPECT_TRUE(api_saw("api.connect_limit op=11,string_info=10.0.7.1"));
    EXPECT_NE(admitted("10.0.7.3"), -1);
    g->pub("auth.user.kick.type", "wewifi");
    EXPECT_TRUE(harness::wait_until([] { return !online("10.0.7.3").found; }));
    EXPECT_EQ(admitted("10.0.7.3"), -1);
}

// Runs last: it withdraws everybody who came in through the portal page.
TEST(Kick, ByInterfaceTakesThePortalUsersOnly)
{
    add_online("Web", "10.0.8.1", 0); // reported by another service: no interface
    // Still online from the first login test, so this test cannot run alone.
    ASSERT_TRUE(online("10.0.1.1").found);
    db_table_t *ol = get_auth_ol_table();
    ASSERT_GT(ol->count_by(ol, AUTH_OL_COL_INTF, db_str("br0")), 1);
    g->pub("auth.user.kick.interface", "br0");
    EXPECT_TRUE(harness::wait_until(
        [&] { return ol->count_by(ol, AUTH_OL_COL_INTF, db_str("br0")) == 0; }));
    EXPECT_FALSE(online("10.0.3.1").found);
    // Waited for separately, since the rows being gone does not show that the module has already
    // dropped the admission.
    EXPECT_TRUE(harness::wait_until([] { return admitted("10.0.1.1") == -1; }));
    EXPECT_TRUE(online("10.0.8.1").found);
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Comes before the node is built, so that the broker, the form handler and admitd start inside
    // the private namespace.
    harness::enter_private_netns();
    node::Node n("login-node", true);
    g = &n;
    // The first argument is the kind of login (1 account, 2 one-key, 3 SMS, 4 email), the second
    // the hours granted: 24 here gives the 24 * 3600 seconds checked above.
    g_policy_onekey = node::add_policy(2, 24);
    g_policy_web = node::add_policy(1, 2);
    g_policy_sms = node::add_policy(3, 1);
    g_policy_email = node::add_policy(4, 1);
    // Started only after the four policies are stored.
    n.start_admitd();
    return RUN_ALL_TESTS();
}
