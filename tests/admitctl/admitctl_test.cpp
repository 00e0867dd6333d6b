// admitctl against a running system: one node (broker, admitd, the form
// handler's stand-in on 127.0.0.1:80 in a private network namespace), the
// tool run as a process with the node's root. Each behaviour is a table of
// command lines and what they must give: exit status, JSON, and what the
// tables, the module and the form handler show afterwards.
#include "node.h"
#include "portal_auth.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Set by main to a node on its own stack before the tests run, and shared by every test. What one
// test leaves online or in the tables is there for the next, so each group logs in from its own
// range (10.9.0.x, 10.9.1.x and so on), and a check on totals has to allow for earlier rows.
node::Node *g;
// Row ids of the two policies main adds: one-key access for 24 hours and account with password for
// 2 hours. Command lines and published logins name a policy by this id, and the hours come back as
// the seconds the module admits for.
int g_onekey, g_web;

using node::online;

// Owns one parsed tree. A copy would delete the tree twice, so Outcome holds it through a
// shared_ptr. cJSON_Delete accepts null, so output that was no JSON needs no special case.
struct Json {
    cJSON *doc = nullptr;
    ~Json() { cJSON_Delete(doc); }
};

// Pointers got from doc() are borrowed: they stay valid only while some copy of this Outcome
// lives. After a plain text run doc() is null, and the helpers below turn that into "(none)" or
// -999.
struct Outcome {
    int exit = -1;
    std::string out, err;
    std::shared_ptr<Json> json;
    const cJSON *doc() const { return json->doc; }
};

// Runs admitctl with the words (shell text written by the test), standard
// input from `input`, in the root (the node's by default).
Outcome ctl(const std::string &words, const std::string &input = "", const std::string &root = "")
{
    std::string dir = root.empty() ? g->root.path() : root;
    static int seq = 0;
    // The input and error files go under the node's root even when the tool runs in another one,
    // so a root that must stay untouched gains nothing from this helper. The counter gives each
    // run its own pair, ctl-1.in and ctl-1.err for the first.
    std::string base = g->root.file("/var/log/ctl-" + std::to_string(++seq));
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the shell opens it. Without input the file is empty and the tool reads end of file instead
    // of the suite's own standard input.
    std::ofstream(base + ".in") << input;
    Outcome r;
    // the tool has its own deadlines; timeout only keeps a faulty one from
    // holding the suite
    r.exit = harness::sh("timeout -k 2 60 " + harness::bin("admitctl") + " " + words + " <" + base +
                             ".in 2>" + base + ".err",
                         &r.out, dir);
    std::ifstream in(base + ".err");
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    r.json = std::make_shared<Json>();
    r.json->doc = cJSON_Parse(r.out.c_str());
    return r;
}

const cJSON *item(const cJSON *obj, const char *key)
{
    // Gives null for a null object as well as for a missing key, so lookups can be nested without
    // a check at each level. Case counts: the module's "Present" is not "present".
    return cJSON_GetObjectItemCaseSensitive(obj, key);
}

std::string str(const cJSON *obj, const char *key)
{
    const cJSON *v = item(obj, key);
    // Keeps a JSON null, "(null)", apart from a key that is missing or holds another type,
    // "(none)"; the users test relies on this for a row without an interface.
    return cJSON_IsString(v) ? v->valuestring : cJSON_IsNull(v) ? "(null)" : "(none)";
}

long num(const cJSON *obj, const char *key)
{
    const cJSON *v = item(obj, key);
    // The fallback must be a number no field really has. 0 would not do, since result 0 is a
    // successful login.
    return cJSON_IsNumber(v) ? (long)v->valuedouble : -999;
}

// The "ip" of each object of the array.
std::vector<std::string> ips(const cJSON *array)
{
    std::vector<std::string> out;
    const cJSON *e;
    // The loop runs zero times on a null array, so a missing array and an empty one both give an
    // empty list.
    cJSON_ArrayForEach(e, array)
    {
        out.push_back(str(e, "ip"));
    }
    return out;
}

size_t callbacks()
{
    // Used as a mark: taken before a request, it is the index of the first callback that arrives
    // after it.
    return g->callbacks().size();
}

