// The guest's journey in a real browser, with real enforcement: admitd runs
// the nftables backend in the router's namespace of tests/nft/net_rig.h, and
// Debian's headless Chromium in the guest's namespace (guest.mjs) opens
// http://outside.test/. The backend diverts it to admitd's redirect server,
// which sends it to the login page on the web-server stand-in (portalweb); it
// connects with one-key access and then loads the outside page. After the
// operator has kicked it and switched the guest network to account logins,
// the same page sends it to the account login page: a wrong password first,
// then the right one, and the outside page again. The test checks what
// admitd recorded and what nftables holds, and keeps the screenshots under
// the build folder (journey/).
//
// A second guest is dual-stack (192.168.0.11 and fd00::11) and asks the
// router's dnsmasq for names: the start page's name has an IPv6 and an IPv4
// address, the outside page's an IPv6 address only. Its browser prefers
// IPv6: it is held over IPv6 (diverted to the portal's IPv6 address), logs
// in, and loads the IPv6-only page, which its MAC's admission lets through.
// After a kick, the IPv6-only page itself leads it to the login page again.
#include "mesh/sta.h"
#include "net_rig.h"
#include "node.h"
#include "portal_auth.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef JOURNEY_SHOTS
#error "JOURNEY_SHOTS must name the folder for the screenshots"
#endif
#ifndef JOURNEY_DIR
#error "JOURNEY_DIR must name the folder of the journey test's scripts"
#endif

