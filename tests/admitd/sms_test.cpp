// SMS codes end to end: admitd as a process with a real broker, the form
// handler's stand-in on 127.0.0.1:80, and three gateway stand-ins in a
// private network namespace: JXT (plain HTTP on 8009), Nexmo (HTTPS on 8443
// with a test CA made here by openssl, trusted through "https.ca.file") and
// a custom-URL gateway (plain HTTP on 8080). An HTTP/2-capable HTTPS gateway
// (nginx) stands beside them. Requests are published on "auth.send.sms" as
// the web server would; tables are arranged and read through the store.
#include "cfm.h"
#include "node.h"
#include "portal_auth.h"
#include "sms.h"
#include "smsuser.h"
#include "sys.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

node::Node *g;

// One gateway stand-in: what it was asked and what it answers.
struct Gateway {
    std::string name;
    std::unique_ptr<harness::Process> proc;

    std::string log() const { return g->root.file("/var/log/gw-" + name + ".log"); }
    std::string answer_file() const { return g->root.file("/var/run/gw-" + name + ".answer"); }
    // The next answers: a status line and a body; an empty status: none at all.
    void answer(const std::string &status, const std::string &body = "") const
    {
        std::ofstream(answer_file(), std::ios::binary | std::ios::trunc)
            << (status.empty() ? "" : status + "\n" + body);
    }
    std::vector<std::string> targets() const
    {
        std::ifstream in(log());
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
};

Gateway g_jxt{"jxt"}, g_nexmo{"nexmo"}, g_custom{"custom"};
std::unique_ptr<harness::Process> g_nginx;

void set(const std::string &key, const std::string &value)
{
    ASSERT_EQ(__wrap_SetValue(key.c_str(), value.empty() ? nullptr : value.c_str()), 0);
}

struct Policy {
    int provider = SMS_PROVIDER_JXT;
    const char *name = nullptr, *pwd = nullptr, *key = nullptr, *secret = nullptr;
    const char *url = nullptr, *code_type = nullptr, *content = nullptr, *fail = nullptr;
};

int add_policy(const Policy &p)
{
    db_table_t *tb = get_portal_auth_table();
    db_val_t v[PORTAL_COL_NUM] = {};
    v[PORTAL_COL_AUTH_TYPE].i = WEB_AUTH_TYPE_SMS;
    v[PORTAL_COL_EXPIRE_TIME].i = 1;
    v[PORTAL_COL_SMS_PROVIDER].i = p.provider;
    v[PORTAL_COL_SMS_NAME].s = const_cast<char *>(p.name);
    v[PORTAL_COL_SMS_PWD].s = const_cast<char *>(p.pwd);
    v[PORTAL_COL_SMS_KEY].s = const_cast<char *>(p.key);
    v[PORTAL_COL_SMS_SECERCT].s = const_cast<char *>(p.secret);
    v[PORTAL_COL_SMS_URL].s = const_cast<char *>(p.url);
    v[PORTAL_COL_SMS_CODE_TYPE].s = const_cast<char *>(p.code_type);
    v[PORTAL_COL_SMS_CONTENT].s = const_cast<char *>(p.content);
    v[PORTAL_COL_SMS_FAIL_CODE].s = const_cast<char *>(p.fail);
    return tb->add(tb, v);
}

// The message template: "验证码 " and the code, which the tests read back
// from the end of the request a gateway got.
const char kTemplate[] = "\xE9\xAA\x8C\xE8\xAF\x81\xE7\xA0\x81 $$CODE$$";
const std::string kGb2312 = "%D1%E9%D6%A4%C2%EB%20";
const std::string kUtf8 = "%E9%AA%8C%E8%AF%81%E7%A0%81%20";

// Secrets of the gateways: none may reach a log line.
const char kJxtPwd[] = "Jx7&Secret";
const char kNexmoSecret[] = "Nx9/Secret";
const char kCustomUrl[] =
    "http://smsuser:Cu5tomSecret@127.0.0.1:8080/send?to=$$PHONENUM$$&m=$$MSG$$";

int g_jxt_policy, g_nexmo_policy, g_custom_policy;

// The report of the request with this extra info (unique per request):
// "test~phone~result", or "(no report)".
std::string report_for(const std::string &extra, int timeout_ms = 20000)
{
    const std::string head = "/goform/localMsg?msg=auth.sms.result&data=";
    const std::string tail = "~" + extra;
    std::string found = "(no report)";
    harness::wait_until(
        [&] {
            for (auto &cb : g->callbacks()) {
                if (cb.size() < head.size() + tail.size() || cb.compare(0, head.size(), head) ||
                    cb.compare(cb.size() - tail.size(), tail.size(), tail))
                    continue;
                found = cb.substr(head.size(), cb.size() - head.size() - tail.size());
                return true;
            }
            return false;
        },
        timeout_ms);
    return found;
}

std::string request(const std::string &extra, const std::string &phone, int policy)
{
    g->pub("auth.send.sms", extra + "~" + phone + "~" + std::to_string(policy) + "~");
    return report_for(extra);
}

struct Stored {
    bool found = false;
    std::string code;
    int start = 0;
};

Stored stored(const std::string &phone)
{
    db_table_t *tb = get_smsuser_table();
    db_row_t *row = tb->find(tb, SMSUSER_COL_PHONE, db_str(phone.c_str()));
    Stored s;
    if (row) {
        s.found = true;
        s.code = row->values[SMSUSER_COL_CODE].s ? row->values[SMSUSER_COL_CODE].s : "";
        s.start = row->values[SMSUSER_COL_START_TIME].i;
        free(row);
    }
    return s;
}

// Moves the stored code's start time, as another process would.
void set_start_time(const std::string &phone, int start)
{
    ASSERT_EQ(harness::sh("sqlite3 " + g->root.file("/var/mem.db") +
                          " 'update \"auth-smsuser\" set \"start-time\"=" + std::to_string(start) +
                          " where \"phone\"=\"" + phone + "\"'"),
              0);
}

// The code at the end of the gateway's last request.
std::string last_code(const Gateway &gw)
{
    auto t = gw.targets();
    return t.empty() || t.back().size() < 4 ? "" : t.back().substr(t.back().size() - 4);
}

bool logged(const std::string &text)
{
    return g->admitd->wait_output(text, 3000);
}

TEST(SmsUrl, EachGatewayGetsItsExactRequest)
{
    set("test.sms.content", kTemplate);
    set("test.sms.username", "t-user");
    set("test.sms.password", "t-pass");
    set("test.sms.api_key", "t-key");
    set("test.sms.api_secret", "t-secret");
    set("test.sms.api_url", "http://127.0.0.1:8080/t?p=$$PHONENUM$$&c=$$MSG$$");
    set("test.sms.encoding", "utf8");
    set("test.sms.fail_feature", "ERR");
    struct {
        const char *what;
        const Gateway &gw;
        int policy;                        // 0: a test request with the keys above
        int test_provider;                 // "test.sms.provider"
        std::string phone, report, target; // "{CODE}" in target: the code sent
    } cases[] = {
        {"JXT policy", g_jxt, g_jxt_policy, 0, "13800000001", "0~13800000001~0",
         "/sys_port/gateway/index.asp?id=jx%20user&pwd=Jx7%26Secret&to=13800000001&content=" +
             kGb2312 + "{CODE}"},
        {"Nexmo policy", g_nexmo, g_nexmo_policy, 0, "+4915100000002", "0~%2B4915100000002~0",
         "/sms/json?type=unicode&api_key=nx-key&api_secret=Nx9%2FSecret&to=%2B4915100000002"
         "&from=X&text=" +
             kUtf8 + "{CODE}"},
        {"custom policy, GBK", g_custom, g_custom_policy, 0, "+86 138003", "0~%2B86%20138003~0",
         "/send?to=%2B86%20138003&m=" + kGb2312 + "{CODE}"},
        {"JXT test keys", g_jxt, 0, SMS_PROVIDER_JXT, "13800000004", "1~13800000004~0",
         "/sys_port/gateway/index.asp?id=t-user&pwd=t-pass&to=13800000004&content=" + kGb2312 +
             "{CODE}"},
        {"Nexmo test keys", g_nexmo, 0, SMS_PROVIDER_NEXMO, "13800000005", "1~13800000005~0",
         "/sms/json?type=unicode&api_key=t-key&api_secret=t-secret&to=13800000005&from=X&text=" +
             kUtf8 + "{CODE}"},
        {"custom test keys, UTF-8", g_custom, 0, SMS_PROVIDER_CUSTOM, "13800000006",
         "1~13800000006~0", "/t?p=13800000006&c=" + kUtf8 + "{CODE}"},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.gw.answer("HTTP/1.1 200 OK", "sent");
        if (c.policy == 0)
            set("test.sms.provider", std::to_string(c.test_provider));
        size_t before = c.gw.targets().size();
        EXPECT_EQ(request("url" + std::to_string(n++), c.phone, c.policy), c.report);
        ASSERT_EQ(c.gw.targets().size(), before + 1);
        Stored s = stored(c.phone);
        ASSERT_TRUE(s.found);
        ASSERT_EQ(s.code.size(), 4u);
        EXPECT_EQ(s.code.find_first_not_of("0123456789"), std::string::npos);
        std::string want = c.target;
        want.replace(want.find("{CODE}"), 6, s.code);
        EXPECT_EQ(c.gw.targets().back(), want);
    }
}

TEST(SmsVerdict, TheGatewaysAnswerDecidesResultAndStorage)
{
    const Gateway *jxt = &g_jxt, *nexmo = &g_nexmo, *custom = &g_custom;
    Policy nofail;
    nofail.provider = SMS_PROVIDER_CUSTOM;
    nofail.url = "http://127.0.0.1:8080/nofail?to=$$PHONENUM$$&m=$$MSG$$";
    nofail.content = kTemplate;
    int nofail_policy = add_policy(nofail);
    struct {
        const char *what;
        const Gateway *gw;
        int policy;
        std::string status, body;
        int result;
        std::string log; // a line admitd writes for it
    } cases[] = {
        {"JXT sent", jxt, g_jxt_policy, "HTTP/1.1 200 OK", "000/Send:1/Consumption:.1", SMS_SUCCESS,
         ""},
        {"JXT refusal", jxt, g_jxt_policy, "HTTP/1.1 200 OK", "-01", SMS_FAILED, "fail: -01"},
        {"JXT empty body", jxt, g_jxt_policy, "HTTP/1.1 200 OK", "", SMS_FAILED,
         "no content: HTTP/1.1 200 OK"},
        {"JXT server error", jxt, g_jxt_policy, "HTTP/1.1 500 Internal Server Error", "e500",
         SMS_TIMEOUT, "not 200: HTTP/1.1 500 Internal Server Error"},
        {"JXT no answer", jxt, g_jxt_policy, "", "", SMS_TIMEOUT,
         "Failed to req/rsp for url `http://127.0.0.1:8009/sys_port/gateway/index.asp`"},
        {"Nexmo sent", nexmo, g_nexmo_policy, "HTTP/1.1 200 OK",
         "{\"messages\":[{\"status\":\"0\"}]}", SMS_SUCCESS, ""},
        {"Nexmo refusal", nexmo, g_nexmo_policy, "HTTP/1.1 200 OK",
         "{\"messages\":[{\"status\":\"4\",\"error-text\":\"Bad Credentials\"}]}", SMS_FAILED,
         "fail: {\"messages\":[{\"status\":\"4\",\"error-text\":\"Bad Credentials\"}]}"},
        {"custom sent", custom, g_custom_policy, "HTTP/1.1 200 OK", "queued", SMS_SUCCESS, ""},
        {"custom refusal", custom, g_custom_policy, "HTTP/1.1 200 OK", "ERR 42", SMS_FAILED,
         "fail: ERR 42"},
        {"custom, other reason phrase", custom, g_custom_policy, "HTTP/1.1 200 Accepted", "ok",
         SMS_SUCCESS, ""},
        {"custom, 200 OK in a 404 body", custom, g_custom_policy, "HTTP/1.1 404 Not Found",
         "HTTP/1.1 200 OK\r\n", SMS_TIMEOUT, "not 200: HTTP/1.1 404 Not Found"},
        {"custom without fail feature", custom, nofail_policy, "HTTP/1.1 200 OK", "queued",
         SMS_FAILED, "fail_feature is null"},
        // the text would end at the NUL and hide the refusal after it
        {"custom, refusal after a NUL byte", custom, g_custom_policy, "HTTP/1.1 200 OK",
         std::string("queued\0ERR 42", 13), SMS_TIMEOUT,
         "Failed to req/rsp for url `http://127.0.0.1:8080/send`"},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.gw->answer(c.status, c.body);
        std::string phone = "1390000" + std::to_string(1000 + n);
        std::string report = request("verdict" + std::to_string(n++), phone, c.policy);
        EXPECT_EQ(report, "0~" + phone + "~" + std::to_string(c.result));
        EXPECT_EQ(stored(phone).found, c.result == SMS_SUCCESS);
        EXPECT_TRUE(c.log.empty() || logged(c.log)) << c.log;
    }
}

// An HTTPS gateway that speaks HTTP/2 still gets an HTTP/1.1 request, and its
// answer counts by its status.
TEST(SmsVerdict, AnHttp2CapableGatewayIsJudgedByItsStatus)
{
    std::string ca = g->root.file("/etc/test-ca/ca.pem");
    std::string version;
    harness::sh("curl -s --http2 --cacert " + ca +
                    " -o /dev/null -w '%{http_version}' https://127.0.0.1:8444/probe",
                &version);
    ASSERT_EQ(version, "2") << "the stand-in must offer HTTP/2 for this test to mean anything";
    set("sms.nexmo.host", "127.0.0.1:8444");
    EXPECT_EQ(request("h2", "13900002001", g_nexmo_policy), "0~13900002001~0");
    EXPECT_TRUE(stored("13900002001").found);
    set("sms.nexmo.host", "127.0.0.1:8443");
    std::string log = g->root.read("/etc/nginx/access.log");
    EXPECT_NE(log.find("/sms/json?type=unicode&api_key=nx-key&api_secret=Nx9%2FSecret&to="
                       "13900002001&from=X&text=" +
                       kUtf8),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" HTTP/1.1\n"), std::string::npos) << log;
}

