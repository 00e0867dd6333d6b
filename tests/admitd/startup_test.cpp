// admitd as a process: single instance, tables, first-start defaults,
// signals, and a broker that is missing or restarts.
#include "harness.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

namespace
{

using harness::bin;
using harness::Broker;
using harness::BusSub;
using harness::Process;
using harness::sh;
using harness::TempRoot;

// Runs one statement through the sqlite3 shell and returns its output as printed, so a single
// value ends in a newline and columns are joined by "|". The statement sits inside shell double
// quotes: single quotes pass through unchanged, but a quoted identifier such as "auth-online"
// needs its double quotes escaped for the shell, hence the \\\" in the callers.
std::string q(const TempRoot &root, const std::string &db, const std::string &sql)
{
    std::string out;
    sh("sqlite3 '" + root.file(db) + "' \"" + sql + "\"", &out);
    return out;
}

// Rows of a table; 0 also when nothing created it yet.
int rows(const TempRoot &root, const std::string &db, const std::string &table)
{
    // Asked first because a SELECT on a missing table prints no number, and std::stoi throws on
    // text without one.
    std::string exists =
        q(root, db, "SELECT count(*) FROM sqlite_master WHERE name = '" + table + "'");
    if (exists != "1\n")
        return 0;
    return std::stoi(q(root, db, "SELECT count(*) FROM \\\"" + table + "\\\""));
}

void cfm(const TempRoot &root, const std::string &args)
{
    sh(bin("cfm") + " " + args, nullptr, root.path());
}

// The caller owns the returned process; each test here puts it in a unique_ptr at once.
Process *start_admitd(const TempRoot &root)
{
    return new Process({bin("admitd")}, root.path(), {{"PROD_DBG_LEVEL", "admitd=3,bus=3"}});
}

// admitd is up once it has subscribed: an offline event for an address
// nobody has comes back as an offline notice, and changes nothing.
bool answers(const Broker &b)
{
    // Subscribed before the first event goes out, so the notice that answers it cannot be missed.
    BusSub notices(b, "auth.user.offline");
    return harness::wait_until(
        [&] {
            // Published again on each poll, since an event sent before admitd has subscribed may
            // bring no answer.
            harness::bus_pub(b, "portal.user.kick.ip", "0.0.0.0", true);
            return notices.lines().find("portal~XXX~XXX~0.0.0.0") != std::string::npos;
        },
        8000);
}

// What is below the root, without the test's own output files.
std::string tree(const TempRoot &root)
{
    std::string out;
    sh("cd '" + root.path() + "' && find . -mindepth 1 ! -name 'proc-*' | sort", &out);
    return out;
}

// --help and --version are answered, and anything else refused, before a
// file is opened or a port served.
TEST(Startup, ArgumentsAreAnsweredBeforeAnythingIsTouched)
{
    struct {
        std::vector<std::string> args;
        int exit;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, "usage: admitd [--help | --version]\n", ""},
        {{"--version"}, 0, "admitd ", ""},
        {{"--verbose"}, 2, "", "usage: admitd [--help | --version]\n"},
        {{"--help", "x"}, 2, "", "usage: admitd"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        TempRoot root;
        std::string before = tree(root);
        std::vector<std::string> argv = {bin("admitd")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process admitd(argv, root.path());
        EXPECT_EQ(admitd.wait(5000), c.exit);
        EXPECT_EQ(admitd.out().rfind(c.out, 0), 0u) << admitd.out();
        EXPECT_NE(admitd.err().find(c.err), std::string::npos) << admitd.err();
        EXPECT_EQ(tree(root), before);
    }
}

TEST(Startup, CreatesEveryTableAndWritesTheDefaultsOnce)
{
    TempRoot root;
    Broker broker(root);
    cfm(root, "set portal.auth.init 1");
    cfm(root, "set portal.pagename.en Welcome");
    cfm(root, "set portal.pagetitle.en Guests");
    root.write("/cfg/webpush/webAuthLogo.jpg", "logo");
    root.write("/cfg/webpush/webAuthPic1.jpg", "pic");
    {
        std::unique_ptr<Process> admitd(start_admitd(root));
        ASSERT_TRUE(answers(broker)) << admitd->err();

        struct {
            const char *db, *table, *columns;
        } tables[] = {
            {"/cfg/db/auth.db", "auth-account",
             "id,_refer,on,name,password,remark,period type,period,online limit,conn limit,up,"
             "down,used time"},
            {"/var/mem.db", "auth-online",
             "id,_refer,type,user id,username,mac,ip,interface,start time,last check,ppp "
             "notify,web_auth_id,end time"},
            {"/cfg/db/default.db", "auth-white", "id,_refer,enabled,type,address,remark"},
            {"/var/mem.db", "auth-smsuser", "id,_refer,phone,code,start-time"},
            {"/var/mem.db", "auth-email", "id,_refer,account,code,share-count,delete-time"},
            {"/cfg/db/client.db", "client",
             "id,_refer,MAC,IP,hostname,remark,black,conn type,online,down,up,down bytes,on-time,"
             "offline time,node,ssid"},
        };
        for (auto &t : tables) {
            std::string cols = q(root, t.db,
                                 std::string("SELECT group_concat(name) FROM pragma_table_info('") +
                                     t.table + "')");
            EXPECT_EQ(cols, std::string(t.columns) + "\n") << t.table;
        }
        EXPECT_EQ(q(root, "/cfg/db/default.db",
                    "SELECT name, title, \\\"redirect-type\\\" FROM \\\"portal-board\\\""),
                  "Welcome|Guests|1\n");
        EXPECT_EQ(q(root, "/cfg/db/default.db",
                    "SELECT quote(name), \\\"portal-type\\\", hex(\\\"page-name\\\"), "
                    "\\\"expeire-time\\\" FROM \\\"portal-auth\\\""),
                  "NULL|2|C4ACC8CFC4A3B0E5|24\n");
        EXPECT_TRUE(root.exists("/cfg/webpush/webAuthLogo1.jpg"));
        EXPECT_TRUE(root.exists("/cfg/webpush/webAuthPic11.jpg"));
        std::string init;
        sh(bin("cfm") + " get is.portal.init", &init, root.path());
        EXPECT_EQ(init, "1\n");

        // a second copy is refused at once and changes nothing
        Process second({bin("admitd")}, root.path());
        EXPECT_EQ(second.wait(5000), 255);
        EXPECT_TRUE(admitd->running());
    }
    // a later start adds no default and moves no picture again
    root.write("/cfg/webpush/webAuthLogo.jpg", "new logo");
    std::unique_ptr<Process> again(start_admitd(root));
    ASSERT_TRUE(answers(broker));
    EXPECT_EQ(rows(root, "/cfg/db/default.db", "portal-board"), 1);
    EXPECT_EQ(rows(root, "/cfg/db/default.db", "portal-auth"), 1);
    EXPECT_TRUE(root.exists("/cfg/webpush/webAuthLogo.jpg"));
}

// No cfm value is set here, in contrast to the test above, where portal.auth.init is 1 and a
// portal-auth row appears. rows() gives 0 for a missing table as well as for an empty one, so
// either passes.
TEST(Startup, WithoutPolicyInitOnlyTheBoardIsWritten)
{
    TempRoot root;
    Broker broker(root);
    std::unique_ptr<Process> admitd(start_admitd(root));
    ASSERT_TRUE(answers(broker));
    EXPECT_EQ(rows(root, "/cfg/db/default.db", "portal-board"), 1);
    EXPECT_EQ(rows(root, "/cfg/db/default.db", "portal-auth"), 0);
}

TEST(Startup, SigtermLogsOnceAndEndsByTheSignal)
{
    TempRoot root;
    Broker broker(root);
    Process admitd({bin("admitd")}, root.path());
    ASSERT_TRUE(answers(broker));
    admitd.signal(SIGTERM);
    // 128 plus the signal number, here 143, stands for a process ended by a signal. A handler that
    // logged and then called exit() would give another status.
    EXPECT_EQ(admitd.wait(5000), 128 + SIGTERM);
    std::string err = admitd.err();
    size_t first = err.find("KILLed (signo=15), exiting ...");
    ASSERT_NE(first, std::string::npos) << err;
    // Searching from one past the first match finds the word only if it was logged a second time.
    EXPECT_EQ(err.find("KILLed", first + 1), std::string::npos);
}

TEST(Startup, WaitsForAMissingBrokerAndSurvivesItsRestart)
{
    TempRoot root;
    std::unique_ptr<Process> admitd(start_admitd(root));
    // No broker exists yet: admitd has to report that and keep trying, not exit.
    ASSERT_TRUE(admitd->wait_output("cannot reach the broker"));
    EXPECT_TRUE(admitd->running());
    Broker broker(root);
    ASSERT_TRUE(answers(broker));
    // Written straight into the table once admitd has answered. Finding exactly this row after the
    // broker's restart shows that reconnecting neither empties nor rebuilds the online table.
    sh("sqlite3 '" + root.file("/var/mem.db") +
       "' \"INSERT INTO \\\"auth-online\\\" (ip) VALUES ('10.0.0.9')\"");
    broker.stop();
    broker.start();
    ASSERT_TRUE(answers(broker));
    EXPECT_EQ(q(root, "/var/mem.db", "SELECT ip FROM \\\"auth-online\\\""), "10.0.0.9\n");
}

TEST(Startup, KernelOfflineEventsReachTheBus)
{
    TempRoot root;
    Broker broker(root);
    // the portal switched on, and the module file there to load
    cfm(root, "set portal.auth.init 1");
    cfm(root, "set portal.en 1");
    root.write("/lib/modules/portal.ko", "module");
    // The format prints topic, payload length and payload in hex, which makes a terminating zero
    // byte visible. Subscribing before admitd starts keeps an early kick from being lost.
    BusSub kicks(broker, "portal.user.kick.ip", "%t %l %x");
    Process admitd({bin("admitd")}, root.path());
    ASSERT_TRUE(answers(broker));
    // the listener registers its event socket with the module once it runs,
    // and again once it sees that the module was loaded anew
    ASSERT_TRUE(harness::wait_until(
        [&] { return sh(bin("portalmod") + " offline 10.0.0.7", nullptr, root.path()) == 0; },
        20000));
    EXPECT_TRUE(kicks.wait_for("portal.user.kick.ip 9 31302e302e302e3700"));
}

} // namespace

// admitd serves the redirect ports: keep them private to the test.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Has to come before the tests run, because the processes they start inherit the network
    // namespace of this one.
    harness::enter_private_netns();
    return RUN_ALL_TESTS();
}
