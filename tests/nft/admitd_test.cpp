// admitd with the nftables backend, end to end: admitd, its broker and the
// form-handler stand-in run in the router's namespace of net_rig.h, and two
// guests hang on br0. Guests log in over the bus as the web server would
// have them, and every step is checked from the guest's own namespace. The
// portal address 192.168.0.254 is the alias admitd puts on br0; the one
// policy (account logins) is bound to the SSID "Guest", which the setting
// portal.nft.interfaces maps to br0.
#include "net_rig.h"
#include "node.h"
#include "portal_auth.h"
#include "white.h"

#include "mesh/sta.h"

#include <cjson/cJSON.h>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

namespace
{

node::Node *g;
rig::Net *g_net;
int g_policy, g_alice;
std::string g_login; // the start of the redirect's Location

void cfm(const std::string &args, const std::string &root = "")
{
    harness::sh(harness::bin("cfm") + " " + args, nullptr, root.empty() ? g->root.path() : root);
}

rig::Guest &guest(size_t i)
{
    return g_net->guest(i);
}

std::string path(const rig::Guest &guest)
{
    return rig::way_out(guest, g_login);
}

// The guest logs in with alice's account, as the web server forwards it:
// the form handler's callback data ("0~..." for success).
std::string login(const rig::Guest &guest)
{
    size_t before = g->callbacks().size();
    g->pub("portal.request.auth",
           "alice~pw-alice~" + guest.mac + "~" + guest.ip + "~w~" + std::to_string(g_policy));
    if (!harness::wait_until([&] { return g->callbacks().size() > before; }, 10000))
        return "(no callback)";
    std::string cb = g->callbacks()[before];
    size_t p = cb.find("&data=");
    return p == std::string::npos ? cb : cb.substr(p + 6);
}

std::string logged_in()
{
    return "0~w~" + std::to_string(g_policy);
}

void kick_everyone()
{
    g->pub("auth.user.kick.type", "Web");
    ASSERT_TRUE(g->barrier());
}

bool nft_table_there()
{
    return harness::sh("nft list table inet admitd >/dev/null 2>&1") == 0;
}

// admitd runs (again) and has brought the portal up.
void ensure_admitd()
{
    if (g->admitd && g->admitd->running())
        return;
    g->start_admitd();
    ASSERT_TRUE(harness::wait_until([] { return path(guest(0)) == rig::kHeld; }, 20000));
}

class Admitd : public ::testing::Test
{
  protected:
    void SetUp() override { ensure_admitd(); }
};

// What the captive-portal API tells the guest over IPv6, at the portal's
// IPv6 address: "true", "false", or "(none)" when no JSON came.
std::string captive6(const rig::Guest &guest)
{
    std::string out;
    guest.sh("curl -g -k -s --max-time 5 'https://[fd00::1]:8908/captive-portal/api'", &out);
    cJSON *doc = cJSON_Parse(out.c_str());
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(doc, "captive");
    std::string r = cJSON_IsBool(v) ? (cJSON_IsTrue(v) ? "true" : "false") : "(none)";
    cJSON_Delete(doc);
    return r;
}

// IPv4 and IPv6 together: the login lets both through, the kick holds both.
// A held guest's IPv6 web request goes to the portal's IPv6 address, where
// admitd's redirect server sends it to the login page of the device's
// policy (the device found by its MAC, its IPv4 address by that), and the
// captive-portal API answers there by the same device.
TEST_F(Admitd, LoginReleasesTheGuestAndAKickHoldsItAgain)
{
    const std::string held6 = "redirected/reset/prohibited",
                      released6 = "reached/connects/answers";
    rig::Guest &g10 = guest(0), &g11 = guest(1);
    struct Step {
        const char *what;
        std::function<void()> act;
        std::string way, way6, captive6;
    } steps[] = {
        {"held", [] {}, rig::kHeld, held6, "true"},
        {"logged in", [&] { ASSERT_EQ(login(g10), logged_in()); }, rig::kReleased, released6,
         "false"},
        {"kicked",
         [&] {
             g->pub_bytes("auth.user.kick.id", &g_alice, sizeof(g_alice));
             ASSERT_TRUE(harness::wait_until([&] { return !node::online(g10.ip).found; }));
         },
         rig::kHeld, held6, "true"},
    };
    for (const Step &s : steps) {
        s.act();
        EXPECT_EQ(path(g10), s.way) << s.what;
        EXPECT_EQ(rig::way_out6(g10, g_login), s.way6) << s.what;
        EXPECT_EQ(captive6(g10), s.captive6) << s.what;
        EXPECT_EQ(path(g11), rig::kHeld) << "only the guest that logged in, " << s.what;
        EXPECT_EQ(rig::way_out6(g11, g_login), held6) << "only the guest that logged in, " << s.what;
        EXPECT_EQ(captive6(g11), "true") << s.what;
    }
}

// Browsers open spare connections ahead of need: one opened while the guest
// was held is diverted to the redirect server for its life. Once the guest
// is let through, it is reset, so that the browser connects anew instead of
// being sent to the login page again.
TEST_F(Admitd, AConnectionDivertedWhileHeldIsResetOnceLetThrough)
{
    rig::Guest &g10 = guest(0);
    std::string go = g->root.file("/var/run/send-now");
    // opens the connection while held and sends its request once told to;
    // a write or read on a reset connection fails (EPIPE, ECONNRESET)
    harness::Process conn(
        {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(g10.ns.pid()) + "/ns/net", "/bin/bash",
         "-c",
         "trap '' PIPE; exec 3<>/dev/tcp/10.9.0.2/80 || exit 9; echo open; "
         "while [ ! -e " +
             go +
             " ]; do sleep 0.05; done; "
             "printf 'GET / HTTP/1.1\\r\\nHost: outside\\r\\n\\r\\n' >&3 && cat <&3"});
    ASSERT_TRUE(conn.wait_output("open")) << conn.err();
    ASSERT_EQ(login(g10), logged_in());
    g->root.write("/var/run/send-now", "");
    EXPECT_EQ(conn.wait(10000), 1) << conn.out() << conn.err();
    EXPECT_EQ(conn.out().find("302"), std::string::npos) << conn.out();
    std::string err = conn.err();
    EXPECT_TRUE(err.find("Connection reset by peer") != std::string::npos ||
                err.find("Broken pipe") != std::string::npos)
        << err;
    EXPECT_EQ(path(g10), rig::kReleased) << "a new connection goes out";
    kick_everyone();
    unlink(go.c_str());
}

TEST_F(Admitd, AnIdleGuestIsReportedOfflineAndLeavesTheOnlineTable)
{
    rig::Guest &idle = guest(0), &busy = guest(1);
    cfm("set portal.agingTime 3");
    g->pub("portal.update.aging.time", "");
    ASSERT_TRUE(g->barrier());
    auto traffic = rig::keep_busy(busy);
    ASSERT_EQ(login(idle), logged_in());
    ASSERT_EQ(login(busy), logged_in());

    // the kernel event goes the normal way: kick.ip, offline notice, kick
    EXPECT_TRUE(g->wait_seen("portal.user.kick.ip " + idle.ip, 30000));
    EXPECT_TRUE(g->wait_seen("auth.user.offline portal~XXX~XXX~" + idle.ip));
    EXPECT_TRUE(harness::wait_until([&] { return !node::online(idle.ip).found; }));
    EXPECT_EQ(path(idle), rig::kHeld);
    EXPECT_TRUE(node::online(busy.ip).found);
    EXPECT_EQ(path(busy), rig::kReleased);

    traffic.reset();
    cfm("set portal.agingTime 0");
    cfm("set portal.ipv6 fd00::1");
    g->pub("portal.update.aging.time", "");
    kick_everyone();
}

TEST_F(Admitd, WhiteListedMacOrIpPassesWithoutLogin)
{
    db_table_t *white = get_auth_white_table();
    struct {
        int type;
        std::string addr;
        size_t guest;
    } cases[] = {{AUTH_WHITE_MAC, guest(0).mac, 0}, {AUTH_WHITE_IP, guest(1).ip, 1}};
    for (auto &c : cases) {
        db_val_t v[AUTH_WHITE_COL_NUM] = {};
        v[AUTH_WHITE_COL_ENABLED].i = 1;
        v[AUTH_WHITE_COL_TYPE].i = c.type;
        v[AUTH_WHITE_COL_ADDR].s = const_cast<char *>(c.addr.c_str());
        ASSERT_TRUE(white->add(white, v));
        g->pub("auth.update.white", "");
        ASSERT_TRUE(g->barrier());
        EXPECT_EQ(path(guest(c.guest)), rig::kReleased) << c.addr;
        EXPECT_EQ(path(guest(1 - c.guest)), rig::kHeld) << c.addr;
        white->clear(white);
        g->pub("auth.update.white", "");
        ASSERT_TRUE(g->barrier());
        EXPECT_EQ(path(guest(c.guest)), rig::kHeld) << c.addr;
    }
}

TEST_F(Admitd, SwitchingThePortalOffReleasesEveryone)
{
    ASSERT_EQ(login(guest(0)), logged_in());
    cfm("set portal.en 0");
    g->pub("portal.restart", "");
    ASSERT_TRUE(g->barrier());
    EXPECT_FALSE(nft_table_there()) << "the module is unloaded";
    EXPECT_EQ(path(guest(0)), rig::kReleased);
    EXPECT_EQ(path(guest(1)), rig::kReleased);
    EXPECT_FALSE(node::online(guest(0).ip).found) << "a restart logs everyone out";

    cfm("set portal.en 1");
    g->pub("portal.restart", "");
    ASSERT_TRUE(g->barrier());
    EXPECT_EQ(path(guest(0)), rig::kHeld);
    EXPECT_EQ(path(guest(1)), rig::kHeld);
}

// A crash leaves the table: guests stay held (with nobody left to answer
// their web requests) and admitted ones stay admitted, until admitd starts
// again and builds it afresh, which logs everyone out.
TEST_F(Admitd, ACrashLeavesGuestsAsTheyWereUntilTheNextStart)
{
    rig::Guest &held = guest(0), &admitted = guest(1);
    ASSERT_EQ(login(admitted), logged_in());
    g->admitd->signal(SIGKILL);
    ASSERT_EQ(g->admitd->wait(10000), 128 + SIGKILL);

    EXPECT_TRUE(nft_table_there());
    EXPECT_EQ(path(held), "answer 000/blocked");
    EXPECT_EQ(path(admitted), rig::kReleased);

    ensure_admitd();
    EXPECT_EQ(path(held), rig::kHeld);
    EXPECT_EQ(path(admitted), rig::kHeld);
    EXPECT_FALSE(node::online(admitted.ip).found);
}

struct Ctl {
    int exit = -1;
    std::string out, err;
    cJSON *doc = nullptr;
    ~Ctl() { cJSON_Delete(doc); }
};

// Runs admitctl with the words in the node's root, in the router's
// namespace (admitd's), behind the wrap (a command prefix) when given.
std::unique_ptr<Ctl> admitctl(const std::string &words, const std::string &wrap = "")
{
    auto r = std::make_unique<Ctl>();
    std::string err = g->root.file("/var/log/admitctl.err");
    r->exit = harness::sh("timeout -k 2 60 " + wrap + " " + harness::bin("admitctl") + " " + words +
                              " 2>" + err,
                          &r->out, g->root.path());
    std::ifstream in(err);
    r->err.assign(std::istreambuf_iterator<char>(in), {});
    r->doc = cJSON_Parse(r->out.c_str());
    return r;
}

const cJSON *item(const cJSON *obj, const char *key)
{
    return cJSON_GetObjectItemCaseSensitive(obj, key);
}

// Whether the state document's array (AuthUsers) has an entry for ip.
bool lists(const cJSON *array, const std::string &ip)
{
    const cJSON *e;
    cJSON_ArrayForEach(e, array)
    {
        if (cJSON_IsString(item(e, "Ip")) && ip == item(e, "Ip")->valuestring)
            return true;
    }
    return false;
}

// A held guest that tries to get out every 50 ms, from its own namespace:
// a TCP connection to the outside host's other port each time; "OUT" when
// one is made.
std::unique_ptr<harness::Process> probe_out(const rig::Guest &g)
{
    return std::make_unique<harness::Process>(std::vector<std::string>{
        "/usr/bin/nsenter", "--net=/proc/" + std::to_string(g.ns.pid()) + "/ns/net", "/bin/bash",
        "-c",
        "while :; do (timeout 1 bash -c 'exec 3<>/dev/tcp/10.9.0.2/8081' 2>/dev/null && echo OUT) "
        "& sleep 0.05; done"});
}

// Neither a clean stop (SIGTERM, which admitd handles) nor the next start
// nor a "portal.restart" nor a "portal.rule.change" lets a held guest out
// for a moment: the table
// stays through the stop, and each start or restart is one transaction.
// The admitted guest stays admitted through the stop.
TEST_F(Admitd, AStopAndARestartNeverLetAHeldGuestOut)
{
    rig::Guest &held = guest(0), &admitted = guest(1);
    ASSERT_EQ(login(admitted), logged_in());
    auto probe = probe_out(held);
    g->admitd->signal(SIGTERM);
    ASSERT_EQ(g->admitd->wait(10000), 128 + SIGTERM);
    EXPECT_NE(g->admitd->err().find("KILLed (signo=15), exiting ..."), std::string::npos);
    EXPECT_TRUE(nft_table_there());
    EXPECT_EQ(path(admitted), rig::kReleased);
    ensure_admitd();
    g->pub("portal.restart", "");
    g->pub("portal.rule.change", ""); // the redirect items cleared and sent again
    ASSERT_TRUE(g->barrier());
    usleep(1000 * 1000);
    probe->stop();
    usleep(1200 * 1000); // the last tries end
    EXPECT_EQ(probe->out().find("OUT"), std::string::npos) << probe->out();
    EXPECT_EQ(path(held), rig::kHeld);
}

// The operator gives the portal up while admitd is stopped: admitctl
// nft-remove takes the table away; while admitd runs it refuses.
TEST_F(Admitd, AdmitctlRemovesTheTableOnlyWhileAdmitdIsStopped)
{
    struct Case {
        const char *what;
        bool running;
        int exit;
        bool table_after;
    } cases[] = {
        {"admitd running", true, 1, true},
        {"admitd stopped", false, 0, false},
    };
    for (const Case &c : cases) {
        if (!c.running) {
            g->admitd->signal(SIGTERM);
            ASSERT_EQ(g->admitd->wait(10000), 128 + SIGTERM);
        }
        auto r = admitctl("nft-remove");
        EXPECT_EQ(r->exit, c.exit) << c.what << ": " << r->out << r->err;
        EXPECT_EQ(nft_table_there(), c.table_after) << c.what;
    }
    EXPECT_EQ(path(guest(0)), rig::kReleased);
}

int online_count()
{
    std::string out;
    harness::sh("sqlite3 " + harness::shq(g->root.file("/var/mem.db")) +
                    " 'select count(*) from \"auth-online\"'",
                &out);
    return atoi(out.c_str());
}

// 20,000 guests whose online time ends in the same second (re-applied with
// "ExpireTime" 0: the module's online time) all leave the online table:
// every departure reaches admitd, none is lost on the way.
TEST_F(Admitd, TwentyThousandEndsAtOnceAllLeaveTheOnlineTable)
{
    const int kCount = 20000;
    for (int i = 0; i < kCount; i++) {
        char ip[32], mac[32];
        snprintf(ip, sizeof(ip), "10.20.%d.%d", i / 250, i % 250 + 1);
        snprintf(mac, sizeof(mac), "02:10:00:%02x:%02x:%02x", (i >> 16) & 0xff, (i >> 8) & 0xff,
                 i & 0xff);
        node::add_online("Web", ip, 0, "br0", mac);
    }
    ASSERT_EQ(online_count(), kCount);
    cfm("set portal.etime 3");
    g->pub("portal.update.online.time", "");
    g->pub("auth.update.online.users", "");
    ASSERT_TRUE(g->barrier());
    EXPECT_TRUE(harness::wait_until([] { return online_count() == 0; }, 120000))
        << online_count() << " rows stay online";
    cfm("set portal.etime 0");
    g->pub("portal.update.online.time", "");
    ASSERT_TRUE(g->barrier());
}

// admitctl reads the module admitd really uses: the table in this
// namespace. A login it makes is seen admitted, status shows the table's
// admissions, and a kick is checked against the table.
TEST_F(Admitd, AdmitctlReportsWhatTheNftablesTableHolds)
{
    rig::Guest &g10 = guest(0);
    std::string policy = std::to_string(g_policy);
    auto auth = admitctl("--json auth " + g10.ip + " " + g10.mac + " " + policy);
    ASSERT_EQ(auth->exit, 0) << auth->out << auth->err;
    EXPECT_EQ(cJSON_GetNumberValue(item(auth->doc, "result")), 0);
    EXPECT_EQ(cJSON_GetNumberValue(item(auth->doc, "expire_time")), 2 * 3600)
        << "the policy's two hours, as the table's time-out";
    EXPECT_EQ(path(g10), rig::kReleased);

    auto status = admitctl("--json status");
    ASSERT_EQ(status->exit, 0) << status->err;
    EXPECT_STREQ(cJSON_GetStringValue(item(status->doc, "module_backend")), "nft");
    const cJSON *module = item(status->doc, "module");
    EXPECT_TRUE(cJSON_IsTrue(item(module, "Present"))) << status->out;
    EXPECT_TRUE(cJSON_IsTrue(item(module, "Enabled")));
    EXPECT_TRUE(lists(item(module, "AuthUsers"), g10.ip)) << status->out;
    EXPECT_FALSE(lists(item(module, "AuthUsers"), guest(1).ip));
    auto plain = admitctl("status");
    EXPECT_NE(plain->out.find("module    nftables table inet admitd; portal function on; 1 "
                              "admitted, 0 temporary passes"),
              std::string::npos)
        << plain->out;

    // without CAP_NET_ADMIN the table cannot be read: a kick is not
    // reported as done when its withdrawal cannot be seen
    auto blind =
        admitctl("kick ip " + g10.ip, "setpriv --inh-caps=-net_admin --bounding-set=-net_admin");
    EXPECT_EQ(blind->exit, 3) << blind->out << blind->err;
    EXPECT_NE(blind->err.find("were not checked: cannot read the portal module's state (backend "
                              "nft): no CAP_NET_ADMIN"),
              std::string::npos)
        << blind->err;
    EXPECT_EQ(path(g10), rig::kHeld) << "the kick itself happened";

    ASSERT_EQ(admitctl("auth " + g10.ip + " " + g10.mac + " " + policy)->exit, 0);
    auto kick = admitctl("--json kick ip " + g10.ip);
    EXPECT_EQ(kick->exit, 0) << kick->err;
    EXPECT_EQ(cJSON_GetArraySize(item(kick->doc, "kicked")), 1) << kick->out;
    EXPECT_EQ(cJSON_GetArraySize(item(kick->doc, "still_admitted")), 0);
    EXPECT_EQ(path(g10), rig::kHeld);
    status = admitctl("--json status");
    EXPECT_FALSE(lists(item(item(status->doc, "module"), "AuthUsers"), g10.ip)) << status->out;

    // the simulated module's tool says it is not the one in use
    std::string err;
    EXPECT_EQ(harness::sh(harness::bin("portalmod") + " show 2>&1", &err, g->root.path()), 4);
    EXPECT_NE(err.find("picks the \"nft\" backend; portalmod drives only the simulated module"),
              std::string::npos)
        << err;
}

// admitd with a backend that cannot hold anyone does not run. Each case has
// a root and a network namespace of its own.
TEST(AdmitdStart, RefusesWithoutNftables)
{
    std::string lib;
    harness::sh("ldconfig -p | awk '$1 == \"libnftables.so.1\" { print $NF; exit }' | "
                "xargs -r readlink -f",
                &lib);
    while (!lib.empty() && lib.back() == '\n')
        lib.pop_back();
    ASSERT_FALSE(lib.empty());
    struct {
        const char *what;
        std::string wrap, log;
    } cases[] = {
        {"no CAP_NET_ADMIN", "setpriv --inh-caps=-net_admin --bounding-set=-net_admin",
         "the kernel portal backend \"nft\" cannot start: no CAP_NET_ADMIN"},
        {"no libnftables", "unshare -m sh -c 'mount --bind /dev/null " + lib + " && exec \"$0\"'",
         "the kernel portal backend \"nft\" cannot start: libnftables not loaded"},
    };
    for (auto &c : cases) {
        harness::TempRoot root(false);
        cfm("set portal.module.backend nft", root.path());
        harness::Process p(
            {"/bin/sh", "-c", "exec unshare -n " + c.wrap + " " + harness::bin("admitd")},
            root.path());
        EXPECT_EQ(p.wait(15000), 255) << c.what << ": " << p.err();
        EXPECT_NE(p.err().find(c.log), std::string::npos) << c.what << ": " << p.err();
    }
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    rig::enter_router_namespaces();
    node::Node n("node-nft", true);
    g = &n;
    rig::use_nft_backend(n.root.path(), "192.168.0.254");
    cfm("set portal.agingTime 0");
    cfm("set portal.ipv6 fd00::1");
    rig::Net net(n.root.path());
    g_net = &net;
    net.add_guest(11);

    g_policy = node::add_policy(WEB_AUTH_TYPE_PASSWORD, 2);
    g_login =
        "http://192.168.0.254/authManage/webpage_showpic.html?ID=" + std::to_string(g_policy) +
        "?data=";
    db_table_t *inf = get_portal_interface_table();
    db_val_t b[PORTAL_INF_COL_NUM] = {};
    b[PORTAL_INF_COL_INF].s = const_cast<char *>("Guest");
    b[PORTAL_INF_COL_WIRELESS].i = 1;
    b[PORTAL_INF_COL_AUTHID].i = g_policy;
    inf->add(inf, b);
    g_alice = node::add_account({"alice", "pw-alice"});
    db_table_t *sta = get_mesh_sta_table();
    for (size_t i = 0; i < 2; i++) {
        db_val_t s[MESH_STA_COL_NUM] = {};
        s[MESH_STA_COL_MAC].s = const_cast<char *>(net.guest(i).mac.c_str());
        s[MESH_STA_COL_IP].s = const_cast<char *>(net.guest(i).ip.c_str());
        s[MESH_STA_COL_FREQ_BAND].i = 1;
        s[MESH_STA_COL_SSID].s = const_cast<char *>("Guest");
        sta->add(sta, s);
    }
    if (g_policy <= 0 || g_alice <= 0) {
        fprintf(stderr, "the tables could not be arranged\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
