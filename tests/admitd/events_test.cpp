// What admitd tells about itself: one event on "admitd.event" per change of
// state, with its reason; the metrics page in the Prometheus text format,
// checked by promtool and scraped by a real Prometheus server; and the
// reason of a session's end in the redirect's Location, the captive-portal
// API and portalweb's login page. admitd runs as a process with a real
// broker, the simulated module and the form-handler stand-in, in a private
// network namespace.
#include "mesh/sta.h"
#include "node.h"
#include "portal_auth.h"
#include "sys.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Points at the Node on main's stack. It is set before RUN_ALL_TESTS, so the helpers below may use
// it in a test body but not in a static initializer.
node::Node *g;
// Both ids are filled in by main before admitd starts. The tests append them as the last field of
// a login record.
int g_policy;     // one-key, 1 hour
int g_web_policy; // account and password, 1 hour

// Lets a vector of parsed events free its trees. A raw cJSON pointer taken with get() is valid
// only while the vector it came from lives, which matters wherever a test keeps such a pointer.
struct JsonFree {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonFree>;

// Strings and numbers both come back as text, so a result of 3 compares equal to "3". A missing
// key gives "", as does a value of another type, and that is how the tests state that an event has
// no result.
std::string field(const cJSON *ev, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(ev, key);
    if (cJSON_IsString(v))
        return v->valuestring;
    if (cJSON_IsNumber(v))
        return std::to_string(v->valueint);
    return "";
}

// Every event seen on the bus so far.
std::vector<Json> events()
{
    // The list is rebuilt from the whole bus history on each call. A test can therefore note its
    // size, act, and look only at the entries from that index on.
    std::vector<Json> out;
    for (std::string line : g->seen("admitd.event")) {
        // Each line starts with the topic and a space, 13 characters, and the JSON follows. A line
        // shorter than that would make substr throw.
        line = line.substr(strlen("admitd.event "));
        while (!line.empty() && line.back() == '\0')
            line.pop_back();
        Json ev(cJSON_Parse(line.c_str()));
        // Text that does not parse is left out without a failure, so sizes and indexes count
        // parsed events only.
        if (ev)
            out.push_back(std::move(ev));
    }
    return out;
}

// The reasons of the "withdrawn" events of ip, in order.
std::vector<std::string> withdrawals(const std::string &ip)
{
    // Nothing is cleared between tests, so each session under test needs an IP of its own. A user
    // withdrawn twice gives two entries, which is why the tests compare the whole vector and not
    // just its first reason.
    std::vector<std::string> reasons;
    for (const Json &ev : events())
        if (field(ev.get(), "event") == "withdrawn" && field(ev.get(), "ip") == ip)
            reasons.push_back(field(ev.get(), "reason"));
    return reasons;
}

// An online row as a login through the policy leaves it, started `ago`
// seconds before now.
void add_online(const std::string &ip, int policy, int user_id = 0, const char *type = "Web",
                const char *intf = "br0", long ago = 0)
{
    char start[32];
    // The start time is local calendar time, moved back by `ago`, while the last check further
    // down is on the uptime clock. The two must not be mixed.
    time_t t = time(nullptr) - ago;
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(start, sizeof(start), "%Y-%m-%d %H:%M:%S", &tm);
    std::string mac = "AA:00:00:00:" + ip.substr(ip.size() - 5, 2) + ":" + ip.substr(ip.size() - 2);
    for (char &c : mac)
        if (c == '.')
            c = '0';
    db_table_t *ol = get_auth_ol_table();
    db_val_t v[OL_COL_NUM] = {};
    v[AUTH_OL_COL_TYPE].s = const_cast<char *>(type);
    v[AUTH_OL_COL_USER_ID].i = user_id;
    v[AUTH_OL_COL_USERNAME].s = const_cast<char *>("guest");
    v[AUTH_OL_COL_IP].s = const_cast<char *>(ip.c_str());
    v[AUTH_OL_COL_MAC].s = const_cast<char *>(mac.c_str());
    v[AUTH_OL_COL_INTF].s = const_cast<char *>(intf);
    v[AUTH_OL_COL_START_TIME].s = start;
    v[AUTH_OL_COL_LAST_CHECK].i = get_sys_uptime();
    v[AUTH_OL_COL_WEB_AUTH_ID].i = policy;
    // A fatal assertion leaves only this helper. The calling test goes on and fails later, when
    // the session it expects is missing.
    ASSERT_GT(ol->add(ol, v), 0);
}

// Changes the row only and sends admitd nothing. The caller has to publish "auth.update.account"
// afterwards for the change to be acted on.
void set_account(int id, int col, int value)
{
    db_table_t *tb = get_auth_acct_table();
    ASSERT_TRUE(tb->set_col(tb, id, col, db_int(value)));
}

// Returns what the command printed and drops its exit status, so a command that fails shows up
// only as empty or unexpected text in the caller's check.
std::string sh_out(const std::string &cmd)
{
    std::string out;
    harness::sh(cmd, &out, g->root.path());
    return out;
}

// Standard error is merged in, so an error message of admitctl appears in the text that a failed
// check prints.
std::string ctl(const std::string &args)
{
    return sh_out(harness::bin("admitctl") + " " + args + " 2>&1");
}

// When the page cannot be fetched the text is empty, and sample() then gives -1 for every series.
std::string metrics()
{
    return sh_out("curl -s --max-time 5 http://127.0.0.1:9477/metrics");
}

// The value of one sample line ("name{labels}") of the metrics, -1 when absent.
long long sample(const std::string &text, const std::string &series)
{
    // The newline before and the space after make the match cover the whole series, so a longer
    // name with the same ending is not taken for it. A series on the very first line of the text
    // would not be found.
    size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos)
        return -1;
    // The 2 skips the newline and the space: in "\na{x} 7" the match is at 0, the series has 4
    // characters, and the value starts at 6. atoll stops at the first character that is not a
    // digit, so only whole numbers are read in full.
    return atoll(text.c_str() + at + series.size() + 2);
}

