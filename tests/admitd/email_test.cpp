// E-mail codes end to end: admitd as a process with a real broker, the
// form-handler stand-in on 127.0.0.1:80, and real SMTP servers (aiosmtpd,
// smtp_rig.py) with STARTTLS under a test CA made here with openssl, all in
// a private network namespace. Requests are published on "auth.send.email"
// as the web server would; what the servers received, the code store and the
// form handler's reports are checked, and the mailed code logs in.
#include "email.h"
#include "node.h"
#include "portal_auth.h"
#include "sys.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifndef SMTP_RIG
#error "SMTP_RIG must name tests/admitd/smtp_rig.py"
#endif

namespace
{

node::Node *g;
std::string g_certs; // folder of the test CA and the servers' certificates

const char kSender[] = "portal@example.org";
const char kPassword[] = "Smtp-Secret-7319";
const char kTemplate[] = "Your code is $$CODE$$.";

using harness::shq;

void set_cfg(const std::string &key, const std::string &value)
{
    EXPECT_EQ(harness::sh(harness::bin("cfm") + " set " + shq(key) + " " + shq(value), nullptr,
                          g->root.path()),
              0)
        << key;
}

void unset_cfg(const std::string &key)
{
    harness::sh(harness::bin("cfm") + " unset " + shq(key), nullptr, g->root.path());
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One SMTP server (smtp_rig.py) on its own port and folder, ended with it.
class Rig
{
  public:
    Rig(int port, const std::vector<std::string> &opts) : port_(port)
    {
        dir_ = g->root.file("/var/run/rig-" + std::to_string(port));
        harness::sh("rm -rf " + shq(dir_) + " && mkdir -p " + shq(dir_));
        std::vector<std::string> argv = {"/usr/bin/python3", SMTP_RIG, std::to_string(port), dir_};
        argv.insert(argv.end(), opts.begin(), opts.end());
        proc_.reset(new harness::Process(argv));
        ready_ = harness::wait_until([&] { return g->root.exists(rel("/ready")); }, 15000);
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    // The verbs of the commands received, in order.
    std::vector<std::string> commands() const
    {
        std::istringstream in(slurp(dir_ + "/commands"));
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    bool got(const std::string &verb) const
    {
        for (auto &c : commands())
            if (c == verb)
                return true;
        return false;
    }
    std::string mail_file(int n) const { return dir_ + "/mail-" + std::to_string(n) + ".eml"; }
    bool has_mail(int n) const
    {
        return g->root.exists(rel("/mail-" + std::to_string(n) + ".eml"));
    }
    std::string envelope(int n) const { return slurp(dir_ + "/rcpt-" + std::to_string(n)); }

  private:
    std::string rel(const std::string &name) const
    {
        return dir_.substr(g->root.path().size()) + name;
    }
    int port_;
    std::string dir_;
    bool ready_ = false;
    std::unique_ptr<harness::Process> proc_;
};

// A received mail as a mail reader sees it (smtp_rig.py --read).
struct Mail {
    std::string from, to, subject, subject_raw, date, content_type, encoding, body, body_raw;
    long date_offset = -1, date_epoch = 0;
};

Mail read_mail(const std::string &file)
{
    std::string out;
    harness::sh(std::string("/usr/bin/python3 ") + SMTP_RIG + " --read " + shq(file), &out);
    Mail m;
    cJSON *doc = cJSON_Parse(out.c_str());
    auto s = [&](const char *k) {
        cJSON *v = cJSON_GetObjectItem(doc, k);
        return std::string(cJSON_IsString(v) ? v->valuestring : "");
    };
    auto n = [&](const char *k) {
        cJSON *v = cJSON_GetObjectItem(doc, k);
        return cJSON_IsNumber(v) ? (long)v->valuedouble : -1L;
    };
    m.from = s("from");
    m.to = s("to");
    m.subject = s("subject");
    m.subject_raw = s("subject_raw");
    m.date = s("date");
    m.content_type = s("content_type");
    m.encoding = s("encoding");
    m.body = s("body");
    m.body_raw = s("body_raw");
    m.date_offset = n("date_offset");
    m.date_epoch = n("date_epoch");
    cJSON_Delete(doc);
    return m;
}

// The first run of six digits in the text.
std::string code_in(const std::string &body)
{
    size_t run = 0;
    for (size_t i = 0; i < body.size(); i++) {
        run = isdigit((unsigned char)body[i]) ? run + 1 : 0;
        if (run == 6 && (i + 1 == body.size() || !isdigit((unsigned char)body[i + 1])))
            return body.substr(i - 5, 6);
    }
    return "";
}

struct Stored {
    bool found = false;
    std::string code;
    int shares = 0, delete_time = 0;
};

Stored stored(const std::string &address)
{
    db_table_t *tb = get_email_table();
    db_row_t *row = tb->find(tb, EMAIL_COL_ACCOUNT, db_str(address.c_str()));
    Stored s;
    if (!row)
        return s;
    s.found = true;
    s.code = row->values[EMAIL_COL_CODE].s ? row->values[EMAIL_COL_CODE].s : "";
    s.shares = row->values[EMAIL_COL_SHARE_COUNT].i;
    s.delete_time = row->values[EMAIL_COL_DELETE_TIME].i;
    free(row);
    return s;
}

struct Policy {
    int port = 0, ssl = 0, max_user = 1;
    std::string account = kSender, password = kPassword, server = "localhost";
    std::string content = kTemplate;
};

int add_policy(const Policy &p)
{
    db_table_t *tb = get_portal_auth_table();
    db_val_t v[PORTAL_COL_NUM] = {};
    v[PORTAL_COL_AUTH_TYPE].i = WEB_AUTH_TYPE_EMAIL;
    v[PORTAL_COL_EXPIRE_TIME].i = 1;
    v[PORTAL_COL_EMAIL_MAX_USER].i = p.max_user;
    v[PORTAL_COL_EMAIL_ACCOUNT].s = const_cast<char *>(p.account.c_str());
    v[PORTAL_COL_EMAIL_PWD].s = const_cast<char *>(p.password.c_str());
    v[PORTAL_COL_EMAIL_SERVER].s = const_cast<char *>(p.server.c_str());
    v[PORTAL_COL_EMAIL_SSL].i = p.ssl;
    v[PORTAL_COL_EMAIL_PORT].i = p.port;
    v[PORTAL_COL_EMAIL_CONTENT].s = const_cast<char *>(p.content.c_str());
    return tb->add(tb, v);
}

// Form-handler reports of e-mail results whose extra info is `extra`.
std::vector<std::string> reports(const std::string &extra)
{
    std::vector<std::string> out;
    const std::string head = "/goform/localMsg?msg=auth.email.result&data=";
    for (auto &l : g->callbacks()) {
        if (l.rfind(head, 0) == 0 && l.size() > extra.size() &&
            l.compare(l.size() - extra.size() - 1, std::string::npos, "~" + extra) == 0)
            out.push_back(l.substr(head.size()));
    }
    return out;
}

// Publishes a code request and returns the report's data
// ("test~address~result~extra"), or "(no report)".
std::string request(const std::string &extra, const std::string &address, int policy,
                    int timeout_ms = 20000)
{
    g->pub("auth.send.email", extra + "~" + address + "~" + std::to_string(policy));
    if (!harness::wait_until([&] { return !reports(extra).empty(); }, timeout_ms))
        return "(no report)";
    return reports(extra).front();
}

std::string encoded(const std::string &address)
{
    std::string out;
    for (unsigned char c : address) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += (char)c;
        } else {
            char hex[4];
            snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string result(int test, const std::string &address, int res, const std::string &extra)
{
    return std::to_string(test) + "~" + encoded(address) + "~" + std::to_string(res) + "~" + extra;
}

// A guest's e-mail login; the result part of the login callback.
std::string login(const std::string &address, const std::string &code, int policy, int n)
{
    size_t before = g->callbacks().size();
    std::string ip = "10.0.7." + std::to_string(n);
    char mac[18];
    snprintf(mac, sizeof(mac), "aa:bb:cc:dd:07:%02x", (unsigned)(n & 0xff));
    g->pub("auth.request.auth",
           "email~" + address + "~" + code + "~" + mac + "~" + ip + "~m~" + std::to_string(policy));
    std::string cb;
    harness::wait_until(
        [&] {
            auto all = g->callbacks();
            for (size_t i = before; i < all.size(); i++)
                if (all[i].find("msg=portal.auth.result") != std::string::npos)
                    cb = all[i];
            return !cb.empty();
        },
        10000);
    size_t p = cb.find("&data=");
    return p == std::string::npos ? "(no callback)" : cb.substr(p + 6);
}

std::vector<std::string> tls_opts(const std::string &name)
{
    return {"--tls", g_certs + "/" + name + ".crt", g_certs + "/" + name + ".key"};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::string> kAuth = {"--auth", kSender, kPassword};

// Every delivery case against its own server: what is reported, what the
// server was asked, and that only an accepted mail stores its code. With TLS
// required and not had, the server gets no AUTH and no message at all.
TEST(Email, DeliveryCases)
{
    const std::vector<std::string> plain = {"--mech", "PLAIN"}, login = {"--mech", "LOGIN"};
    struct Case {
        const char *name;
        std::vector<std::string> rig;
        int ssl;
        std::string password, address;
        int res;
        bool starttls, auth;
    } cases[] = {
        {"plain SMTP without AUTH", {}, 0, kPassword, "guest1@example.org", 0, false, false},
        {"STARTTLS required and offered, AUTH PLAIN", tls_opts("localhost") + kAuth + plain, 1,
         kPassword, "guest2@example.org", 0, true, true},
        {"STARTTLS required and offered, AUTH PLAIN, wrong password",
         tls_opts("localhost") + kAuth + plain, 1, "wrong-password", "guest3@example.org", 2, true,
         true},
        {"STARTTLS required, not offered", kAuth, 1, kPassword, "guest4@example.org", 2, false,
         false},
        {"STARTTLS required, certificate of an unknown CA", tls_opts("stranger") + kAuth, 1,
         kPassword, "guest5@example.org", 2, true, false},
        {"TLS not asked for, certificate of an unknown CA: TLS all the same",
         tls_opts("stranger") + kAuth, 0, kPassword, "guest6@example.org", 0, true, true},
        {"AUTH LOGIN without TLS", kAuth + login, 0, kPassword, "guest7@example.org", 0, false,
         true},
        {"AUTH LOGIN, wrong password", kAuth + login, 0, "wrong-password", "guest8@example.org", 2,
         false, true},
        {"recipient refused",
         {"--refuse", "guest9@example.org"},
         0,
         kPassword,
         "guest9@example.org",
         2,
         false,
         false},
    };
    int port = 2600;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(++port, c.rig);
        ASSERT_TRUE(rig.ready());
        Policy p;
        p.port = rig.port();
        p.ssl = c.ssl;
        p.password = c.password;
        int id = add_policy(p);
        std::string extra = "case" + std::to_string(port);
        EXPECT_EQ(request(extra, c.address, id), result(0, c.address, c.res, extra));
        EXPECT_EQ(rig.got("STARTTLS"), c.starttls);
        EXPECT_EQ(rig.got("AUTH"), c.auth);
        if (c.ssl && !c.auth) {
            EXPECT_FALSE(rig.got("MAIL"));
            EXPECT_FALSE(rig.got("DATA"));
        }
        EXPECT_EQ(rig.has_mail(1), c.res == 0);
        EXPECT_EQ(stored(c.address).found, c.res == 0);
        if (c.res == 0) {
            EXPECT_EQ(rig.envelope(1), "from " + std::string(kSender) + "\nto " + c.address + "\n");
            EXPECT_EQ(code_in(read_mail(rig.mail_file(1)).body), stored(c.address).code);
        }
    }
}

// A server that accepts the connection and never greets gives up after the
// configured time, not the standard's minutes.
TEST(Email, AServerThatNeverGreetsTimesOut)
{
    Rig rig(2650, {"--mute"});
    ASSERT_TRUE(rig.ready());
    set_cfg("email.timeout.connect", "1");
    Policy p;
    p.port = rig.port();
    int id = add_policy(p);
    EXPECT_EQ(request("mute", "silent@example.org", id, 60000),
              result(0, "silent@example.org", 2, "mute"));
    EXPECT_EQ(rig.commands(), std::vector<std::string>{"CONNECT"});
    unset_cfg("email.timeout.connect");
}

// A server whose host drops the connection's SYN (a rule of this test's own
// network namespace): the delivery fails after the configured time, on each
// of the name's addresses, not after the kernel's two minutes of retries.
TEST(Email, AServerThatDropsTheConnectionTimesOut)
{
    if (harness::sh("command -v nft >/dev/null") != 0)
        GTEST_SKIP() << "nft (Debian nftables) is needed to drop the SYN";
    ASSERT_EQ(
        harness::sh("nft add table inet mailtest && "
                    "nft 'add chain inet mailtest out { type filter hook output priority 0; }' "
                    "&& nft add rule inet mailtest out tcp dport 2651 drop"),
        0);
    set_cfg("email.timeout.connect", "1");
    Policy p;
    p.port = 2651;
    int id = add_policy(p);
    EXPECT_EQ(request("unreached", "unreached@example.org", id, 30000),
              result(0, "unreached@example.org", 2, "unreached"));
    EXPECT_TRUE(g->admitd->wait_output("no connection to localhost:2651 within 1 s"));
    EXPECT_FALSE(stored("unreached@example.org").found);
    unset_cfg("email.timeout.connect");
    harness::sh("nft delete table inet mailtest");
}

// The mail itself: sender, recipient, the encoded subject, the Date in the
// configured zone, and the Base64 body holding the stored code.
TEST(Email, TheMailCarriesItsHeadersAndTheCode)
{
    Rig rig(2660, tls_opts("localhost") + kAuth);
    ASSERT_TRUE(rig.ready());
    Policy p;
    p.port = rig.port();
    p.ssl = 1;
    p.content = "Ihr Code: $$CODE$$ – gültig eine Stunde.";
    int id = add_policy(p);
    set_cfg("portal.email.subject.en", "Zugangscode für das Gäste-WLAN");
    struct {
        int offset;
        const char *zone;
    } zones[] = {{28800, "+0800"}, {-16200, "-0430"}, {0, "+0000"}};
    int n = 0;
    for (auto &z : zones) {
        set_cfg("sys.timezone.offset", std::to_string(z.offset));
        std::string extra = "zone" + std::to_string(++n);
        std::string address = "reader" + std::to_string(n) + "@example.org";
        ASSERT_EQ(request(extra, address, id), result(0, address, 0, extra));
        ASSERT_TRUE(rig.has_mail(n));
        Mail m = read_mail(rig.mail_file(n));
        EXPECT_EQ(m.from, "\"portal@example.org\" <portal@example.org>");
        EXPECT_NE(m.to.find(address), std::string::npos) << m.to;
        EXPECT_EQ(m.subject, "Zugangscode für das Gäste-WLAN");
        EXPECT_EQ(m.subject_raw.rfind("=?utf-8?b?", 0), 0u) << m.subject_raw;
        EXPECT_NE(m.date.find(z.zone), std::string::npos) << m.date;
        EXPECT_EQ(m.date_offset, z.offset);
        // the right moment, whatever the zone shows
        EXPECT_LT(labs(m.date_epoch - (long)time(nullptr)), 600L) << m.date;
        EXPECT_EQ(m.content_type, "text/plain");
        EXPECT_EQ(m.encoding, "base64");
        Stored s = stored(address);
        ASSERT_TRUE(s.found);
        EXPECT_EQ(m.body, "Ihr Code: " + s.code + " – gültig eine Stunde.\r\n");
        EXPECT_EQ(m.body_raw.find(s.code), std::string::npos) << "the body goes as Base64";
    }
    unset_cfg("sys.timezone.offset");
    unset_cfg("portal.email.subject.en");
}

// A subject too long for the header is cut at a character boundary before
// it is encoded: the encoded word stays whole and decodes to a prefix.
TEST(Email, ALongSubjectIsCutAtACharacterBoundary)
{
    Rig rig(2670, {});
    ASSERT_TRUE(rig.ready());
    Policy p;
    p.port = rig.port();
    int id = add_policy(p);
    std::string subject = "A";
    while (subject.size() < 250)
        subject += "验证码";
    set_cfg("portal.email.subject.en", subject);
    ASSERT_EQ(request("subj", "subject@example.org", id),
              result(0, "subject@example.org", 0, "subj"));
    Mail m = read_mail(rig.mail_file(1));
    std::string raw = m.subject_raw;
    raw.erase(std::remove_if(raw.begin(), raw.end(), [](char c) { return c == '\r' || c == '\n'; }),
              raw.end());
    EXPECT_EQ(raw.substr(raw.size() - 2), "?=");
    EXPECT_LE(raw.size(), 255u);
    EXPECT_GT(m.subject.size(), 150u);
    EXPECT_EQ(subject.compare(0, m.subject.size(), m.subject), 0) << m.subject;
    EXPECT_EQ((m.subject.size() - 1) % 3, 0u) << "whole characters only";
    unset_cfg("portal.email.subject.en");
}

// A message the server answers with anything but 250 is no delivery, even
// 251: no code is stored.
TEST(Email, AMessageAnsweredWith251IsNoSuccess)
{
    Rig rig(2675, {"--reply", "251 2.1.5 not local, will forward"});
    ASSERT_TRUE(rig.ready());
    Policy p;
    p.port = rig.port();
    int id = add_policy(p);
    EXPECT_EQ(request("forward", "forward@example.org", id),
              result(0, "forward@example.org", 2, "forward"));
    EXPECT_TRUE(rig.got("DATA"));
    EXPECT_FALSE(stored("forward@example.org").found);
}

// The longest template a policy holds still goes out whole, and in Chinese
// the subject defaults to its Chinese text.
TEST(Email, TheLongestTemplateAndTheChineseDefaultSubject)
{
    Rig rig(2676, {});
    ASSERT_TRUE(rig.ready());
    Policy p;
    p.port = rig.port();
    p.content = "$$CODE$$" + std::string(247, 'x'); // 255 characters, the column's most
    int id = add_policy(p);
    set_cfg("sys.language", "cn");
    ASSERT_EQ(request("longest", "longest@example.org", id),
              result(0, "longest@example.org", 0, "longest"));
    Mail m = read_mail(rig.mail_file(1));
    EXPECT_EQ(m.subject, "验证码");
    EXPECT_EQ(m.body, stored("longest@example.org").code + std::string(247, 'x') + "\r\n");
    unset_cfg("sys.language");
}

// Requests refused before a code is made or a mail is sent, and failures
// that must not be reported as success.
TEST(Email, RefusedRequests)
{
    Rig rig(2680, {});
    ASSERT_TRUE(rig.ready());
    Policy p;
    p.port = rig.port();
    int id = add_policy(p);
    Policy no_code = p;
    no_code.content = "A mail without its code.";
    int id_no_code = add_policy(no_code);
    std::string long_address = std::string(21, 'l') + "@example.org"; // 33 characters
    struct {
        const char *name;
        std::string address;
        int policy;
        std::string log;
    } cases[] = {
        {"header injection", "victim@example.org\r\nRCPT TO:<other@example.org>", id,
         "invalid e-mail address"},
        {"line feed", "victim@example.org\nBcc: other@example.org", id, "invalid e-mail address"},
        {"space", "victim @example.org", id, "invalid e-mail address"},
        {"angle bracket", "<victim@example.org>", id, "invalid e-mail address"},
        {"quote", "\"victim\"@example.org", id, "invalid e-mail address"},
        {"no at", "victim.example.org", id, "invalid e-mail address"},
        {"two at", "victim@example.org@other.org", id, "invalid e-mail address"},
        {"longer than a login", long_address, id, "longer than a login allows"},
        {"no such policy", "nopolicy@example.org", 9999, "get_portal_auth_table err id 9999"},
        {"template without the code", "nocode@example.org", id_no_code,
         "Failed to replace email code"},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string extra = "refused" + std::to_string(++n);
        EXPECT_EQ(request(extra, c.address, c.policy), result(0, c.address, 2, extra));
        EXPECT_FALSE(stored(c.address).found);
        EXPECT_TRUE(g->admitd->wait_output(c.log));
    }
    // a request too long for a worker is refused when it is queued, and
    // reported as an SMS request would be
    g->pub("auth.send.email",
           "toolong~long@example.org~" + std::to_string(id) + std::string(300, ' '));
    EXPECT_TRUE(harness::wait_until([&] { return !reports("toolong").empty(); }, 10000));
    EXPECT_EQ(reports("toolong"),
              std::vector<std::string>{result(0, "long@example.org", 2, "toolong")});
    // none of them reached the server
    EXPECT_EQ(rig.commands(), std::vector<std::string>{});

    // a request without its policy id is dropped without a report
    g->pub("auth.send.email", "dropped~nobody@example.org");
    EXPECT_TRUE(g->admitd->wait_output("Invalid info `dropped~nobody@example.org`"));
    EXPECT_TRUE(reports("dropped").empty());
    // found by the email_request fuzz target: "%d" wrapped this policy id
    // into 0, a test request; it names no policy, and the request is dropped
    g->pub("auth.send.email", "wrapped~nobody@example.org~4294967296");
    EXPECT_TRUE(g->admitd->wait_output("Invalid info `wrapped~nobody@example.org~4294967296`"));
    EXPECT_TRUE(reports("wrapped").empty());
}

// A code that cannot be stored cannot log in: the delivery is then no
// success.
TEST(Email, ACodeThatIsNotStoredIsAFailure)
{
    Rig rig(2690, {});
    ASSERT_TRUE(rig.ready());
    Policy p;
    p.port = rig.port();
    int id = add_policy(p);
    std::string db = shq(g->root.file("/var/mem.db"));
    ASSERT_EQ(harness::sh("sqlite3 " + db +
                          " \"CREATE TRIGGER refuse_code BEFORE INSERT ON \\\"auth-email\\\" "
                          "WHEN NEW.account = 'unstored@example.org' "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END\""),
              0);
    EXPECT_EQ(request("unstored", "unstored@example.org", id),
              result(0, "unstored@example.org", 2, "unstored"));
    EXPECT_TRUE(g->admitd->wait_output("Failed to save email code for unstored@example.org"));
    harness::sh("sqlite3 " + db + " 'DROP TRIGGER refuse_code'");
}

// The settings of a test request (policy id 0) come from the "test.email."
// keys; the code is stored with its share count and delete time.
TEST(Email, ATestRequestUsesTheTestSettings)
{
    Rig rig(2700, tls_opts("localhost") + kAuth);
    ASSERT_TRUE(rig.ready());
    set_cfg("test.email.ssl_enable", "1");
    set_cfg("test.email.smtp_port", std::to_string(rig.port()));
    set_cfg("test.email.max_user", "-1");
    set_cfg("test.email.user_name", kSender);
    set_cfg("test.email.user_pass", kPassword);
    set_cfg("test.email.smtp_server", "localhost");
    set_cfg("test.email.content", "Test: $$CODE$$");
    int before = get_sys_uptime();
    EXPECT_EQ(request("test", "tester@example.org", 0), result(1, "tester@example.org", 0, "test"));
    Stored s = stored("tester@example.org");
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.shares, -1);
    EXPECT_GE(s.delete_time, before + 3600);
    EXPECT_LE(s.delete_time, get_sys_uptime() + 3600);
    EXPECT_EQ(read_mail(rig.mail_file(1)).body, "Test: " + s.code + "\r\n");
}

// From the request to the logins: the mailed code admits as many logins as
// the policy's share count allows (0: none; negative: any number).
TEST(Email, TheMailedCodeLogsInAsOftenAsItsShares)
{
    Rig rig(2710, tls_opts("localhost") + kAuth);
    ASSERT_TRUE(rig.ready());
    struct {
        int shares;
        std::vector<int> results;
    } cases[] = {
        {2, {0, 0, 5}},
        {0, {5}},
        {-1, {0, 0, 0, 0}},
    };
    int n = 0, mails = 0;
    for (auto &c : cases) {
        SCOPED_TRACE("shares " + std::to_string(c.shares));
        Policy p;
        p.port = rig.port();
        p.ssl = 1;
        p.max_user = c.shares;
        int id = add_policy(p);
        std::string address = "login" + std::to_string(c.shares + 10) + "@example.org";
        std::string extra = "login" + std::to_string(c.shares + 10);
        ASSERT_EQ(request(extra, address, id), result(0, address, 0, extra));
        ASSERT_TRUE(rig.has_mail(++mails));
        std::string code = code_in(read_mail(rig.mail_file(mails)).body);
        ASSERT_EQ(code.size(), 6u);
        EXPECT_EQ(stored(address).shares, c.shares);
        EXPECT_EQ(login(address, "000000" == code ? "111111" : "000000", id, ++n),
                  "7~m~" + std::to_string(id))
            << "a wrong code";
        for (int want : c.results) {
            int ip = ++n;
            EXPECT_EQ(login(address, code, id, ip),
                      std::to_string(want) + "~m~" + std::to_string(id));
            EXPECT_EQ(g->admitted("10.0.7." + std::to_string(ip)) > 0, want == 0);
        }
    }
}

// At the highest debug level, the SMTP password shows in no log line, in no
// form (as it is, or Base64 as AUTH PLAIN and AUTH LOGIN send it).
TEST(Email, NoSmtpPasswordInTheLogs)
{
    for (const char *mech : {"PLAIN", "LOGIN"}) {
        Rig rig(mech[0] == 'P' ? 2720 : 2721, kAuth + std::vector<std::string>{"--mech", mech});
        ASSERT_TRUE(rig.ready());
        Policy p;
        p.port = rig.port();
        int id = add_policy(p);
        std::string extra = std::string("secret") + mech;
        ASSERT_EQ(request(extra, "quiet@example.org", id),
                  result(0, "quiet@example.org", 0, extra));
        ASSERT_TRUE(rig.got("AUTH-OK"));
    }
    std::string plain = std::string(1, '\0') + kSender + '\0' + kPassword;
    std::vector<std::string> forms = {kPassword};
    for (const std::string &s : {plain, std::string(kPassword)}) {
        char b64[128];
        ASSERT_GT(b64_encode(b64, sizeof(b64), s.data(), s.size()), 0);
        forms.push_back(b64);
    }
    std::string logs = g->admitd->err() + g->admitd->out();
    ASSERT_NE(logs.find("code=250"), std::string::npos) << "the debug level is the highest";
    for (auto &f : forms)
        EXPECT_EQ(logs.find(f), std::string::npos) << f;
}

void make_certs()
{
    g_certs = g->root.file("/etc/email");
    std::string d = shq(g_certs);
    std::string cmd = "set -e; mkdir -p " + d + "; cd " + d +
                      "; for ca in ca stranger-ca; do"
                      " openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                      " -keyout $ca.key -out $ca.crt -days 2 -subj /CN=$ca; done;"
                      " printf 'subjectAltName=DNS:localhost\\n' > ext.cnf;"
                      " for s in localhost:ca stranger:stranger-ca; do n=${s%%:*}; ca=${s##*:};"
                      " openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                      " -keyout $n.key -out $n.csr -subj /CN=localhost;"
                      " openssl x509 -req -in $n.csr -CA $ca.crt -CAkey $ca.key -CAcreateserial"
                      " -out $n.crt -days 2 -extfile ext.cnf; done";
    if (harness::sh("(" + cmd + ") >/dev/null 2>&1") != 0)
        throw std::runtime_error("openssl could not make the test certificates");
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::enter_private_netns();
    node::Node n("email-node", true);
    g = &n;
    if (getenv("KEEP_TEST_ROOT"))
        fprintf(stderr, "test root: %s\n", n.root.path().c_str());
    make_certs();
    // admitd trusts the test CA through its setting, with verification on
    set_cfg("email.ca.file", "/etc/email/ca.crt");
    n.start_admitd();
    return RUN_ALL_TESTS();
}