// Without the test CA, the stand-in's certificate is not trusted: no request
// is made and the result is a time-out, never a send without verification.
TEST(SmsVerdict, AnUntrustedGatewayGetsNothing)
{
    set("https.ca.file", "");
    g_nexmo.answer("HTTP/1.1 200 OK", "{}");
    size_t before = g_nexmo.targets().size();
    EXPECT_EQ(request("untrusted", "13900003001", g_nexmo_policy), "0~13900003001~1");
    set("https.ca.file", "/etc/test-ca/ca.pem");
    EXPECT_EQ(g_nexmo.targets().size(), before);
    EXPECT_FALSE(stored("13900003001").found);
    EXPECT_TRUE(logged("Failed to req/rsp for url `https://127.0.0.1:8443/sms/json`"));
}

TEST(SmsInterval, ThirtySecondsBetweenCodesUnlessTesting)
{
    const std::string phone = "13900004001";
    g_jxt.answer("HTTP/1.1 200 OK", "000");
    ASSERT_EQ(request("iv0", phone, g_jxt_policy), "0~" + phone + "~0");
    Stored first = stored(phone);
    ASSERT_TRUE(first.found);
    EXPECT_EQ(first.code, last_code(g_jxt));
    size_t sent = g_jxt.targets().size();

    // at once, and 25 s after: success without a message, the code stays
    for (int age : {0, 25}) {
        SCOPED_TRACE(age);
        if (age)
            set_start_time(phone, get_sys_uptime() - age);
        EXPECT_EQ(request("iv-soon" + std::to_string(age), phone, g_jxt_policy),
                  "0~" + phone + "~0");
        EXPECT_EQ(g_jxt.targets().size(), sent);
        EXPECT_EQ(stored(phone).code, first.code);
        EXPECT_TRUE(logged("Too soon: " + phone));
    }

    // 30 s after: a new code is sent and replaces the old one
    set_start_time(phone, get_sys_uptime() - 30);
    int before = get_sys_uptime();
    EXPECT_EQ(request("iv30", phone, g_jxt_policy), "0~" + phone + "~0");
    ASSERT_EQ(g_jxt.targets().size(), sent + 1);
    Stored second = stored(phone);
    EXPECT_EQ(second.code, last_code(g_jxt));
    EXPECT_GE(second.start, before);

    // test requests are never held back, and store their code too
    set("test.sms.provider", std::to_string(SMS_PROVIDER_JXT));
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(request("iv-test" + std::to_string(i), phone, 0), "1~" + phone + "~0");
        EXPECT_EQ(g_jxt.targets().size(), sent + 2 + i);
        EXPECT_EQ(stored(phone).code, last_code(g_jxt));
    }
}

