// The guest's journey in a real browser: Debian's headless Chromium in the
// guest's network namespace (guest.mjs) opens a web page, is sent to the login
// page by admitd's redirect server, logs in on the web-server stand-in
// (portalweb) with one-key access, and after the operator has kicked it and
// switched the guest network to account logins, logs in with an account (a
// wrong password first); after each login it loads the outside page. The
// test checks what admitd recorded and keeps the screenshots under the build
// folder (journey/).
//
// The guest reaches the redirect server on the router's port 4433 itself: the
// portal module here is the simulation, which diverts no packets.
#include "journey_rig.h"
#include "mesh/sta.h"
#include "node.h"
#include "portal_auth.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#ifndef JOURNEY_SHOTS
#error "JOURNEY_SHOTS must name the folder for the screenshots"
#endif

namespace
{

node::Node *g;
journey::Net *g_net;
harness::Process *g_web;
int g_onekey, g_members, g_alice;
const char *const kStart = "http://192.168.0.1:4433/";

int add_policy(const char *name, int type)
{
    db_table_t *tb = get_portal_auth_table();
    db_val_t v[PORTAL_COL_NUM] = {};
    v[PORTAL_COL_NAME].s = const_cast<char *>(name);
    v[PORTAL_COL_AUTH_TYPE].i = type;
    v[PORTAL_COL_EXPIRE_TIME].i = 24;
    return tb->add(tb, v);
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
    v[MESH_STA_COL_MAC].s = const_cast<char *>(journey::kGuestMac);
    v[MESH_STA_COL_IP].s = const_cast<char *>(journey::kGuestIp);
    v[MESH_STA_COL_FREQ_BAND].i = 1;
    v[MESH_STA_COL_SSID].s = const_cast<char *>(ssid);
    ASSERT_NE(tb->add_or_replace(tb, v), 0);
}

struct Browse {
    int status;
    std::string out;
};

Browse browse(const std::string &name, int policy, const std::string &login,
              const std::string &more = "")
{
    std::string cmd = "timeout 150 node " + journey::shq(std::string(JOURNEY_DIR) + "/guest.mjs") +
                      " --start " + kStart + " --policy " + std::to_string(policy) + " --login " +
                      login + " --outside http://outside.test/ --expect " +
                      journey::shq(journey::kOutsidePage) + " --shots " +
                      journey::shq(JOURNEY_SHOTS) + " --name " + name + " " + more + " 2>&1";
    Browse r;
    r.status = g_net->guest_sh(cmd, &r.out);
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
    ASSERT_EQ(r.status, 0) << r.out << g_web->out() << g->admitd->err();
    EXPECT_NE(r.out.find("online 0 You are online."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("next ") + kStart), std::string::npos) << r.out;
    node::OnlineRow row = node::online(journey::kGuestIp);
    ASSERT_TRUE(row.found);
    EXPECT_EQ(row.type, "Web");
    EXPECT_EQ(row.user_id, 0);
    EXPECT_EQ(row.username, "");
    EXPECT_EQ(row.mac, "02:00:00:00:00:10");
    EXPECT_EQ(row.web_auth_id, g_onekey);
    EXPECT_GE(g->admitted(journey::kGuestIp), 0);

    // the operator kicks the guest and switches the guest network to
    // account logins
    std::string out;
    ASSERT_EQ(harness::sh(harness::bin("admitctl") + " kick ip " + journey::kGuestIp + " 2>&1",
                          &out, g->root.path()),
              0)
        << out;
    ASSERT_FALSE(node::online(journey::kGuestIp).found);
    bind_ssid("Guest", g_members);
    g->pub("portal.rule.change", "");
    ASSERT_TRUE(g->barrier());

    r = browse("account", g_members, "account",
               "--user alice --password wonderland --wrong-password looking-glass");
    ASSERT_EQ(r.status, 0) << r.out << g_web->out() << g->admitd->err();
    EXPECT_NE(r.out.find("refused 3 The user name or the password is wrong."), std::string::npos)
        << r.out;
    row = node::online(journey::kGuestIp);
    ASSERT_TRUE(row.found);
    EXPECT_EQ(row.user_id, g_alice);
    EXPECT_EQ(row.username, "alice");
    EXPECT_EQ(row.web_auth_id, g_members);
    EXPECT_GE(g->admitted(journey::kGuestIp), 0);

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
    journey::enter_router_namespaces();
    journey::Net net;
    g_net = &net;
    node::Node n("journey-node", false);
    g = &n;
    harness::sh(harness::bin("cfm") + " set lan.portal_ip 192.168.244.244", nullptr, n.root.path());
    g_onekey = add_policy("Guest Wi-Fi", WEB_AUTH_TYPE_NO_PASSWORD);
    g_members = add_policy("Members", WEB_AUTH_TYPE_PASSWORD);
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
