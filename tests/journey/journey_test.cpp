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

// The mesh management's record of the guest: on a radio, on that SSID.
void guest_on_ssid(const char *ssid)
{
    db_table_t *tb = get_mesh_sta_table();
    db_val_t v[MESH_STA_COL_NUM] = {};
    v[MESH_STA_COL_MAC].s = const_cast<char *>(kGuestMac);
    v[MESH_STA_COL_IP].s = const_cast<char *>(kGuestIp);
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

Browse browse(const std::string &name, int policy, const std::string &login,
              const std::string &more = "")
{
    // the outside server's page as a browser shows it: its text, trimmed
    std::string page = rig::kPage80;
    while (!page.empty() && page.back() == '\n')
        page.pop_back();
    std::string cmd = "timeout 150 node " + shq(std::string(JOURNEY_DIR) + "/guest.mjs") +
                      " --start " + kStart + " --policy " + std::to_string(policy) + " --login " +
                      login + " --outside " + kStart + " --expect " + shq(page) + " --shots " +
                      shq(JOURNEY_SHOTS) + " --name " + name + " " + more + " 2>&1";
    Browse r;
    r.status = g_net->guest(0).sh(cmd, &r.out);
    return r;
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

    for (const char *f : {"onekey-login.png", "onekey-online.png", "account-login.png",
                          "account-refused.png", "account-online.png"})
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
    rig::Net net(n.root.path());
    g_net = &net;
    g_onekey = node::add_policy(WEB_AUTH_TYPE_NO_PASSWORD, 24, "Guest Wi-Fi");
    g_members = node::add_policy(WEB_AUTH_TYPE_PASSWORD, 24, "Members");
    bind_ssid("Guest", g_onekey);
    guest_on_ssid("Guest");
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