std::string login(const std::string &record)
{
    // The count is taken before publishing, and the first callback past it is taken as the answer.
    // Logins must therefore run one after another, with no other callback pending.
    size_t before = g->callbacks().size();
    g->pub("auth.request.auth", record);
    if (!harness::wait_until([&] { return g->callbacks().size() > before; }, 10000))
        return "(no callback)";
    std::string cb = g->callbacks()[before];
    size_t p = cb.find("&data=");
    // Skips the six characters of "&data=" and keeps one, so "6~x~1" gives "6". Only one-digit
    // result codes can be told apart here.
    return p == std::string::npos ? "?" : cb.substr(p + 6, 1);
}

// Each kick path withdraws its user once, with the reason of the path.
TEST(Events, EachKickPathReportsItsUserOnceWithItsReason)
{
    // Each case that changes an account or a policy has one of its own, so disabling, deleting or
    // shrinking it cannot end the session of another case.
    int acct = node::add_account({"kickme", "pw"});
    int disabled = node::add_account({"offnow", "pw"});
    int deleted = node::add_account({"goner", "pw"});
    int shrunk = node::add_account({"shrunk", "pw"});
    int removed_policy = node::add_policy(2, 1);
    g->reload();
    struct Case {
        const char *what, *ip, *reason;
        std::function<void()> arrange, act;
    };
    // The reference captures point at the ids above, which outlive the loop. The arrange step puts
    // the user online and the act step sets off one kick path.
    const Case cases[] = {
        {"admin by IP (admitctl)", "10.61.0.1", "admin", [] { add_online("10.61.0.1", g_policy); },
         [] { ctl("kick ip 10.61.0.1"); }},
        {"admin by account", "10.61.0.2", "admin", [&] { add_online("10.61.0.2", g_policy, acct); },
         [&] { g->pub_bytes("auth.user.kick.id", &acct, sizeof(acct)); }},
        {"admin by type", "10.61.0.3", "admin",
         [] { add_online("10.61.0.3", g_policy, 0, "wewifi"); },
         [] { g->pub("auth.user.kick.type", "wewifi"); }},
        {"admin by interface", "10.61.0.4", "admin",
         [] { add_online("10.61.0.4", g_policy, 0, "Web", "vlan61"); },
         [] { g->pub("auth.user.kick.interface", "vlan61"); }},
        {"idle, from the module", "10.61.0.5", "idle", [] { add_online("10.61.0.5", g_policy); },
         [] { g->pub("portal.user.kick.ip", "10.61.0.5"); }},
        {"account disabled", "10.61.0.6", "account_disabled",
         [&] { add_online("10.61.0.6", g_policy, disabled); },
         [&] {
             // The row changes first, then the message names it. This topic carries the id as the
             // raw bytes of an int, while "auth.delete.account" below takes it as decimal text.
             set_account(disabled, AUTH_ACCT_COL_ENABLED, 0);
             g->pub_bytes("auth.update.account", &disabled, sizeof(disabled));
         }},
        {"account deleted", "10.61.0.7", "account_deleted",
         [&] { add_online("10.61.0.7", g_policy, deleted); },
         [&] { g->pub("auth.delete.account", std::to_string(deleted)); }},
        {"online limit lowered", "10.61.0.8", "account_changed",
         [&] {
             // Two sessions share this account. Lowering the limit to 1 ends both of them, not
             // just the one too many, and the second is checked after the loop.
             add_online("10.61.0.8", g_policy, shrunk);
             add_online("10.61.0.18", g_policy, shrunk);
         },
         [&] {
             set_account(shrunk, AUTH_ACCT_COL_ONLINE_LIMIT, 1);
             g->pub_bytes("auth.update.account", &shrunk, sizeof(shrunk));
         }},
        {"policy deleted", "10.61.0.9", "policy_removed",
         [&] { add_online("10.61.0.9", removed_policy); },
         [&] {
             // The message after this carries no policy id, so the row must already be gone when
             // admitd gets it. If the delete fails, the assertion leaves only this lambda and the
             // case then fails waiting for its event.
             db_table_t *tb = get_portal_auth_table();
             ASSERT_TRUE(tb->del(tb, removed_policy));
             g->pub("portal.rule.change", "");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        c.act();
        ASSERT_TRUE(g->barrier());
        // Waits for the first withdrawal and then compares the full list, so a second event that
        // has arrived by then fails the case as well.
        ASSERT_TRUE(harness::wait_until([&] { return !withdrawals(c.ip).empty(); }, 3000));
        EXPECT_EQ(withdrawals(c.ip), std::vector<std::string>{c.reason});
        EXPECT_FALSE(node::online(c.ip).found);
    }
    // the other user of the shrunk account went the same way, once
    EXPECT_EQ(withdrawals("10.61.0.18"), std::vector<std::string>{"account_changed"});
    // a client the module reports gone while the mesh has it on another
    // node roams: it stays online, and says so once
    add_online("10.61.0.10", g_policy);
    db_table_t *sta = get_mesh_sta_table();
    db_val_t v[MESH_STA_COL_NUM] = {};
    v[MESH_STA_COL_MAC].s = const_cast<char *>("02:00:00:61:00:10");
    v[MESH_STA_COL_IP].s = const_cast<char *>("10.61.0.10");
    v[MESH_STA_COL_MAP].s = const_cast<char *>("other-node");
    ASSERT_GT(sta->add(sta, v), 0);
    g->pub("portal.user.kick.ip", "10.61.0.10");
    ASSERT_TRUE(g->barrier());
    // Gathers the roams of all clients, not only this one, so a roam event for any user of the
    // cases above would also fail the comparison.
    std::vector<std::string> roams;
    for (const Json &ev : events())
        if (field(ev.get(), "event") == "roamed")
            roams.push_back(field(ev.get(), "ip") + " to " + field(ev.get(), "to"));
    EXPECT_EQ(roams, std::vector<std::string>{"10.61.0.10 to other-node"});
    EXPECT_TRUE(withdrawals("10.61.0.10").empty());
    EXPECT_TRUE(node::online("10.61.0.10").found);
    // and no withdrawal anywhere went without its reason
    for (const Json &ev : events()) {
        // Goes over every event of the run so far, including those of tests that ran earlier in
        // this process.
        if (field(ev.get(), "event") == "withdrawn") {
            EXPECT_NE(field(ev.get(), "reason"), "none") << field(ev.get(), "ip");
        }
    }
}

// A refused login says why with its result code; an admitted one says who.
TEST(Events, LoginsReportTheirResultCodes)
{
    node::add_account({"ann", "secret"});
    // The expiry date is long past, so the right password still gets result 4 and not the 3 of a
    // wrong password.
    node::add_account({"old", "pw", 1, AUTH_ACCT_PERIOD_TYPE_EXPIRY, "2020-01-01"});
    g->reload();
    std::string web = std::to_string(g_web_policy), onekey = std::to_string(g_policy);
    struct Case {
        const char *record, *ip, *event, *result;
    };
    // The order matters: the fifth record uses the IP that the fourth has just logged in, with
    // another MAC, and is refused with 6 for that reason. An admitted event has no result field,
    // hence the empty string.
    const Case cases[] = {
        {"Web~ann~secret~02:00:00:62:00:01~10.62.0.1~x~", "10.62.0.1", "admitted", ""},
        {"Web~ann~wrong~02:00:00:62:00:02~10.62.0.2~x~", "10.62.0.2", "refused", "3"},
        {"Web~old~pw~02:00:00:62:00:03~10.62.0.3~x~", "10.62.0.3", "refused", "4"},
        {"onekey~a~b~02:00:00:62:00:04~10.62.0.4~x~", "10.62.0.4", "admitted", ""},
        {"onekey~a~b~02:00:00:62:00:05~10.62.0.4~x~", "10.62.0.4", "refused", "6"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.record);
        bool is_web = strncmp(c.record, "Web", 3) == 0;
        std::string record = c.record + (is_web ? web : onekey);
        size_t before = events().size();
        login(record);
        // login() waits for the callback, but the event travels on a topic of its own and may be
        // seen later, so it is waited for separately.
        ASSERT_TRUE(harness::wait_until([&] { return events().size() > before; }, 3000));
        auto all = events();
        // Points into `all`, which has to stay in scope until the last check on the event.
        const cJSON *ev = nullptr;
        for (size_t i = before; i < all.size(); i++)
            if (field(all[i].get(), "event") == "admitted" ||
                field(all[i].get(), "event") == "refused")
                ev = all[i].get();
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(field(ev, "event"), c.event);
        EXPECT_EQ(field(ev, "result"), c.result);
        EXPECT_EQ(field(ev, "ip"), c.ip);
        // The event uses another word than the request here: a "Web" record is reported as type
        // "account", while "onekey" stays as it is.
        EXPECT_EQ(field(ev, "type"), is_web ? "account" : "onekey");
    }
    // a login the module refuses: refused as internal, and the refusal of the
    // module is an event of its own
    size_t before = events().size();
    // From here until the heal below the simulated module refuses to add users, so no login that
    // should succeed may be placed in between.
    ASSERT_EQ(
        harness::sh(harness::bin("portalmod") + " fail add_auth_user", nullptr, g->root.path()), 0);
    // A non-fatal check, so that the heal on the next line runs even when the result is wrong.
    // Otherwise the logins of later tests would be refused too.
    EXPECT_EQ(login("onekey~a~b~02:00:00:62:00:09~10.62.0.9~x~" + onekey), "2");
    harness::sh(harness::bin("portalmod") + " heal", nullptr, g->root.path());
    std::vector<std::string> seen;
    auto all = events();
    for (size_t i = before; i < all.size(); i++)
        seen.push_back(field(all[i].get(), "event") + " " + field(all[i].get(), "op") +
                       field(all[i].get(), "result"));
    // A missing field adds nothing to its entry: the module's event has an op and no result, the
    // refusal a result and no op. The order is checked too, with the module's failure before the
    // refusal it causes.
    EXPECT_EQ(seen, (std::vector<std::string>{"module_failure add_auth_user", "refused 2"}));
}

// A code request says what the gateway answered, and which gateway it was.
TEST(Events, CodesReportTheGatewaysVerdict)
{
    // The argument goes to the shell as it is, so values with spaces, `$$` or `&` carry their own
    // single quotes. Without them the shell would put its process id in place of `$$` and cut the
    // URL at the `&`.
    auto cfm = [](const std::string &kv) {
        harness::sh(harness::bin("cfm") + " set " + kv, nullptr, g->root.path());
    };
    cfm("test.sms.provider 3");
    cfm("test.sms.content 'code $$CODE$$'");
    // This word in the gateway's answer marks a failure. The second case below has it in the body
    // of a 200 reply, so the HTTP status alone does not make a code count as sent.
    cfm("test.sms.fail_feature ERR");
    cfm("test.sms.api_url 'http://127.0.0.1:8080/send?to=$$PHONENUM$$&m=$$MSG$$'");
    std::string answer = g->root.file("/var/run/sms-answer");
    harness::Process gw(
        {harness::bin("smsgw"), "8080", g->root.file("/var/log/smsgw.log"), answer});
    ASSERT_TRUE(gw.wait_output("smsgw: ready"));
    struct Case {
        const char *phone, *answer, *event, *result;
    };
    const Case cases[] = {
        {"13800000001", "HTTP/1.1 200 OK\nok", "code_sent", ""},
        {"13800000002", "HTTP/1.1 200 OK\nERR no credit", "code_failed", "2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.phone);
        // The running gateway answers with the content of this file, so it has to be written
        // before the request is published.
        g->root.write("/var/run/sms-answer", c.answer);
        g->pub("auth.send.sms", std::string("x~") + c.phone + "~0~");
        // Each poll replaces `all` and frees the events of the poll before. The pointer stays
        // valid because polling ends with the first poll that finds the event.
        const cJSON *ev = nullptr;
        std::vector<Json> all;
        ASSERT_TRUE(harness::wait_until(
            [&] {
                all = events();
                for (const Json &e : all)
                    if (field(e.get(), "to") == c.phone)
                        ev = e.get();
                return ev != nullptr;
            },
            5000));
        EXPECT_EQ(field(ev, "event"), c.event);
        EXPECT_EQ(field(ev, "channel"), "sms");
        EXPECT_EQ(field(ev, "gateway"), "custom");
        EXPECT_EQ(field(ev, "result"), c.result);
    }
}

// The counters follow a scripted run exactly, and admitctl shows them.
TEST(Metrics, CountersMatchAScriptedRun)
{
    // The counters run on from earlier tests in the same process, so the test compares differences
    // with this first reading and not absolute values.
    std::string before = metrics();
    // An absent series reads as -1 and would spoil the difference: with 3 logins after it the
    // result would be 4. The series must therefore be on the page before this test logs anybody
    // in.
    ASSERT_NE(sample(before, "admitd_logins_total{type=\"onekey\",result=\"ok\"}"), -1) << before;
    std::string onekey = std::to_string(g_policy);
    for (int i = 1; i <= 3; i++)
        ASSERT_EQ(login("onekey~a~b~02:00:00:63:00:0" + std::to_string(i) + "~10.63.0." +
                        std::to_string(i) + "~x~" + onekey),
                  "0");
    // Another MAC on the IP of the first login, which is still online at this point. It must come
    // before the kicks, or it would be admitted.
    ASSERT_EQ(login("onekey~a~b~02:00:00:63:00:09~10.63.0.1~x~" + onekey), "6");
    ASSERT_EQ(login("Web~nobody~pw~02:00:00:63:00:08~10.63.0.8~x~" + std::to_string(g_web_policy)),
              "3");
    ctl("kick ip 10.63.0.1");
    ctl("kick ip 10.63.0.2");
    std::string after = metrics();
    struct Delta {
        std::string series;
        long long by;
    };
    // The two refusals are the login on a taken IP and the one with an unknown account. The zero
    // for "idle" shows that the kicks by the admin are not counted under another reason as well.
    const Delta deltas[] = {
        {"admitd_logins_total{type=\"onekey\",result=\"ok\"}", 3},
        {"admitd_logins_total{type=\"onekey\",result=\"already_online\"}", 1},
        {"admitd_logins_total{type=\"account\",result=\"password\"}", 1},
        {"admitd_kicks_total{reason=\"admin\"}", 2},
        {"admitd_kicks_total{reason=\"idle\"}", 0},
        {"admitd_events_total{event=\"admitted\"}", 3},
        {"admitd_events_total{event=\"refused\"}", 2},
        {"admitd_events_total{event=\"withdrawn\"}", 2},
    };
    for (const Delta &d : deltas)
        EXPECT_EQ(sample(after, d.series) - sample(before, d.series), d.by) << d.series;
    // Only a lower bound, since sessions of earlier tests under the same policy may still be
    // online. The gauge is labelled "Web" although the login counter calls these users "onekey".
    EXPECT_GE(sample(after, "admitd_online_users{type=\"Web\",policy=\"" + onekey + "\"}"), 1)
        << after;
    EXPECT_GT(sample(after, "admitd_process_open_fds"), 0);
    EXPECT_GT(sample(after, "admitd_process_resident_memory_bytes"), 0);
    // admitctl stats reads the same page
    std::string stats = ctl("stats");
    // Looks for the value read from the page a moment ago, so no kick may happen between that
    // reading and this command.
    EXPECT_NE(stats.find("admitd_kicks_total{reason=\"admin\"} " +
                         std::to_string(sample(after, "admitd_kicks_total{reason=\"admin\"}"))),
              std::string::npos)
        << stats;
    EXPECT_NE(ctl("--json stats").find("\"admitd_logins_total\""), std::string::npos);
}

// promtool takes the page and the textfile as they are.
TEST(Metrics, PromtoolAcceptsThePageAndTheTextfile)
{
    struct Case {
        const char *what;
        std::string cmd;
    };
    std::string file = g->root.file("/var/run/admitd.prom");
    // admitd writes this file by itself, at the path that main sets before the start, so the test
    // has to wait for it to appear.
    ASSERT_TRUE(harness::wait_until([&] { return g->root.exists("/var/run/admitd.prom"); }, 20000));
    const Case cases[] = {
        {"page", "curl -s --max-time 5 http://127.0.0.1:9477/metrics | promtool check metrics"},
        {"textfile", "promtool check metrics < " + harness::shq(file)},
    };
    for (const Case &c : cases) {
        std::string out;
        // The status of a pipeline is that of its last command, so what counts is promtool's
        // verdict. A failed curl shows only through what promtool makes of empty input.
        EXPECT_EQ(harness::sh(c.cmd + " 2>&1", &out), 0) << c.what << ": " << out;
    }
}

// A real Prometheus server scrapes the page and answers a query with the
// login counter after logins.
TEST(Metrics, PrometheusScrapesTheLoginCounter)
{
    std::string dir = g->root.file("/var/prometheus");
    // With a scrape every second, the 30 seconds of polling below leave room for the server's
    // start and many scrapes.
    g->root.write("/var/prometheus/prometheus.yml",
                  "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                  "scrape_configs:\n  - job_name: admitd\n    static_configs:\n"
                  "      - targets: ['127.0.0.1:9477']\n");
    harness::Process prom({"/usr/bin/prometheus", "--config.file=" + dir + "/prometheus.yml",
                           "--storage.tsdb.path=" + dir + "/data",
                           "--web.listen-address=127.0.0.1:9090"});
    std::string onekey = std::to_string(g_policy);
    ASSERT_EQ(login("onekey~a~b~02:00:00:64:00:01~10.64.0.1~x~" + onekey), "0");
    std::string ok = "0";
    // The selector is percent-encoded for the URL and reads
    // admitd_logins_total{type="onekey",result="ok"}.
    std::string query = "curl -s --max-time 2 'http://127.0.0.1:9090/api/v1/query?query="
                        "admitd_logins_total%7Btype%3D%22onekey%22%2Cresult%3D%22ok%22%7D'";
    // Read after the login above, and nobody logs in from here on, so the number stays fixed while
    // Prometheus catches up with it.
    std::string want =
        std::to_string(sample(metrics(), "admitd_logins_total{type=\"onekey\",result=\"ok\"}"));
    std::string answer;
    bool seen = harness::wait_until(
        [&] {
            answer = sh_out(query);
            // Prometheus gives a sample as a time and a quoted value that closes the array. With
            // the opening quote in the pattern, a wanted 4 does not match a value of 14.
            return answer.find("\"" + want + "\"]") != std::string::npos;
        },
        30000);
    EXPECT_TRUE(seen) << "want " << want << ", Prometheus said: " << answer << prom.err();
}

// The reason of the end of a session reaches the redirect's Location, the
// captive-portal API and portalweb's login page, for each kind of end.
TEST(ReasonPage, TheReasonReachesTheRedirectTheApiAndThePage)
{
    harness::Process web({harness::bin("portalweb"), "--port", "8081"}, g->root.path());
    ASSERT_TRUE(web.wait_output("portalweb: ready", 10000)) << web.err();
    // an operator follows the idle withdrawals meanwhile
    harness::Process follow({harness::bin("admitctl"), "events", "--follow", "--reason", "idle"},
                            g->root.path());
    // `word` is the reason as the guest's side spells it, which can differ from the event's: a
    // kick by the admin is "admin" on the bus and "kicked" in the URL.
    struct Case {
        const char *ip, *word, *sentence;
        std::function<void(const std::string &)> end;
    };
    const Case cases[] = {
        {"127.0.65.1", "kicked", "ended by the network",
         [](const std::string &ip) { ctl("kick ip " + ip); }},
        {"127.0.65.2", "idle", "inactive for a while",
         [](const std::string &ip) { g->pub("portal.user.kick.ip", ip); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        std::string ip = c.ip;
        std::string mac = "02:00:00:65:00:0" + ip.substr(ip.size() - 1);
        // The station row places the client on the SSID "guest65", which main ties to the one-key
        // policy. It is added before the session starts and ends.
        db_table_t *sta = get_mesh_sta_table();
        db_val_t v[MESH_STA_COL_NUM] = {};
        v[MESH_STA_COL_MAC].s = const_cast<char *>(mac.c_str());
        v[MESH_STA_COL_IP].s = const_cast<char *>(ip.c_str());
        v[MESH_STA_COL_FREQ_BAND].i = 1;
        v[MESH_STA_COL_SSID].s = const_cast<char *>("guest65");
        ASSERT_GT(sta->add(sta, v), 0);
        add_online(ip, g_policy);
        c.end(ip);
        ASSERT_TRUE(g->barrier());
        ASSERT_TRUE(harness::wait_until([&] { return !withdrawals(ip).empty(); }, 3000));
        // Keeps the response headers and does not follow the redirect, since the Location itself
        // is what is checked.
        std::string head = sh_out("curl -s -i --max-time 5 --interface " + ip +
                                  " http://127.0.0.1:4433/some/page");
        size_t loc = head.find("Location: http://");
        ASSERT_NE(loc, std::string::npos) << head;
        // The 10 is the length of "Location: ", so the value runs from there to the end of the
        // header line.
        std::string location = head.substr(loc + 10, head.find("\r\n", loc) - loc - 10);
        EXPECT_NE(location.find(std::string("&reason=") + c.word), std::string::npos) << location;
        std::string api = sh_out("curl -s -k --max-time 5 --interface " + ip +
                                 " https://127.0.0.1:8908/captive-portal/api");
        // The closing quote in the pattern makes the reason the last thing in the JSON string, so
        // a longer word with the same start does not pass.
        EXPECT_NE(api.find(std::string("&reason=") + c.word + "\""), std::string::npos) << api;
        // the login page of the Location, from the web server
        std::string path = location.substr(location.find('/', strlen("http://")));
        // Only the path and query of the Location are used, sent to the portalweb started above on
        // port 8081 whatever host the redirect names.
        std::string page =
            sh_out("curl -s --max-time 5 " + harness::shq("http://127.0.0.1:8081" + path));
        EXPECT_NE(page.find(std::string("data-reason=\"") + c.word + "\""), std::string::npos)
            << page;
        EXPECT_NE(page.find(c.sentence), std::string::npos) << page;
    }
    EXPECT_TRUE(
        follow.wait_output("event=withdrawn reason=idle via=auth.user.offline ip=127.0.65.2"))
        << follow.out() << follow.err();
    // Checked after the idle line has arrived. The kicked client's session ended earlier, so its
    // event would have been printed by now if the filter let it through.
    EXPECT_EQ(follow.out().find("127.0.65.1"), std::string::npos) << follow.out();
}

// The maintenance run ends sessions whose online time, date or quota ran
// out, each once with its reason; then a reset logs out everybody else.
// One maintenance run serves all three (run at once through admitd's test
// hook).
TEST(Maintenance, ExpiryAndResetReportTheirReasons)
{
    int quota = node::add_account(
        {"quota", "pw", 1, AUTH_ACCT_PERIOD_TYPE_PERIOD, "1", 0, 30, 100, 200, 4000});
    int dated = node::add_account({"dated", "pw", 1, AUTH_ACCT_PERIOD_TYPE_EXPIRY, "2020-01-01"});
    // The session started 7200 seconds ago under a policy of 3600 seconds, so the policy's own
    // time ends it. The next two rows start now and can end only through their accounts.
    add_online("10.66.0.1", g_policy, 0, "Web", "br0", 2 * 3600); // 1 hour policy, 2 hours on
    add_online("10.66.0.2", g_policy, quota);
    add_online("10.66.0.3", g_policy, dated);
    add_online("10.66.0.4", g_policy); // fresh: stays
    struct Case {
        const char *ip, *reason;
    };
    const Case cases[] = {
        {"10.66.0.1", "expired"},
        {"10.66.0.2", "quota"},
        {"10.66.0.3", "account_expired"},
    };
    ASSERT_TRUE(g->run_maintenance());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ip);
        ASSERT_TRUE(harness::wait_until([&] { return !withdrawals(c.ip).empty(); }));
        EXPECT_EQ(withdrawals(c.ip), std::vector<std::string>{c.reason});
    }
    // Has to be checked before the reset, which ends this session too.
    EXPECT_TRUE(withdrawals("10.66.0.4").empty());
    EXPECT_TRUE(node::online("10.66.0.4").found);

    g->pub("auth.reset.account.all", "");
    ASSERT_TRUE(g->barrier());
    // A single entry with "reset" also shows that the maintenance run left this user alone.
    EXPECT_EQ(withdrawals("10.66.0.4"), std::vector<std::string>{"reset"});
    // admitctl events shows the same, filtered
    std::string shown = ctl("events --ip 10.66.0.4");
    EXPECT_NE(shown.find("event=withdrawn reason=reset"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("10.66.0.1"), std::string::npos) << shown;
    std::string json = ctl("--json events --reason quota");
    EXPECT_NE(json.find("\"ip\":\"10.66.0.2\""), std::string::npos) << json;
}

} // namespace

// The order of the set-up matters: the private network first, so that all processes started later
// share it, then the node, then settings, policies and the SSID, and admitd last, so that it finds
// them all when it starts.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::enter_private_netns();
    node::Node n("events-node", true);
    g = &n;
    harness::sh(harness::bin("cfm") + " set admitd.metrics.textfile /var/run/admitd.prom", nullptr,
                n.root.path());
    // the captive-portal API listens on the portal's address only: here the
    // guests and the portal share the loopback
    harness::sh(harness::bin("cfm") + " set lan.portal_ip 127.0.0.1", nullptr, n.root.path());
    g_policy = node::add_policy(WEB_AUTH_TYPE_NO_PASSWORD, 1);
    g_web_policy = node::add_policy(WEB_AUTH_TYPE_PASSWORD, 1);
    // the SSID "guest65" of the one-key policy (its stations come with the
    // reason page's cases)
    db_table_t *inf = get_portal_interface_table();
    db_val_t b[PORTAL_INF_COL_NUM] = {};
    b[PORTAL_INF_COL_INF].s = const_cast<char *>("guest65");
    b[PORTAL_INF_COL_WIRELESS].i = 1;
    b[PORTAL_INF_COL_AUTHID].i = g_policy;
    // Without this row the clients of the reason page would have no policy through their SSID, so
    // the program ends with an error before any test runs.
    if (inf->add(inf, b) <= 0)
        return 1;
    n.start_admitd(true); // the maintenance runs when a test asks
    return RUN_ALL_TESTS();
}