// "+" and 15 digits is the longest number: two of them that differ only in
// the last digit each get and keep a code of their own.
TEST(SmsInterval, LongestNumbersAreNotTakenForOneAnother)
{
    g_jxt.answer("HTTP/1.1 200 OK", "000");
    const std::string first = "+491510000000001", second = "+491510000000002";
    ASSERT_EQ(request("e164-1", first, g_jxt_policy), "0~%2B491510000000001~0");
    std::string first_code = last_code(g_jxt);
    size_t sent = g_jxt.targets().size();
    EXPECT_EQ(request("e164-2", second, g_jxt_policy), "0~%2B491510000000002~0");
    EXPECT_EQ(g_jxt.targets().size(), sent + 1) << "the second number is sent its own code";
    EXPECT_EQ(stored(first).code, first_code);
    EXPECT_EQ(stored(second).code, last_code(g_jxt));
}

TEST(SmsReport, EveryRequestIsReported)
{
    Policy nopwd;
    nopwd.name = "jx user";
    nopwd.content = kTemplate;
    Policy nourl;
    nourl.provider = 7; // any other value is a custom gateway
    nourl.content = kTemplate;
    nourl.fail = "ERR";
    Policy emoji;
    emoji.name = "jx user";
    emoji.pwd = kJxtPwd;
    emoji.content = "\xF0\x9F\x98\x80 $$CODE$$"; // no such character in GB2312
    std::string id_nopwd = std::to_string(add_policy(nopwd));
    std::string id_nourl = std::to_string(add_policy(nourl));
    std::string id_emoji = std::to_string(add_policy(emoji));
    std::string id_jxt = std::to_string(g_jxt_policy);
    g_jxt.answer("HTTP/1.1 200 OK", "000");
    struct {
        std::string extra, text, report, log;
    } cases[] = {
        {"bad1", "bad1~", "0~~2", "Invalid info `bad1~`"},
        {"bad2", "bad2~13700000001~", "0~~2", "Invalid info `bad2~13700000001~`"},
        {"bad3", "bad3~13700000002~x~", "0~~2", "Invalid info `bad3~13700000002~x~`"},
        // found by the sms_request fuzz target: "%d" wrapped this policy id
        // into 0, a test request
        {"wrap", "wrap~13700000002~4294967296~", "0~~2",
         "Invalid info `wrap~13700000002~4294967296~`"},
        {"nopolicy", "nopolicy~13700000003~9999~", "0~13700000003~2", ""},
        {"nopwd", "nopwd~13700000004~" + id_nopwd + "~", "0~13700000004~2",
         "Failed to generate sms url for tel.13700000004"},
        {"nourl", "nourl~13700000005~" + id_nourl + "~", "0~13700000005~2",
         "Failed to generate sms url for tel.13700000005"},
        {"emoji", "emoji~13700000006~" + id_emoji + "~", "0~13700000006~2",
         "Failed to encode chinese"},
        {"long", "long~13700000007~" + id_jxt + "~" + std::string(1100, 'x'), "0~13700000007~2",
         "longer than 1023"},
    };
    size_t sent = g_jxt.targets().size();
    for (auto &c : cases) {
        SCOPED_TRACE(c.extra);
        g->pub("auth.send.sms", c.text);
        EXPECT_EQ(report_for(c.extra), c.report);
        EXPECT_TRUE(c.log.empty() || logged(c.log)) << c.log;
    }
    EXPECT_TRUE(logged("Failed to generate sms content for tel.13700000006"));

    // the JXT gateway's host is a setting without a default
    set("sms.jxt.host", "");
    EXPECT_EQ(request("nohost", "13700000008", g_jxt_policy), "0~13700000008~2");
    set("sms.jxt.host", "127.0.0.1");
    EXPECT_TRUE(logged("sms.jxt.host is not set"));
    EXPECT_EQ(g_jxt.targets().size(), sent);
}

