// The portal service end to end: admitd as a process with a real broker, the
// simulated module, the form-handler stand-in, and a private network
// namespace holding "br0" and a client. A web-server stand-in publishes the
// logins on "portal.request.auth", as the router's web server does.
#include "email.h"
#include "mesh/sta.h"
#include "node.h"
#include "portal_auth.h"
#include "portal_rig.h"
#include "smsuser.h"
#include "sys.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace
{

node::Node *g;
int g_web, g_onekey, g_sms, g_email;
const std::string kPortalIp = "192.168.50.1";

void cfm(const std::string &args)
{
    harness::sh(harness::bin("cfm") + " " + args, nullptr, g->root.path());
}

// The login as the web server publishes it; the form handler's callback.
std::string portal_login(const std::string &record)
{
    // Taken before publishing, so the new callback is the one at index "before". This works for
    // one login at a time.
    size_t before = g->callbacks().size();
    g->pub("portal.request.auth", record);
    if (!harness::wait_until([&] { return g->callbacks().size() > before; }, 10000))
        return "(no callback)";
    std::string cb = g->callbacks()[before];
    // The marker is 6 characters long, so a callback ending in "&data=0~k~7" gives "0~k~7". A
    // callback without the marker is returned whole, which makes it visible in a failed
    // comparison.
    size_t p = cb.find("&data=");
    return p == std::string::npos ? cb : cb.substr(p + 6);
}

// Stores the code that an "sms" login must present. The start time is the current uptime, as for a
// code sent this moment, and the columns not set here stay zero.
void add_sms_code(const char *phone, const char *code)
{
    db_table_t *sms = get_smsuser_table();
    db_val_t v[SMSUSER_COL_NUM] = {};
    v[SMSUSER_COL_PHONE].s = const_cast<char *>(phone);
    v[SMSUSER_COL_CODE].s = const_cast<char *>(code);
    v[SMSUSER_COL_START_TIME].i = get_sys_uptime();
    sms->add(sms, v);
}

// Stores the code for an "email" login, with a share count of 1.
void add_email_code(const char *account, const char *code)
{
    db_table_t *mail = get_email_table();
    db_val_t v[EMAIL_COL_NUM] = {};
    v[EMAIL_COL_ACCOUNT].s = const_cast<char *>(account);
    v[EMAIL_COL_CODE].s = const_cast<char *>(code);
    v[EMAIL_COL_SHARE_COUNT].i = 1;
    mail->add(mail, v);
}

// Numbers come back as they are and true as 1. Everything else gives 0, including a missing key or
// an unreadable state file, so an expected 0 does not prove that the key is there.
int module_int(const char *key)
{
    rig::Json st = rig::module_state(g->root);
    const cJSON *v = cJSON_GetObjectItem(st.get(), key);
    return cJSON_IsNumber(v) ? v->valueint : cJSON_IsTrue(v) ? 1 : 0;
}

std::string alias_addr()
{
    std::string out;
    harness::sh("ip -4 -o addr show label br0:pt", &out);
    size_t p = out.find("inet ");
    return p == std::string::npos ? "" : out.substr(p + 5, out.find('/', p) - p - 5);
}

TEST(PortalLogin, EachPolicyTypeGoesToTheCoreWithItsWordAndIsAdmitted)
{
    add_sms_code("13800000001", "4711");
    add_email_code("guest@example.org", "123456");
    std::string web = std::to_string(g_web), onekey = std::to_string(g_onekey),
                sms = std::to_string(g_sms), email = std::to_string(g_email);
    struct {
        std::string record, word, result, ip;
        long admitted;
    } cases[] = {
        {"alice~pw-alice~aa:bb:cc:00:00:01~10.7.0.1~w~" + web, "Web", "0~w~" + web, "10.7.0.1",
         2 * 3600},
        {"x~y~aa:bb:cc:00:00:02~10.7.0.2~k~" + onekey, "onekey", "0~k~" + onekey, "10.7.0.2",
         24 * 3600},
        {"13800000001~4711~aa:bb:cc:00:00:03~10.7.0.3~s~" + sms, "sms", "0~s~" + sms, "10.7.0.3",
         3600},
        {"guest@example.org~123456~aa:bb:cc:00:00:04~10.7.0.4~m~" + email, "email", "0~m~" + email,
         "10.7.0.4", 3600},
        // no such policy: an account login, refused for want of a policy
        {"alice~pw-alice~aa:bb:cc:00:00:05~10.7.0.5~w~9999", "Web", "3~w~9999", "10.7.0.5", -1},
        // junk after the auth id: no policy is named
        {"x~y~aa:bb:cc:00:00:06~10.7.0.6~k~" + onekey + "junk", "Web", "3~k~0", "10.7.0.6", -1},
    };
    for (auto &c : cases) {
        EXPECT_EQ(portal_login(c.record), c.result) << c.record;
        EXPECT_TRUE(g->wait_seen("auth.request.auth " + c.word + "~" + c.record)) << c.record;
        EXPECT_EQ(g->admitted(c.ip), c.admitted) << c.record;
        EXPECT_EQ(node::online(c.ip).found, c.admitted != -1) << c.record;
    }
    EXPECT_EQ(node::online("10.7.0.1").web_auth_id, g_web);
}

TEST(PortalLogin, ALoginThroughAnotherPolicyThanTheClientsOwnIsRefused)
{
    // the client is associated with the SMS policy's SSID
    db_table_t *sta = get_mesh_sta_table();
    std::string ssid = "Guest" + std::to_string(g_sms);
    db_val_t v[MESH_STA_COL_NUM] = {};
    v[MESH_STA_COL_MAC].s = const_cast<char *>("aa:bb:cc:00:00:07");
    v[MESH_STA_COL_IP].s = const_cast<char *>("10.7.0.7");
    v[MESH_STA_COL_FREQ_BAND].i = 1;
    v[MESH_STA_COL_SSID].s = const_cast<char *>(ssid.c_str());
    ASSERT_TRUE(sta->add(sta, v));
    std::string onekey = std::to_string(g_onekey), sms = std::to_string(g_sms);
    EXPECT_EQ(portal_login("x~y~aa:bb:cc:00:00:07~10.7.0.7~k~" + onekey), "3~k~" + onekey)
        << "a one-key login skips the SMS policy's code";
    EXPECT_EQ(g->admitted("10.7.0.7"), -1);
    EXPECT_FALSE(node::online("10.7.0.7").found);
    add_sms_code("13800000007", "4712");
    EXPECT_EQ(portal_login("13800000007~4712~aa:bb:cc:00:00:07~10.7.0.7~s~" + sms), "0~s~" + sms);
}

TEST(PortalLogin, AnUnreadableRecordIsForwardedAsWebAndLoggedWithoutItsPassword)
{
    // an empty field before the auth id ends the reading: policy 0, "Web"
    std::string record = "bob~hunter2~aa:bb:cc:00:00:09~10.7.0.9~~" + std::to_string(g_onekey);
    // A missing callback also fails here, since "(no callback)" starts with '('.
    EXPECT_EQ(portal_login(record)[0], '3');
    EXPECT_TRUE(g->wait_seen("auth.request.auth Web~" + record));
    // The log line shows the password field emptied. Waiting for it first matters: only once it is
    // written does the search for "hunter2" below prove anything.
    EXPECT_TRUE(g->admitd->wait_output("data bob~~aa:bb:cc:00:00:09~10.7.0.9~~"));
    EXPECT_EQ(g->admitd->err().find("hunter2"), std::string::npos);
}

TEST(PortalTempPass, TheModuleLetsTheIpPassForAWhile)
{
    // a station the mesh management knows: the pass is bound to its device
    db_table_t *sta = get_mesh_sta_table();
    db_val_t s[MESH_STA_COL_NUM] = {};
    s[MESH_STA_COL_MAC].s = const_cast<char *>("02:00:00:07:00:31");
    s[MESH_STA_COL_IP].s = const_cast<char *>("10.7.0.31");
    ASSERT_TRUE(sta->add(sta, s));
    struct Case {
        const char *ip, *mac; // "": the IP alone
    };
    for (const Case &c : {Case{"10.7.0.30", ""}, Case{"10.7.0.31", "02:00:00:07:00:31"}}) {
        g->pub("portal.temp.pass.ip", c.ip);
        ASSERT_TRUE(g->barrier());
        rig::Json st = rig::module_state(g->root);
        const cJSON *pass = nullptr, *t;
        cJSON_ArrayForEach(t, cJSON_GetObjectItem(st.get(), "TempUsers"))
        {
            if (strcmp(cJSON_GetObjectItem(t, "Ip")->valuestring, c.ip) == 0)
                pass = t;
        }
        ASSERT_NE(pass, nullptr) << c.ip;
        const cJSON *mac = cJSON_GetObjectItem(pass, "Mac");
        EXPECT_STREQ(cJSON_IsString(mac) ? mac->valuestring : "(none)", c.mac) << c.ip;
        EXPECT_EQ(g->admitted(c.ip), -1) << "a pass is no admission";
    }
    sta->del_by(sta, MESH_STA_COL_IP, db_str("10.7.0.31"));
}

TEST(PortalOffline, AKernelOfflineEventFreesTheIpForTheNextLogin)
{
    // The first test logged this address in.
    ASSERT_TRUE(node::online("10.7.0.2").found);
    // the listener reopens its socket on the module loaded at start; until
    // then the event reaches nobody
    ASSERT_TRUE(harness::wait_until(
        [] {
            return harness::sh(harness::bin("portalmod") + " offline 10.7.0.2", nullptr,
                               g->root.path()) == 0;
        },
        20000));
    EXPECT_TRUE(g->wait_seen("auth.user.offline portal~XXX~XXX~10.7.0.2"));
    EXPECT_TRUE(harness::wait_until([] { return !node::online("10.7.0.2").found; }));
    EXPECT_EQ(g->admitted("10.7.0.2"), -1);
    std::string onekey = std::to_string(g_onekey);
    // The same address can log in again and gets the full 24 hours, so nothing of the old session
    // is left in the way.
    EXPECT_EQ(portal_login("x~y~aa:bb:cc:00:00:02~10.7.0.2~k~" + onekey), "0~k~" + onekey);
    EXPECT_EQ(g->admitted("10.7.0.2"), 24 * 3600);
}

TEST(PortalAddress, TheClientResolvesBothNamesToThePortalAndHearsItsArp)
{
    EXPECT_EQ(alias_addr(), kPortalIp);
    std::string hostsdir = g->root.file("/var/run/dns-redirect");
    rig::Dnsmasq dns(hostsdir);
    // Names are asked for only after dnsmasq reports its start, and the first lookup is repeated
    // until the folder's entries are served.
    ASSERT_TRUE(dns.proc.wait_output("started")) << dns.proc.err();
    EXPECT_TRUE(harness::wait_until([] { return rig::dig("portal.lan") == kPortalIp; }));
    EXPECT_EQ(rig::dig("guest.example.lan"), kPortalIp) << "the second name is a setting";

    rig::ArpCapture cap("veth-cl");
    rig::Arp arp;
    bool got = false;
    // Other ARP traffic may come first, so up to ten packets are looked at, each with its own 3
    // seconds.
    for (int i = 0; i < 10 && !got; i++)
        got = cap.next(arp, 3000) && arp.spa == kPortalIp;
    ASSERT_TRUE(got);
    EXPECT_EQ(arp.eth_dst, "ff:ff:ff:ff:ff:ff");
    // Sender and target address being equal is what makes the ARP gratuitous. The sender's MAC
    // must be that of br0, so that the client sends its portal traffic to the bridge.
    EXPECT_EQ(arp.tpa, kPortalIp);
    EXPECT_EQ(arp.sha, rig::mac_of("br0"));

    // a mesh node that is not the root announces nothing
    cfm("set mesh.role 1");
    // Drains announcements sent before the setting took effect. The first 300 ms of silence end
    // the loop, and only then does the longer check for silence begin.
    while (cap.next(arp, 300)) {
    }
    EXPECT_FALSE(cap.next(arp, 3500)) << "announced " << arp.spa;
    cfm("set mesh.role 0");
    EXPECT_TRUE(cap.next(arp, 5000));
}

TEST(PortalRuleChange, KeepsTheModuleAndItsUsersButThoseOfGonePolicies)
{
    ASSERT_TRUE(node::online("10.7.0.1").found);
    ASSERT_TRUE(node::online("10.7.0.3").found);
    int generation = module_int("Generation");
    add_sms_code("13800000002", "1111");
    // reported by another service: it came through no policy (web_auth_id 0)
    node::add_online("relay", "10.7.0.41", 0);
    get_portal_auth_table()->del(get_portal_auth_table(), g_sms);
    g->pub("portal.rule.change", "");
    ASSERT_TRUE(g->barrier());
    EXPECT_EQ(module_int("Generation"), generation) << "not reloaded";
    EXPECT_TRUE(node::online("10.7.0.1").found);
    EXPECT_EQ(g->admitted("10.7.0.1"), 2 * 3600);
    EXPECT_FALSE(node::online("10.7.0.3").found) << "its policy is gone";
    EXPECT_TRUE(node::online("10.7.0.41").found) << "it has no policy to lose";
    EXPECT_EQ(g->admitted("10.7.0.3"), -1);
    EXPECT_TRUE(g->wait_seen("api.connect_limit op=11,string_info=10.7.0.3"));
    EXPECT_TRUE(g->wait_seen("mesh.sync.table /var/mem.db~auth-online"));
    EXPECT_EQ(get_smsuser_table()->count(get_smsuser_table()), 0);
    EXPECT_EQ(
        rig::module_ifaces(g->root),
        std::vector<std::string>{"Guest" + std::to_string(g_web) + " " + kPortalIp +
                                 " authManage/webpage_showpic.html?ID=" + std::to_string(g_web)});

}

TEST(PortalRestart, DisabledTheModuleIsGoneAndEnabledItIsBackWithItsTimers)
{
    ASSERT_TRUE(node::online("10.7.0.1").found);
    add_email_code("other@example.org", "654321");
    cfm("set portal.en 0");
    g->pub("portal.restart", "");
    ASSERT_TRUE(g->barrier());
    EXPECT_EQ(module_int("Present"), 0);
    EXPECT_EQ(alias_addr(), "");
    EXPECT_EQ(get_email_table()->count(get_email_table()), 0);
    EXPECT_EQ(get_auth_ol_table()->count(get_auth_ol_table()), 0);
    EXPECT_EQ(harness::sh(harness::bin("portalmod") + " offline 10.7.0.1", nullptr, g->root.path()),
              2)
        << "absent";

    // enabled, but no module file loads: the portal is not up, so the next
    // rule change tries again
    std::string ko = g->root.file("/lib/modules/portal.ko");
    ASSERT_EQ(rename(ko.c_str(), (ko + ".away").c_str()), 0);
    cfm("set portal.en 1");
    g->pub("portal.restart", "");
    ASSERT_TRUE(g->barrier());
    EXPECT_EQ(module_int("Present"), 0);
    ASSERT_EQ(rename((ko + ".away").c_str(), ko.c_str()), 0);

    // the next rule change is a full restart, and the fresh module gets the
    // timers without anyone touching them
    int generation = module_int("Generation");
    cfm("set portal.etime 7200");
    cfm("set portal.agingTime 600");
    g->pub("portal.rule.change", "");
    ASSERT_TRUE(g->barrier());
    EXPECT_EQ(module_int("Present"), 1);
    EXPECT_EQ(module_int("Enabled"), 1);
    EXPECT_EQ(module_int("Generation"), generation + 1);
    EXPECT_EQ(module_int("ExpireTime"), 7200);
    EXPECT_EQ(module_int("AgingTime"), 600);
    EXPECT_EQ(alias_addr(), kPortalIp);
    cfm("set portal.agingTime 900");
    g->pub("portal.update.aging.time", "");
    ASSERT_TRUE(g->barrier());
    EXPECT_EQ(module_int("AgingTime"), 900);

    // the login works again
    std::string onekey = std::to_string(g_onekey);
    EXPECT_EQ(portal_login("x~y~aa:bb:cc:00:00:02~10.7.0.2~k~" + onekey), "0~k~" + onekey);

    // after a restart with the portal on, the listener is on the reloaded
    // module at once: an offline event right after it is not lost
    g->pub("portal.restart", "");
    ASSERT_TRUE(g->barrier());
    EXPECT_EQ(portal_login("x~y~aa:bb:cc:00:00:02~10.7.0.2~k~" + onekey), "0~k~" + onekey);
    EXPECT_EQ(harness::sh(harness::bin("portalmod") + " offline 10.7.0.2", nullptr, g->root.path()),
              0);
    EXPECT_TRUE(harness::wait_until([] { return !node::online("10.7.0.2").found; }));
    EXPECT_EQ(portal_login("x~y~aa:bb:cc:00:00:02~10.7.0.2~k~" + onekey), "0~k~" + onekey);
}

// Runs last: it removes every policy. The portal stays on ("portal.auth.init"
// 1), and the users of the removed policies go.
TEST(PortalNoPolicy, WithEveryPolicyGoneTheirUsersGoToo)
{
    ASSERT_TRUE(node::online("10.7.0.2").found);
    get_portal_auth_table()->clear(get_portal_auth_table());
    g->pub("portal.rule.change", "");
    ASSERT_TRUE(g->barrier());
    EXPECT_EQ(module_int("Enabled"), 1);
    EXPECT_FALSE(node::online("10.7.0.2").found);
    EXPECT_EQ(g->admitted("10.7.0.2"), -1);
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Comes before everything else: the bridge is made in the caller's namespace, and the
    // processes started later inherit that namespace.
    harness::enter_private_netns();
    rig::make_bridge();
    node::Node n("node-portal", true);
    g = &n;
    harness::sh(harness::bin("cfm") + " set lan.portal_ip " + kPortalIp, nullptr, n.root.path());
    harness::sh(harness::bin("cfm") + " set portal.hostname2 guest.example.lan", nullptr,
                n.root.path());
    // The second argument is the admission time in hours, which the expected seconds in the tests
    // are based on.
    g_web = node::add_policy(WEB_AUTH_TYPE_PASSWORD, 2);
    g_onekey = node::add_policy(WEB_AUTH_TYPE_NO_PASSWORD, 24);
    g_sms = node::add_policy(WEB_AUTH_TYPE_SMS, 1);
    g_email = node::add_policy(WEB_AUTH_TYPE_EMAIL, 1);
    node::add_account({"alice", "pw-alice"});
    // the policies hold two SSIDs
    db_table_t *inf = get_portal_interface_table();
    // The other two policies get no SSID. The rule change test depends on exactly these two rows.
    for (int id : {g_web, g_sms}) {
        db_val_t b[PORTAL_INF_COL_NUM] = {};
        std::string ssid = "Guest" + std::to_string(id);
        b[PORTAL_INF_COL_INF].s = const_cast<char *>(ssid.c_str());
        b[PORTAL_INF_COL_WIRELESS].i = 1;
        b[PORTAL_INF_COL_AUTHID].i = id;
        inf->add(inf, b);
    }
    // Settings, policies, the account and the SSIDs are all in place by now, so admitd finds them
    // when it starts.
    n.start_admitd();
    return RUN_ALL_TESTS();
}