// The result code of the last form-handler callback that carries the tag
// (the extra text admitctl gave its login), or "(none)".
std::string callback_code_since(size_t before)
{
    auto cb = g->callbacks();
    // Walks from the newest entry back to the mark. With before = 3 and five entries it looks at
    // indexes 4 and 3; using i - 1 keeps the unsigned counter from wrapping when before is 0.
    for (size_t i = cb.size(); i > before; i--) {
        const std::string &l = cb[i - 1];
        // The code is the text between "&data=", six characters long, and the next '~'. With p =
        // 10 and '~' at 17 the length is 17 - 10 - 6 = 1, as in "6".
        size_t p = l.find("&data=");
        if (p != std::string::npos && l.find("admitctl-") != std::string::npos)
            return l.substr(p + 6, l.find('~', p) - p - 6);
    }
    return "(none)";
}

// A password login published as the portal service would; its result code.
std::string web_login(const std::string &user, const std::string &pw, const std::string &mac,
                      const std::string &ip)
{
    // The mark has to be taken before publishing; a quick answer would otherwise be counted in it
    // and waited for in vain.
    size_t before = callbacks();
    // The sixth field, "t", is the extra text. It lacks the "admitctl-" tag, so
    // callback_code_since passes over these logins.
    g->pub("auth.request.auth",
           "Web~" + user + "~" + pw + "~" + mac + "~" + ip + "~t~" + std::to_string(g_web));
    if (!harness::wait_until([&] { return callbacks() > before; }, 10000))
        return "(no callback)";
    // Takes the first callback after the mark, so one login may be outstanding at a time. One
    // character is read, which fits the single-digit codes compared here.
    std::string l = g->callbacks()[before];
    size_t p = l.find("&data=");
    return p == std::string::npos ? "?" : l.substr(p + 6, 1);
}

std::string onekey()
{
    return std::to_string(g_onekey);
}