// The report of a request refused at the queue waits for the form handler
// on another thread: the bus thread goes on while the handler is stopped.
TEST(SmsReport, ARefusedRequestDoesNotHoldTheBusThread)
{
    g->form->signal(SIGSTOP);
    struct Resume {
        ~Resume() { g->form->signal(SIGCONT); }
    } resume;
    g->pub("auth.send.sms",
           "held~13700000009~" + std::to_string(g_jxt_policy) + "~" + std::string(1100, 'x'));
    EXPECT_TRUE(logged("longer than 1023"));
    EXPECT_TRUE(g->barrier(5000)) << "the bus thread waits for the form handler";
    g->form->signal(SIGCONT);
    EXPECT_EQ(report_for("held"), "0~13700000009~2");
}

// Requests beyond what the queue holds while every worker waits for a stalled
// gateway are reported as failed at once; the others are sent once it
// answers. Every request gets exactly one report.
TEST(SmsQueue, WhatAFullQueueCannotTakeIsReportedFailed)
{
    const int n = 300;
    g_custom.answer("HTTP/1.1 200 OK", "queued");
    std::string lines;
    for (int i = 0; i < n; i++)
        lines += "q" + std::to_string(i) + "~1600000" + std::to_string(1000 + i) + "~" +
                 std::to_string(g_custom_policy) + "~\n";
    g->root.write("/var/run/flood.txt", lines);
    g_custom.proc->signal(SIGSTOP);
    struct Resume {
        ~Resume() { g_custom.proc->signal(SIGCONT); }
    } resume;
    ASSERT_EQ(harness::sh("mosquitto_pub --unix " + g->broker.socket() +
                          " -q 1 -t auth.send.sms -l < " + g->root.file("/var/run/flood.txt")),
              0);
    // some are refused while the gateway is stopped
    auto reports = [&] {
        std::map<std::string, std::vector<std::string>> by_extra;
        const std::string head = "/goform/localMsg?msg=auth.sms.result&data=";
        for (auto &cb : g->callbacks()) {
            size_t last = cb.rfind('~');
            if (cb.compare(0, head.size(), head) == 0 && cb.compare(last, 2, "~q") == 0)
                by_extra[cb.substr(last + 1)].push_back(cb.substr(head.size(), last - head.size()));
        }
        return by_extra;
    };
    EXPECT_TRUE(harness::wait_until(
        [&] {
            for (auto &r : reports())
                if (r.second.front().back() == '2')
                    return true;
            return false;
        },
        10000));
    EXPECT_TRUE(logged("is full, request refused"));
    g_custom.proc->signal(SIGCONT);
    ASSERT_TRUE(harness::wait_until([&] { return reports().size() == (size_t)n; }, 60000));
    std::set<std::string> sent;
    for (auto &t : g_custom.targets())
        sent.insert(t.substr(0, t.find("&m=")));
    auto got = reports();
    int refused = 0;
    for (int i = 0; i < n; i++) {
        std::string phone = "1600000" + std::to_string(1000 + i);
        bool was_sent = sent.count("/send?to=" + phone) > 0;
        EXPECT_EQ(got["q" + std::to_string(i)],
                  std::vector<std::string>{"0~" + phone + (was_sent ? "~0" : "~2")})
            << i;
        refused += !was_sent;
    }
    EXPECT_GT(refused, 0);
}