namespace
{

node::Node *g;
rig::Net *g_net;
harness::Process *g_web;
int g_onekey, g_members, g_alice;
const char *const kStart = "http://outside.test/";
const char *const kGuestIp = "192.168.0.10";
const char *const kGuestMac = "02:00:00:00:00:10";
// the dual-stack guest's pages, their names in the outside host's DNS
const char *const kStart6 = "http://start.test/";
const char *const kOutside6 = "http://v6only.test/";
const char *const kAnswers6 = "10.9.0.2 start.test\n"
                              "fd09::2 start.test\n"
                              "fd09::2 v6only.test\n";

using harness::shq;

void cfm(const std::string &args)
{
    harness::sh(harness::bin("cfm") + " " + args, nullptr, g->root.path());
}

// What nftables holds, for failure messages.
std::string nft_table()
{
    std::string out;
    harness::sh("nft list table inet admitd 2>&1", &out);
    return out;
}

// Whether nftables lets the device's IPv6 through.
bool admitted6(const std::string &mac)
{
    std::string out;
    harness::sh("nft list set inet admitd auth_macs 2>&1", &out);
    return out.find(mac) != std::string::npos;
}

// Whether nftables holds an admission of the address.
bool admitted(const std::string &ip)
{
    std::string out;
    // bound to the device (IPv4 . MAC), or by the IPv4 alone
    harness::sh("nft list set inet admitd auth_users 2>&1; nft list set inet admitd auth_ips 2>&1",
                &out);
    return out.find(ip + " ") != std::string::npos || out.find(ip + ",") != std::string::npos ||
           out.find(ip + "}") != std::string::npos;
}

// Binds the SSID to the policy, as the web interface does.
void bind_ssid(const char *ssid, int policy)
{
    db_table_t *tb = get_portal_interface_table();
    tb->del_by(tb, PORTAL_INF_COL_INF, db_str(ssid));
    db_val_t v[PORTAL_INF_COL_NUM] = {};
    v[PORTAL_INF_COL_INF].s = const_cast<char *>(ssid);
    v[PORTAL_INF_COL_WIRELESS].i = 1;
    v[PORTAL_INF_COL_AUTHID].i = policy;
    tb->add(tb, v);
}

// The mesh management's record of a guest: on a radio, on that SSID.
void guest_on_ssid(const char *ssid, const std::string &mac = kGuestMac,
                   const std::string &ip = kGuestIp)
{
    db_table_t *tb = get_mesh_sta_table();
    db_val_t v[MESH_STA_COL_NUM] = {};
    v[MESH_STA_COL_MAC].s = const_cast<char *>(mac.c_str());
    v[MESH_STA_COL_IP].s = const_cast<char *>(ip.c_str());
    v[MESH_STA_COL_FREQ_BAND].i = 1;
    v[MESH_STA_COL_SSID].s = const_cast<char *>(ssid);
    ASSERT_NE(tb->add_or_replace(tb, v), 0);
}

// Puts a resolv.conf in place (in the test's mount namespace) whose name
// server is the asker's own loopback address, where none listens.
bool local_resolver()
{
    char path[] = "/tmp/journey-resolv-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    const char text[] = "nameserver 127.0.0.1\n";
    bool ok = write(fd, text, sizeof(text) - 1) == (ssize_t)(sizeof(text) - 1);
    close(fd);
    ok = ok && mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    unlink(path);
    if (!ok)
        fprintf(stderr, "cannot put the test's resolv.conf in place\n");
    return ok;
}

struct Browse {
    int status;
    std::string out;
};

// Where a guest's browser goes, and whom it asks for names: the test's
// /etc/hosts only, or the router's dnsmasq (in a mount namespace of the
// browser's own, whose resolv.conf names it).
struct Trip {
    size_t guest = 0;
    const char *start = kStart, *outside = kStart;
    bool router_dns = false;
};

Browse browse(const std::string &name, int policy, const std::string &login,
              const std::string &more = "", const Trip &trip = {})
{
    // the outside server's page as a browser shows it: its text, trimmed
    std::string page = rig::kPage80;
    while (!page.empty() && page.back() == '\n')
        page.pop_back();
    std::string cmd = "timeout 150 node " + shq(std::string(JOURNEY_DIR) + "/guest.mjs") +
                      " --start " + trip.start + " --policy " + std::to_string(policy) +
                      " --login " + login + " --outside " + trip.outside + " --expect " +
                      shq(page) + " --shots " + shq(JOURNEY_SHOTS) + " --name " + name + " " +
                      more + " 2>&1";
    if (trip.router_dns) {
        g->root.write("/guest-resolv.conf", std::string("nameserver ") + rig::kPortalIp + "\n");
        // the test's own resolv.conf is a file removed once mounted: a
        // mount on it fails, one on what it covers does not
        cmd = "unshare -m sh -c " +
              shq("umount /etc/resolv.conf && mount --bind " +
                  shq(g->root.file("/guest-resolv.conf")) + " /etc/resolv.conf && " + cmd) +
              " 2>&1";
    }
    Browse r;
    r.status = g_net->guest(trip.guest).sh(cmd, &r.out);
    return r;
}

// The access log's lines of one peer.
std::string log_of(const std::string &log, const std::string &peer)
{
    std::string mine;
    size_t at = 0;
    while (at < log.size()) {
        size_t nl = log.find('\n', at);
        std::string line = log.substr(at, nl == std::string::npos ? nl : nl + 1 - at);
        if (line.rfind(peer + " ", 0) == 0)
            mine += line;
        at = nl == std::string::npos ? log.size() : nl + 1;
    }
    return mine;
}

bool shot_exists(const std::string &file)
{
    struct stat st;
    return stat((std::string(JOURNEY_SHOTS) + "/" + file).c_str(), &st) == 0 && st.st_size > 0;
}

TEST(Journey, OneKeyThenAccountThenTheOutsidePage)
{
    // one-key access on the guest network
    Browse r = browse("onekey", g_onekey, "onekey");
    ASSERT_EQ(r.status, 0) << r.out << nft_table() << g_web->out() << g->admitd->err();
    EXPECT_NE(r.out.find("online 0 You are online."), std::string::npos) << r.out;
    // the page first asked for, as the redirect server saw it
    EXPECT_NE(r.out.find("next http://outside.test/"), std::string::npos) << r.out;
    node::OnlineRow row = node::online(kGuestIp);
    ASSERT_TRUE(row.found);
    EXPECT_EQ(row.type, "Web");
    EXPECT_EQ(row.user_id, 0);
    EXPECT_EQ(row.username, "");
    EXPECT_EQ(row.mac, "02:00:00:00:00:10");
    EXPECT_EQ(row.web_auth_id, g_onekey);
    EXPECT_TRUE(admitted(kGuestIp));
    // the outside page came over IPv4 (outside.test has no IPv6 address)
    EXPECT_NE(log_of(g_net->web_log(80), std::string("::ffff:") + kGuestIp), "")
        << g_net->web_log(80);

    // the operator kicks the guest and switches the guest network to
    // account logins
    std::string out;
    ASSERT_EQ(harness::sh(harness::bin("admitctl") + " kick ip " + kGuestIp + " 2>&1", &out,
                          g->root.path()),
              0)
        << out;
    ASSERT_FALSE(node::online(kGuestIp).found);
    EXPECT_FALSE(admitted(kGuestIp));
    bind_ssid("Guest", g_members);
    g->pub("portal.rule.change", "");
    ASSERT_TRUE(g->barrier());

    r = browse("account", g_members, "account",
               "--user alice --password wonderland --wrong-password looking-glass");
    ASSERT_EQ(r.status, 0) << r.out << nft_table() << g_web->out() << g->admitd->err();
    EXPECT_NE(r.out.find("refused 3 The user name or the password is wrong."), std::string::npos)
        << r.out;
    row = node::online(kGuestIp);
    ASSERT_TRUE(row.found);
    EXPECT_EQ(row.user_id, g_alice);
    EXPECT_EQ(row.username, "alice");
    EXPECT_EQ(row.web_auth_id, g_members);
    EXPECT_TRUE(admitted(kGuestIp));

    for (const char *f :
         {"onekey-login.png", "onekey-online.png", "onekey-outside.png", "account-login.png",
          "account-refused.png", "account-online.png", "account-outside.png"})
        EXPECT_TRUE(shot_exists(f)) << f;
}

TEST(Journey, DualStackGuestIsHeldOverIPv6AndLoadsAnIPv6OnlyPage)
{
    const rig::Guest &guest = g_net->guest(1);
    bind_ssid("Guest", g_onekey);
    g->pub("portal.rule.change", "");
    ASSERT_TRUE(g->barrier());
    ASSERT_FALSE(admitted6(guest.mac));

    Trip trip;
    trip.guest = 1;
    trip.start = kStart6;
    trip.outside = kOutside6;
    trip.router_dns = true;
    Browse r = browse("ipv6", g_onekey, "onekey", "", trip);
    ASSERT_EQ(r.status, 0) << r.out << nft_table() << g_web->out() << g->admitd->err();
    // held: the start page's name has both addresses, and the browser took
    // the IPv6 one, which the portal answered
    EXPECT_NE(r.out.find("start 302 via [fd09::2]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("next http://start.test/"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("online 0 You are online."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("outside via [fd09::2]"), std::string::npos) << r.out;

    node::OnlineRow row = node::online(guest.ip);
    ASSERT_TRUE(row.found);
    EXPECT_EQ(row.type, "Web");
    EXPECT_EQ(row.mac, guest.mac);
    EXPECT_EQ(row.web_auth_id, g_onekey);
    EXPECT_TRUE(admitted(guest.ip));
    EXPECT_TRUE(admitted6(guest.mac));

    // a kick withdraws both families: the IPv6-only page itself now leads
    // to the login page, over IPv6 (its name has no IPv4 address)
    std::string out;
    ASSERT_EQ(harness::sh(harness::bin("admitctl") + " kick ip " + guest.ip + " 2>&1", &out,
                          g->root.path()),
              0)
        << out;
    ASSERT_FALSE(node::online(guest.ip).found);
    EXPECT_FALSE(admitted6(guest.mac));
    trip.start = kOutside6;
    r = browse("ipv6-kicked", g_onekey, "onekey", "", trip);
    ASSERT_EQ(r.status, 0) << r.out << nft_table() << g_web->out() << g->admitd->err();
    EXPECT_NE(r.out.find("start 302 via [fd09::2]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("next http://v6only.test/"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("outside via [fd09::2]"), std::string::npos) << r.out;
    EXPECT_TRUE(node::online(guest.ip).found);
    EXPECT_TRUE(admitted6(guest.mac));

    // the outside web server saw the guest over IPv6 only
    std::string log = g_net->web_log(80);
    EXPECT_NE(log_of(log, "fd00::11").find("\"GET / HTTP/1.1\" 200"), std::string::npos) << log;
    EXPECT_EQ(log_of(log, "::ffff:" + guest.ip), "") << log;
    for (const char *f : {"ipv6-login.png", "ipv6-online.png", "ipv6-outside.png",
                          "ipv6-kicked-login.png", "ipv6-kicked-outside.png"})
        EXPECT_TRUE(shot_exists(f)) << f;
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    struct stat st;
    if (stat("/usr/bin/chromium", &st) != 0) {
        fprintf(stderr, "chromium is not installed: run scripts/bootstrap.sh\n");
        return 1;
    }
    if (stat(JOURNEY_DIR "/node_modules/puppeteer-core/package.json", &st) != 0) {
        fprintf(stderr,
                "puppeteer-core is not installed: run npm ci in %s (scripts/test.sh "
                "does)\n",
                JOURNEY_DIR);
        return 1;
    }
    rig::enter_router_namespaces();
    // names are looked up in the test's /etc/hosts only: the browser's own
    // services ask for theirs, and no name server is to be asked
    if (!local_resolver())
        return 1;
    node::Node n("journey-node", false);
    g = &n;
    // real enforcement on br0, where the SSID "Guest" is; the portal
    // address is the alias admitd puts on br0
    rig::use_nft_backend(n.root.path(), "192.168.0.254");
    cfm("set portal.agingTime 0");
    // held guests' IPv6 web requests go to br0's IPv6 address
    cfm("set portal.ipv6 fd00::1");
    rig::Net net(n.root.path());
    g_net = &net;
    rig::Dns dns(net, n.root.path());
    dns.answer(kAnswers6);
    rig::Guest &dual = net.add_guest(11);
    g_onekey = node::add_policy(WEB_AUTH_TYPE_NO_PASSWORD, 24, "Guest Wi-Fi");
    g_members = node::add_policy(WEB_AUTH_TYPE_PASSWORD, 24, "Members");
    bind_ssid("Guest", g_onekey);
    guest_on_ssid("Guest");
    guest_on_ssid("Guest", dual.mac, dual.ip);
    g_alice = node::add_account({"alice", "wonderland"});
    n.start_admitd();
    harness::Process web({harness::bin("portalweb")}, n.root.path());
    if (!web.wait_output("portalweb: ready", 10000)) {
        fprintf(stderr, "portalweb did not start: %s\n", web.err().c_str());
        return 1;
    }
    g_web = &web;
    return RUN_ALL_TESTS();
}