TEST(Usage, BadWordsAreRefusedBeforeAnythingIsTouched)
{
    // No broker runs for this root. Exit status 2 here, where the next test gets 3 from a bare
    // root, shows that the words and the password are judged before the system is looked for.
    harness::TempRoot empty(false);
    struct {
        std::string words, input;
    } cases[] = {
        {"", ""},
        {"frobnicate", ""},
        {"status now", ""},
        {"users all", ""},
        {"kick", ""},
        {"kick ip", ""},
        {"kick ip 10.0.0.300", ""},
        {"kick host x", ""},
        {"kick type 123456789012345", ""},
        {"kick account " + std::string(32, 'a'), ""},
        {"auth 10.0.0.1 aa:bb:cc:dd:ee:ff", ""},
        {"auth 10.0.0.1 zz:bb:cc:dd:ee:ff 1", ""},
        {"auth 10.0.0.1 aa:bb:cc:dd:ee:ff 0", ""},
        {"auth 10.0.0.1 aa:bb:cc:dd:ee:ff one", ""},
        {"auth --frob 10.0.0.1 aa:bb:cc:dd:ee:ff 1", ""},
        {"--timeout 0 status", ""},
        {"accounts", ""},
        {"accounts frob", ""},
        {"accounts enable", ""},
        {"accounts add", "pw\n"},
        {"accounts add 'a~b'", "pw\n"},
        {"accounts add bob --hours 0", "pw\n"},
        {"accounts add bob --until 2024-02-30", "pw\n"},
        {"accounts add bob --hours 1 --until 2024-01-01", "pw\n"},
        {"accounts add bob --up", "pw\n"},
        {"accounts add bob --frob", "pw\n"},
        {"accounts add bob", ""},       // no password
        {"accounts add bob", "\n"},     // an empty one
        {"accounts add bob", "pw~x\n"}, // one that no login record can carry
        {"accounts add bob", std::string(32, 'p') + "\n"},
    };
    for (auto &c : cases) {
        Outcome r = ctl(c.words, c.input, empty.path());
        EXPECT_EQ(r.exit, 2) << c.words;
        EXPECT_NE(r.err.find("admitctl: "), std::string::npos) << c.words;
    }
    // With --json the message is expected on standard output under "error" and has to quote the
    // unknown word.
    Outcome r = ctl("--json frobnicate", "", empty.path());
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(str(r.doc(), "error").find("frobnicate"), std::string::npos) << r.out;

    r = ctl("--help", "", empty.path());
    EXPECT_EQ(r.exit, 0);
    for (const char *word : {"usage: admitctl", "--callback", "--json", "Exit status"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    EXPECT_FALSE(empty.exists("/cfg/db")) << "no table was made";
}

// A Unix socket that takes connections and never answers: a hung broker.
struct MuteBroker {
    int fd;
    explicit MuteBroker(const std::string &path)
    {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        // Copies at most one byte less than sun_path holds; the structure was zeroed, so the path
        // keeps its closing NUL however long it is.
        memcpy(a.sun_path, path.c_str(), std::min(path.size(), sizeof(a.sun_path) - 1));
        bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
        // Nothing calls accept: the kernel completes each connection from the backlog, so a client
        // connects and then waits for an answer. Connections are not taken off the queue, so the
        // backlog must have room for all the tool runs against this root.
        listen(fd, 64);
    }
    ~MuteBroker() { close(fd); }
};

TEST(Absent, AMissingOrSilentSystemIsNamedAndNothingIsChanged)
{
    harness::TempRoot bare(false), mute(false), no_admitd(false);
    MuteBroker hung(mute.file("/var/run/bus.sock"));
    // behind the hung broker an admitd holds its lock: the broker is blamed
    int lock = open(mute.file("/var/run/admitd.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // LOCK_NB makes a lock held elsewhere fail the test at once instead of hanging it. The
    // descriptor is close-on-exec, so the tool's processes do not inherit the lock, and it lasts
    // until unlock closes the descriptor, also when an assertion ends the test early.
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    struct Unlock {
        int fd;
        ~Unlock() { close(fd); }
    } unlock{lock};
    harness::Broker broker(no_admitd);
    struct {
        std::string root, why;
        bool broker; // the broker is the one at fault
    } systems[] = {
        {bare.path(), "the bus broker is not running", true},
        {mute.path(), "does not answer", true},
        {no_admitd.path(), "admitd is not running", false},
        {g->root.path(), "admitd does not answer on the bus", false}, // admitd stopped below
    };
    const char *words[] = {"kick type Web", "auth 10.0.0.1 aa:bb:cc:dd:ee:ff 1",
                           "accounts add zed"};
    for (auto &s : systems) {
        // A stopped process still exists and keeps its locks and connections but answers nothing,
        // which sets this case apart from a missing admitd.
        if (s.root == g->root.path())
            g->admitd->signal(SIGSTOP);
        for (const char *w : words) {
            // The password is there for "accounts add": without one it would end with 2, as in the
            // usage test, before the state of the system mattered.
            Outcome r = ctl(w, "pw-zed\n", s.root);
            EXPECT_EQ(r.exit, 3) << w << " / " << s.why;
            EXPECT_NE(r.err.find(s.why), std::string::npos) << w << ": " << r.err;
        }
        // what only reads the tables still shows them, and says it is not done
        for (const char *w : {"users", "accounts list"}) {
            Outcome r = ctl(w, "", s.root);
            EXPECT_EQ(r.exit, 3) << w << " / " << s.why;
            EXPECT_NE(r.err.find(s.why), std::string::npos) << w << ": " << r.err;
            EXPECT_FALSE(r.out.empty()) << w;
        }
        Outcome r = ctl("--json status", "", s.root);
        EXPECT_EQ(r.exit, 3) << s.why;
        EXPECT_NE(str(item(r.doc(), "admitd"), "state"), "running") << s.why;
        EXPECT_EQ(cJSON_IsTrue(item(item(r.doc(), "broker"), "running")), !s.broker) << s.why;
        if (s.broker) {
            EXPECT_NE(str(item(r.doc(), "broker"), "problem").find(s.why), std::string::npos)
                << r.out;
        }
        // Later tests need admitd running again. The checks in this loop are EXPECT and not ASSERT
        // so that a failed one cannot return while it is still stopped.
        if (s.root == g->root.path())
            g->admitd->signal(SIGCONT);
    }
    node::OnlineRow none = online("10.0.0.1");
    EXPECT_FALSE(none.found);
    db_table_t *acct = get_auth_acct_table();
    EXPECT_EQ(acct->find(acct, AUTH_ACCT_COL_USERNAME, db_str("zed")), nullptr)
        << "no account is stored while admitd cannot follow";
    EXPECT_TRUE(g->admitd->running());
}

TEST(Auth, TheResultIsTheOneAdmitdSentTheWebServer)
{
    // another process's rule on the table refuses this one address
    harness::sh("sqlite3 '" + g->root.file("/var/mem.db") +
                "' \"CREATE TRIGGER refuse BEFORE INSERT ON \\\"auth-online\\\" WHEN NEW.ip = "
                "'10.9.0.9' BEGIN SELECT RAISE(ABORT, 'refused'); END\"");
    struct {
        std::string words;
        int exit, result;
    } cases[] = {
        {"auth 10.9.0.1 aa:bb:cc:dd:ee:01 " + onekey(), 0, 0},
        {"auth 10.9.0.1 aa:bb:cc:dd:ee:02 " + onekey(), 1, 6}, // the IP is online already
        {"auth 10.9.0.2 aa:bb:cc:dd:ee:03 9999", 1, 3},        // no such policy
        {"auth 10.9.0.9 aa:bb:cc:dd:ee:04 " + onekey(), 1, 2}, // the row is not taken
        {"auth 10.9.0.3 AA-BB-CC-DD-EE-05 " + std::to_string(g_web), 0, 0},
    };
    for (auto &c : cases) {
        size_t before = callbacks();
        Outcome r = ctl("--json " + c.words);
        EXPECT_EQ(r.exit, c.exit) << c.words << ": " << r.err;
        // The result is checked from two sides: what the tool worked out from the tables, and the
        // code admitd sent to the form handler for the same login. Both must match the table.
        EXPECT_EQ(num(r.doc(), "result"), c.result) << c.words;
        EXPECT_EQ(str(r.doc(), "learned_by"), "tables");
        EXPECT_EQ(callback_code_since(before), std::to_string(c.result)) << c.words;
    }
    harness::sh("sqlite3 '" + g->root.file("/var/mem.db") + "' 'DROP TRIGGER refuse'");

    node::OnlineRow r = online("10.9.0.1");
    EXPECT_EQ(r.type, "Web");
    EXPECT_EQ(r.mac, "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(r.user_id, 0);
    // The policy's hours in seconds: 24 hours give 86400 here, and the 2 hours of the password
    // policy give 7200 for 10.9.0.3.
    EXPECT_EQ(g->admitted("10.9.0.1"), 24 * 3600);
    EXPECT_EQ(g->admitted("10.9.0.3"), 2 * 3600);
    EXPECT_EQ(online("10.9.0.3").mac, "AA-BB-CC-DD-EE-05");
    // A refused login must leave neither a row nor an entry in the module, for which admitted
    // gives -1.
    for (const char *ip : {"10.9.0.2", "10.9.0.9"}) {
        EXPECT_FALSE(online(ip).found) << ip;
        EXPECT_EQ(g->admitted(ip), -1) << ip;
    }
    // Repeats the first login with the same MAC: being the same client does not help, the address
    // is still taken.
    Outcome plain = ctl("auth 10.9.0.1 aa:bb:cc:dd:ee:01 " + onekey());
    EXPECT_EQ(plain.exit, 1);
    EXPECT_NE(plain.out.find("result 6 (already online)"), std::string::npos) << plain.out;
}

TEST(Auth, CallbackServesTheFormHandlerWhenNoWebServerDoes)
{
    Outcome busy = ctl("auth --callback 10.9.1.1 aa:bb:cc:dd:ee:11 " + onekey());
    EXPECT_EQ(busy.exit, 3) << "the stand-in holds port 80";
    EXPECT_NE(busy.err.find("127.0.0.1:80"), std::string::npos) << busy.err;
    EXPECT_FALSE(online("10.9.1.1").found) << "nothing was sent";

    g->form.reset();
    // The second row needs the first one's login to be online. The third puts --callback after the
    // other words, where it must work as well.
    struct {
        std::string words;
        int exit, result;
    } cases[] = {
        {"auth --callback 10.9.1.1 aa:bb:cc:dd:ee:11 " + onekey(), 0, 0},
        {"auth --callback 10.9.1.1 aa:bb:cc:dd:ee:12 " + onekey(), 1, 6},
        {"auth 10.9.1.2 aa:bb:cc:dd:ee:13 9999 --callback", 1, 3},
    };
    for (auto &c : cases) {
        Outcome r = ctl("--json " + c.words);
        EXPECT_EQ(r.exit, c.exit) << c.words << ": " << r.err;
        EXPECT_EQ(num(r.doc(), "result"), c.result) << c.words;
        EXPECT_EQ(str(r.doc(), "learned_by"), "callback") << c.words;
    }
    EXPECT_EQ(g->admitted("10.9.1.1"), 24 * 3600);
    g->form.reset(new harness::Process(
        {harness::bin("form_standin"), "80", g->root.file("/var/log/form.log")}));
    // later logins need the stand-in listening again
    ASSERT_TRUE(harness::wait_until(
        [] { return harness::sh("bash -c 'exec 3<>/dev/tcp/127.0.0.1/80' 2>/dev/null") == 0; }));
}

// admitd withdraws a login the module refused and answers 2; the tool
// reports that refusal, and a retry once the module works is admitted
TEST(Auth, ALoginTheModuleDoesNotHoldIsNoSuccess)
{
    std::string portalmod = harness::bin("portalmod");
    // If the fault could not be set the login would succeed for the wrong reason to test, so the
    // test stops here.
    ASSERT_EQ(harness::sh(portalmod + " fail add_auth_user", nullptr, g->root.path()), 0);
    Outcome r = ctl("--json auth 10.9.2.1 aa:bb:cc:dd:ee:21 " + onekey());
    // Healed before the results are looked at, so that no failed check can leave the module broken
    // for the tests that follow.
    harness::sh(portalmod + " heal", nullptr, g->root.path());
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_EQ(num(r.doc(), "result"), 2);
    EXPECT_FALSE(node::online("10.9.2.1").found);
    // Same address and MAC as the refused login: a row left behind would make this one fail with
    // result 6.
    EXPECT_EQ(ctl("auth 10.9.2.1 aa:bb:cc:dd:ee:21 " + onekey()).exit, 0);
    EXPECT_EQ(ctl("kick ip 10.9.2.1").exit, 0);
}

TEST(Show, StatusAndUsersShowTheTablesAndTheModule)
{
    // Written straight into the table without admitd, with no interface, so that "users" has a row
    // that is no portal login and shows a null interface.
    node::add_online("PPPoE", "10.9.3.1", 0, nullptr, "AA:BB:CC:DD:EE:31");
    ASSERT_EQ(ctl("auth 10.9.3.2 aa:bb:cc:dd:ee:32 " + onekey()).exit, 0);
    db_table_t *inf = get_portal_interface_table();
    db_val_t b[PORTAL_INF_COL_NUM] = {};
    b[PORTAL_INF_COL_INF].s = const_cast<char *>("Guest-WiFi");
    b[PORTAL_INF_COL_WIRELESS].i = 1;
    b[PORTAL_INF_COL_AUTHID].i = g_onekey;
    ASSERT_TRUE(inf->add(inf, b));

    Outcome s = ctl("--json status");
    ASSERT_EQ(s.exit, 0) << s.err;
    EXPECT_TRUE(cJSON_IsTrue(item(item(s.doc(), "broker"), "running")));
    EXPECT_EQ(str(item(s.doc(), "admitd"), "state"), "running");
    EXPECT_TRUE(cJSON_IsTrue(item(item(s.doc(), "portal"), "on"))) << "policies exist";
    EXPECT_TRUE(cJSON_IsTrue(item(item(s.doc(), "module"), "Present")));
    EXPECT_EQ(str(s.doc(), "module_backend"), "sim");
    const cJSON *by_type = item(item(s.doc(), "online"), "by_type");
    EXPECT_EQ(num(by_type, "PPPoE"), 1);
    // A lower bound, because web logins of earlier tests are still online. The PPPoE count above
    // can be exact, as the row added here is the first of its type.
    EXPECT_GE(num(by_type, "Web"), 1);
    // The one-key policy comes first because main adds it first; changing that order breaks these
    // checks.
    const cJSON *p = cJSON_GetArrayItem(item(s.doc(), "policies"), 0);
    EXPECT_EQ(num(p, "id"), g_onekey);
    EXPECT_EQ(str(p, "type_name"), "one-key");
    EXPECT_EQ(num(p, "expire_hours"), 24);
    const cJSON *bound = cJSON_GetArrayItem(item(p, "interfaces"), 0);
    EXPECT_EQ(str(bound, "name"), "Guest-WiFi");
    EXPECT_TRUE(cJSON_IsTrue(item(bound, "wireless")));

    Outcome plain = ctl("status");
    EXPECT_NE(plain.out.find("admitd    running"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("Guest-WiFi (wireless)"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("module    loaded; portal function on, access-point auth on; "),
              std::string::npos)
        << plain.out;

    Outcome u = ctl("--json users");
    ASSERT_EQ(u.exit, 0);
    const cJSON *e, *pppoe = nullptr, *web = nullptr;
    cJSON_ArrayForEach(e, item(u.doc(), "users"))
    {
        if (str(e, "ip") == "10.9.3.1")
            pppoe = e;
        if (str(e, "ip") == "10.9.3.2")
            web = e;
    }
    ASSERT_TRUE(pppoe && web) << u.out;
    EXPECT_EQ(str(pppoe, "type"), "PPPoE");
    EXPECT_EQ(str(pppoe, "interface"), "(null)");
    EXPECT_EQ(str(web, "mac"), "AA:BB:CC:DD:EE:32");
    EXPECT_EQ(str(web, "interface"), "br0");
    EXPECT_EQ(num(web, "policy"), g_onekey);
    EXPECT_NE(str(web, "start"), "");
    std::istringstream lines(ctl("users").out);
    bool listed = false;
    for (std::string l; std::getline(lines, l);)
        listed |= l.find("10.9.3.2 ") == 0 && l.find(" AA:BB:CC:DD:EE:32 ") != std::string::npos &&
                  l.find(" Web ") != std::string::npos;
    EXPECT_TRUE(listed);
}

TEST(Kick, EachKindWithdrawsItsUsersAndSaysWhich)
{
    int acct = node::add_account({"kim", "pw-kim"});
    ASSERT_TRUE(acct);
    // The account was stored without admitd taking part, so admitd has to reload before kim can
    // log in. Accounts added through the tool need no such step, which the accounts test shows.
    g->reload();
    ASSERT_EQ(web_login("kim", "pw-kim", "aa:bb:cc:dd:ee:41", "10.9.4.1"), "0");
    ASSERT_EQ(web_login("kim", "pw-kim", "aa:bb:cc:dd:ee:42", "10.9.4.2"), "0");
    ASSERT_EQ(ctl("auth 10.9.4.3 aa:bb:cc:dd:ee:43 " + onekey()).exit, 0);
    node::add_online("PPPoE", "10.9.4.4", 0);
    node::add_online("PPPoE", "10.9.4.5", 0);
    std::vector<std::string> pppoe; // with those of earlier tests
    db_table_t *ol = get_auth_ol_table();
    // The addresses are copied into strings before rows.free, since the row pointers must not be
    // used after it.
    db_result_t rows;
    db_result_init(&rows);
    ol->find_all(ol, AUTH_OL_COL_TYPE, db_str("PPPoE"), &rows);
    struct list_head *pos;
    list_for_each(pos, &rows.rows)
    {
        pppoe.push_back(list_entry(pos, db_row_t, link)->values[AUTH_OL_COL_IP].s);
    }
    rows.free(&rows);
    // Finding nobody to kick is a success with an empty list, for an address gone offline as for
    // an unknown type; an account that does not exist is an error with status 1. The second row
    // repeats the first to get an address that has just been kicked.
    struct {
        std::string words;
        int exit;
        std::vector<std::string> kicked;
    } cases[] = {
        {"kick ip 10.9.4.3", 0, {"10.9.4.3"}},
        {"kick ip 10.9.4.3", 0, {}}, // not online any more
        {"kick account kim", 0, {"10.9.4.1", "10.9.4.2"}},
        {"kick account nobody", 1, {}},
        {"kick type PPPoE", 0, pppoe},
        {"kick type nobody", 0, {}},
    };
    for (auto &c : cases) {
        Outcome r = ctl("--json " + c.words);
        EXPECT_EQ(r.exit, c.exit) << c.words << ": " << r.err;
        if (c.exit != 0)
            continue;
        auto got = ips(item(r.doc(), "kicked"));
        // Both lists are sorted because the order in which users are withdrawn is not part of what
        // is tested.
        std::sort(got.begin(), got.end());
        auto want = c.kicked;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.words;
        EXPECT_EQ(cJSON_GetArraySize(item(r.doc(), "remaining")), 0) << c.words;
        for (auto &ip : c.kicked) {
            EXPECT_FALSE(online(ip).found) << ip;
            EXPECT_EQ(g->admitted(ip), -1) << ip;
        }
    }
    // every portal login is on br0: the last kick takes them all
    ASSERT_EQ(ctl("auth 10.9.4.6 aa:bb:cc:dd:ee:46 " + onekey()).exit, 0);
    // This also clears the portal logins earlier tests left on br0, so tests placed after it
    // cannot count on them.
    Outcome r = ctl("kick interface br0");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("10.9.4.6"), std::string::npos) << r.out;
    EXPECT_EQ(ol->count_by(ol, AUTH_OL_COL_INTF, db_str("br0")), 0);
    EXPECT_EQ(g->admitted("10.9.4.6"), -1);
}

TEST(Accounts, ChangesTakeEffectAtOnceThroughAdmitd)
{
    Outcome add =
        ctl("--json accounts add lena --hours 5 --online-limit 2 --conn-limit 40 --up 300 "
            "--down 600 --remark 'front desk'",
            "pw-lena\n");
    ASSERT_EQ(add.exit, 0) << add.err;
    const cJSON *a = item(add.doc(), "account");
    EXPECT_EQ(str(a, "name"), "lena");
    EXPECT_EQ(str(a, "period_type"), "hours");
    EXPECT_EQ(str(a, "period"), "5");
    EXPECT_EQ(num(a, "online_limit"), 2);
    EXPECT_EQ(num(a, "conn_limit"), 40);
    EXPECT_EQ(num(a, "down"), 600);
    EXPECT_EQ(str(a, "remark"), "front desk");
    // admitd's account cache has it already: no reload in between
    EXPECT_EQ(web_login("lena", "pw-lena", "aa:bb:cc:dd:ee:51", "10.9.5.1"), "0");
    // The account's --conn-limit 40 must reach the module for the address that logged in, written
    // as address~limit.
    EXPECT_TRUE(g->wait_seen("api.connect_limit op=10,string_info=10.9.5.1~40"));

    // The refused add carries another password. The login with "pw-lena" after the enable step
    // below also shows that the stored one was not replaced.
    EXPECT_EQ(ctl("accounts add lena", "other\n").exit, 1) << "names are unique";
    Outcome list = ctl("--json accounts list");
    EXPECT_EQ(list.out.find("pw-lena"), std::string::npos) << "passwords are never shown";
    const cJSON *e, *lena = nullptr;
    cJSON_ArrayForEach(e, item(list.doc(), "accounts"))
    {
        if (str(e, "name") == "lena")
            lena = e;
    }
    ASSERT_TRUE(lena) << list.out;
    EXPECT_EQ(num(lena, "online"), 1);

    struct {
        std::string words;
        std::vector<std::string> kicked;
        std::string login; // the result of a login afterwards
    } steps[] = {
        {"accounts disable lena", {"10.9.5.1"}, "3"},
        {"accounts enable lena", {}, "0"},
        {"accounts delete lena", {"10.9.5.3"}, "3"},
        {"accounts delete lena", {}, "3"}, // gone: refused, nothing sent
    };
    int n = 2;
    for (auto &s : steps) {
        Outcome r = ctl("--json " + s.words);
        // The last two steps have the same words; the empty kicked list tells the second delete,
        // which must fail with 1, from the first.
        bool gone = s.words == "accounts delete lena" && s.kicked.empty();
        EXPECT_EQ(r.exit, gone ? 1 : 0) << s.words << ": " << r.err;
        if (!gone) {
            EXPECT_EQ(ips(item(r.doc(), "kicked")), s.kicked) << s.words;
        }
        for (auto &ip : s.kicked)
            EXPECT_EQ(g->admitted(ip), -1) << ip;
        std::string ip = "10.9.5." + std::to_string(n);
        EXPECT_EQ(web_login("lena", "pw-lena", "aa:bb:cc:dd:ee:5" + std::to_string(n), ip), s.login)
            << "after " << s.words;
        n++;
    }
    db_table_t *acct = get_auth_acct_table();
    EXPECT_EQ(acct->find(acct, AUTH_ACCT_COL_USERNAME, db_str("lena")), nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::enter_private_netns();
    node::Node n("ctl-node", true);
    g = &n;
    // Both policies are stored before admitd starts and before any test reads the ids.
    g_onekey = node::add_policy(WEB_AUTH_TYPE_NO_PASSWORD, 24);
    g_web = node::add_policy(WEB_AUTH_TYPE_PASSWORD, 2);
    n.start_admitd();
    return RUN_ALL_TESTS();
}