// The whole road: the code the gateway got admits one login, once.
TEST(SmsLogin, TheCodeSentAdmitsOneLogin)
{
    const std::string phone = "13900005001";
    const std::string id = std::to_string(g_jxt_policy);
    g_jxt.answer("HTTP/1.1 200 OK", "000/Send:1");
    ASSERT_EQ(request("e2e", phone, g_jxt_policy), "0~" + phone + "~0");
    std::string code = last_code(g_jxt);
    ASSERT_EQ(code.size(), 4u);

    auto login = [&](const std::string &ip, const std::string &mac, const std::string &extra) {
        g->pub("auth.request.auth",
               "sms~" + phone + "~" + code + "~" + mac + "~" + ip + "~" + extra + "~" + id);
        std::string want = "/goform/localMsg?msg=portal.auth.result&data=";
        std::string tail = "~" + extra + "~" + id;
        std::string res = "(no callback)";
        harness::wait_until(
            [&] {
                for (auto &cb : g->callbacks())
                    if (cb.compare(0, want.size(), want) == 0 && cb.size() > tail.size() &&
                        cb.compare(cb.size() - tail.size(), tail.size(), tail) == 0) {
                        res = cb.substr(want.size(), cb.size() - want.size() - tail.size());
                        return true;
                    }
                return false;
            },
            10000);
        return res;
    };
    EXPECT_EQ(login("10.9.0.1", "aa:bb:cc:dd:9e:01", "first"), "0");
    EXPECT_EQ(g->admitted("10.9.0.1"), 3600);
    EXPECT_FALSE(stored(phone).found);
    EXPECT_EQ(login("10.9.0.2", "aa:bb:cc:dd:9e:02", "second"), "7");
    EXPECT_EQ(g->admitted("10.9.0.2"), -1);

    // a new code: the phone's earlier row cannot be deleted (the trigger's
    // statement is an error of the store), so the login is refused as for
    // any store failure, and admitted once the row can go
    ASSERT_EQ(request("e2e-again", phone, g_jxt_policy), "0~" + phone + "~0");
    code = last_code(g_jxt);
    const std::string db = g->root.file("/var/mem.db");
    ASSERT_EQ(harness::sh("sqlite3 '" + db +
                          "' 'CREATE TRIGGER \"hold\" BEFORE DELETE ON \"auth-online\" BEGIN "
                          "SELECT abs(-9223372036854775808); END'"),
              0);
    EXPECT_EQ(login("10.9.0.3", "aa:bb:cc:dd:9e:03", "held"), "2");
    EXPECT_TRUE(logged("Cannot delete the online rows of `" + phone + "`: they stay."));
    EXPECT_EQ(g->admitted("10.9.0.3"), -1);
    ASSERT_EQ(harness::sh("sqlite3 '" + db + "' 'DROP TRIGGER \"hold\"'"), 0);
    EXPECT_EQ(login("10.9.0.4", "aa:bb:cc:dd:9e:04", "freed"), "0");
    EXPECT_EQ(g->admitted("10.9.0.4"), 3600);
}

// Runs last: the logs of everything before, at the highest debug level.
TEST(SmsSecrets, NoPasswordOrSecretInAnyLogLine)
{
    // the custom URL's user:password@ is dropped from the logged URL, also
    // from the HTTP client's own line
    g_custom.answer("");
    EXPECT_EQ(request("secret", "13900006001", g_custom_policy), "0~13900006001~1");
    EXPECT_TRUE(logged("url = http://127.0.0.1:8080/send"));
    EXPECT_TRUE(logged("Failed to req/rsp for url `http://127.0.0.1:8080/send`"));
    EXPECT_TRUE(logged("request to http://127.0.0.1:8080/send failed"));
    std::string logs = g->admitd->out() + g->admitd->err();
    for (const char *secret : {"Secret", "t-pass", "t-secret", "smsuser:", "nx-key", "t-key"})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

void make_test_ca(const std::string &dir)
{
    std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string cmd = "set -e; mkdir -p " + dir + "; cd " + dir + "; " + "openssl req -x509 " + ec +
                      " -keyout ca.key -out ca.pem -days 2 -subj /CN=sms-test-ca; " +
                      "openssl req " + ec + " -keyout gw.key -out gw.csr -subj /CN=127.0.0.1; " +
                      "printf 'subjectAltName=IP:127.0.0.1\\n' > gw.ext; " +
                      "openssl x509 -req -in gw.csr -CA ca.pem -CAkey ca.key -CAcreateserial " +
                      "-out gw.pem -days 2 -extfile gw.ext";
    ASSERT_EQ(harness::sh(cmd + " 2>/dev/null"), 0);
}

void start_gateway(Gateway &gw, const std::string &port, bool tls)
{
    std::vector<std::string> argv = {harness::bin("smsgw"), port, gw.log(), gw.answer_file()};
    if (tls) {
        argv.push_back(g->root.file("/etc/test-ca/gw.pem"));
        argv.push_back(g->root.file("/etc/test-ca/gw.key"));
    }
    gw.proc.reset(new harness::Process(argv));
    ASSERT_TRUE(gw.proc->wait_output("smsgw: ready"));
}

// nginx on 8444 with the test CA's certificate, HTTP/2 on, a fixed Nexmo
// success answer, and the request target and protocol of each request in
// its access log.
void start_http2_gateway()
{
    std::string d = g->root.file("/etc/nginx");
    std::string ca = g->root.file("/etc/test-ca");
    harness::sh("mkdir -p " + d + "/tmp");
    g->root.write(
        "/etc/nginx/nginx.conf",
        "worker_processes 1;\ndaemon off;\nmaster_process off;\n"
        "error_log " +
            d + "/error.log crit;\npid " + d +
            "/nginx.pid;\n"
            "events { worker_connections 64; }\nhttp {\n"
            "  log_format target '$request_uri $server_protocol';\n"
            "  access_log " +
            d +
            "/access.log target;\n"
            "  client_body_temp_path " +
            d + "/tmp;\n  proxy_temp_path " + d +
            "/tmp;\n"
            "  fastcgi_temp_path " +
            d + "/tmp;\n  uwsgi_temp_path " + d +
            "/tmp;\n"
            "  scgi_temp_path " +
            d +
            "/tmp;\n"
            "  server {\n    listen 127.0.0.1:8444 ssl http2;\n"
            "    ssl_certificate " +
            ca + "/gw.pem;\n    ssl_certificate_key " + ca +
            "/gw.key;\n"
            "    location / { default_type application/json;\n"
            "      return 200 '{\"message-count\":\"1\",\"messages\":[{\"status\":\"0\"}]}'; }\n"
            "  }\n}\n");
    g_nginx.reset(new harness::Process({"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"}));
    ASSERT_TRUE(harness::wait_until([&] {
        return harness::sh("curl -s -o /dev/null --cacert " + ca +
                           "/ca.pem https://127.0.0.1:8444/ready") == 0;
    }));
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::enter_private_netns();
    node::Node n("sms-node", true);
    g = &n;
    make_test_ca(n.root.file("/etc/test-ca"));
    start_gateway(g_jxt, "8009", false);
    start_gateway(g_nexmo, "8443", true);
    start_gateway(g_custom, "8080", false);
    start_http2_gateway();
    set("sms.jxt.host", "127.0.0.1");
    set("sms.nexmo.host", "127.0.0.1:8443");
    set("https.ca.file", "/etc/test-ca/ca.pem");

    Policy jxt;
    jxt.name = "jx user";
    jxt.pwd = kJxtPwd;
    jxt.content = kTemplate;
    jxt.fail = "ignored for JXT";
    g_jxt_policy = add_policy(jxt);
    Policy nexmo;
    nexmo.provider = SMS_PROVIDER_NEXMO;
    nexmo.key = "nx-key";
    nexmo.secret = kNexmoSecret;
    nexmo.content = kTemplate;
    g_nexmo_policy = add_policy(nexmo);
    Policy custom;
    custom.provider = SMS_PROVIDER_CUSTOM;
    custom.url = kCustomUrl;
    custom.code_type = "GBK";
    custom.content = kTemplate;
    custom.fail = "ERR";
    g_custom_policy = add_policy(custom);

    n.start_admitd();
    int rc = RUN_ALL_TESTS();
    g_nginx.reset();
    for (Gateway *gw : {&g_jxt, &g_nexmo, &g_custom})
        gw->proc.reset();
    return rc;
}
