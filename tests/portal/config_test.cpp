// The portal's configuration in the module, as tables of cases: redirect
// items built from policies, bindings and VLANs; policies dropped when their
// SSIDs leave the mesh; the URL white list from the board pictures; the
// module file chosen at a restart. admitd runs as a process in a private
// network namespace with "br0"; the tables are arranged as the web interface
// and the mesh management would.
#include "mesh/map.h"
#include "node.h"
#include "portal_auth.h"
#include "portal_rig.h"
#include "vlan.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

namespace
{

// Points at the node that main() keeps on its stack, set before the tests run. They share this one
// node, its admitd process and its tables, and nothing is reset between tests: each test clears
// the tables it relies on, then publishes a topic and compares the module, the tables or the white
// list with what it wants.
node::Node *g;
const std::string kUrl = "authManage/webpage_showpic.html?ID=";

// Runs the cfm tool on the node's own root. The exit status is dropped, so a setting that failed
// shows up only in a later expectation.
void cfm(const std::string &args)
{
    harness::sh(harness::bin("cfm") + " " + args, nullptr, g->root.path());
}

int policy()
{
    return node::add_policy(WEB_AUTH_TYPE_PASSWORD);
}

// The row from get() is the caller's to free. An id that is not in the table gives null, which
// free() accepts.
bool policy_exists(int id)
{
    db_row_t *r = get_portal_auth_table()->get(get_portal_auth_table(), id);
    free(r);
    return r != nullptr;
}

// The array starts zeroed, so columns not named here go in as 0 or null. ASSERT_NE needs a
// function returning void, and on failure it leaves only this helper: the calling test runs on,
// already marked as failed.
void bind_policy(const std::string &inf, int wireless, int auth_id)
{
    db_table_t *tb = get_portal_interface_table();
    db_val_t v[PORTAL_INF_COL_NUM] = {};
    v[PORTAL_INF_COL_INF].s = const_cast<char *>(inf.c_str());
    v[PORTAL_INF_COL_WIRELESS].i = wireless;
    v[PORTAL_INF_COL_AUTHID].i = auth_id;
    ASSERT_NE(tb->add(tb, v), 0) << inf;
}

// "ssids" holds names that each end in the byte 0x01, the last one too, as in
// "Guest\x01Staff\x01".
void add_vlan(int vid, const std::string &name, const std::string &ssids)
{
    db_table_t *tb = get_vlan_table();
    db_val_t v[VLAN_COL_NUM] = {};
    v[VLAN_COL_VID].i = vid;
    v[VLAN_COL_NAME].s = const_cast<char *>(name.c_str());
    v[VLAN_COL_WIRELESSNAMES].s = const_cast<char *>(ssids.c_str());
    tb->add(tb, v);
}

// One row stands for one mesh node. "ssids" has the same form as in add_vlan(), a 0x01 byte after
// each name.
void add_node(const std::string &sn, const std::string &ssids)
{
    db_table_t *tb = get_mesh_map_table();
    db_val_t v[MAP_COL_NUM] = {};
    v[MAP_COL_SN].s = const_cast<char *>(sn.c_str());
    v[MAP_COL_ENABLED_SSIDS].s = const_cast<char *>(ssids.c_str());
    tb->add(tb, v);
}

// Empties the portal's tables; one policy without bindings stays, so that
// the portal is on whatever "portal.auth.init" says. Its id.
int fresh_tables()
{
    // Only tables are cleared. Settings made through cfm() outlast this call, so a test that
    // changes one has to put it back.
    for (db_table_t *tb : {get_portal_auth_table(), get_portal_interface_table(), get_vlan_table(),
                           get_mesh_map_table()})
        tb->clear(tb);
    return policy();
}

// The tests look at the results as soon as this returns, so it must not return before admitd has
// dealt with the message. Without the barrier they could read the state from before it.
void publish(const std::string &topic)
{
    g->pub(topic, "");
    ASSERT_TRUE(g->barrier());
}

// "wireless" is 1 when "inf" is an SSID and 0 when it is the name of a VLAN. The policy is not
// part of it; the test supplies that id.
struct Binding {
    std::string inf;
    int wireless;
};

TEST(RedirectItems, FollowThePoliciesBindingsAndVlans)
{
    std::vector<Binding> eleven;
    std::vector<std::string> eleven_items;
    for (int i = 1; i <= 11; i++) {
        std::string ssid = "S" + std::to_string(100 + i);
        eleven.push_back({ssid, 1});
        eleven_items.push_back(ssid);
    }
    struct {
        const char *what;
        std::string portal_ip; // "lan.portal_ip"; "" unsets it
        std::vector<Binding> bindings;
        std::vector<std::string> items; // of the policy, in order
        std::string ip;                 // in every item
    } cases[] = {
        {"a VLAN, its SSIDs that have no binding of their own, then the bound SSID",
         "10.20.0.1",
         {{"LAN2", 0}, {"Staff", 1}},
         {"vlan20", "Guest", "Staff"},
         "10.20.0.1"},
        {"a VLAN that does not exist is left out",
         "10.20.0.1",
         {{"LAN9", 0}, {"Lobby", 1}},
         {"Lobby"},
         "10.20.0.1"},
        {"more than ten items are all held, in several documents", "10.20.0.1", eleven,
         eleven_items, "10.20.0.1"},
        {"no portal address: the redirect server's default",
         "",
         {{"Lobby", 1}},
         {"Lobby"},
         "192.168.244.244"},
        {"an address that is none: the default too",
         "portal",
         {{"Lobby", 1}},
         {"Lobby"},
         "192.168.244.244"},
        {"an over-long address is not cut into another (192.168.100.200): the default",
         "192.168.100.2001",
         {{"Lobby", 1}},
         {"Lobby"},
         "192.168.244.244"},
    };
    for (auto &c : cases) {
        fresh_tables();
        add_vlan(20, "LAN2", "Guest\x01Staff\x01");
        int id = policy();
        for (auto &b : c.bindings)
            bind_policy(b.inf, b.wireless, id);
        cfm(c.portal_ip.empty() ? "unset lan.portal_ip" : "set lan.portal_ip " + c.portal_ip);
        publish("portal.reset.redirect");
        std::vector<std::string> want;
        for (auto &i : c.items)
            want.push_back(i + " " + c.ip + " " + kUrl + std::to_string(id));
        EXPECT_EQ(rig::module_ifaces(g->root), want) << c.what;
    }
    std::string err = g->admitd->err();
    EXPECT_NE(err.find("find no vlan LAN9"), std::string::npos);
    // the policy without bindings
    EXPECT_NE(err.find("invalid interface num : 0"), std::string::npos);
    cfm("set lan.portal_ip 10.20.0.1");
}

// An online user that logged in through policy auth_id.
void add_policy_user(const char *ip, int auth_id)
{
    db_table_t *ol = get_auth_ol_table();
    db_val_t v[OL_COL_NUM] = {};
    v[AUTH_OL_COL_TYPE].s = const_cast<char *>("Web");
    v[AUTH_OL_COL_IP].s = const_cast<char *>(ip);
    v[AUTH_OL_COL_WEB_AUTH_ID].i = auth_id;
    ASSERT_TRUE(ol->add(ol, v));
}

TEST(RedirectItems, NoBindingsClearTheModuleAndOnlyTheUsersOfRemovedPoliciesGo)
{
    int keeper = fresh_tables();
    int id = policy();
    int removed = policy();
    bind_policy("Lobby", 1, id);
    publish("portal.reset.redirect");
    ASSERT_EQ(rig::module_ifaces(g->root).size(), 1u);
    node::add_online("Web", "10.8.0.1", 0, "br0"); // through no policy: another service's
    add_policy_user("10.8.0.2", keeper);
    add_policy_user("10.8.0.3", removed);
    get_portal_auth_table()->del(get_portal_auth_table(), removed);
    get_portal_interface_table()->clear(get_portal_interface_table());
    publish("portal.reset.redirect");
    EXPECT_TRUE(rig::module_ifaces(g->root).empty());
    EXPECT_TRUE(node::online("10.8.0.1").found);
    EXPECT_TRUE(node::online("10.8.0.2").found);
    EXPECT_FALSE(node::online("10.8.0.3").found) << "the sweep runs without bindings too";
}

// Each binding gets its own policy, so the loss of one SSID cannot hide behind another. kept[i]
// belongs to bindings[i].
TEST(SsidChange, DropsThePoliciesOfSsidsThatLeftTheMesh)
{
    // one full "map-ssids" value: 511 bytes, the last name at its very end
    std::string full;
    // A filler name takes 15 bytes: 7 for "Filler-", 7 digits and the end byte. The loop stops
    // after 33 names at 495 bytes, 11 x's in front bring it to 506, and "Last" with its end byte
    // makes 511.
    for (int i = 0; full.size() + 16 <= 511 - 5; i++)
        full += "Filler-" + std::to_string(1000000 + i) + "\x01";
    while (full.size() < 511 - 5)
        full.insert(0, "x");
    full += "Last\x01";
    ASSERT_EQ(full.size(), 511u);

    struct {
        const char *what;
        std::vector<std::string> nodes; // "map-ssids" of each node
        int auth_init;
        std::vector<Binding> bindings; // each to a policy of its own
        std::vector<bool> kept;
    } cases[] = {
        {"an SSID of any node keeps its policy, one of none loses it",
         {"Guest\x01", "Office\x01"},
         0,
         {{"Guest", 1}, {"Office", 1}, {"Lobby", 1}},
         {true, true, false}},
        {"names match whole and by case", {"Guest2\x01guest\x01"}, 0, {{"Guest", 1}}, {false}},
        {"with policies kept by the configuration nothing is deleted",
         {"Guest\x01"},
         1,
         {{"Lobby", 1}},
         {true}},
        {"wired bindings are not SSIDs", {"Guest\x01"}, 0, {{"NoSuchSsid", 0}}, {true}},
        {"a percent sign is only text",
         {"50%off\x01"},
         0,
         {{"50%off", 1}, {"%s%n", 1}},
         {true, false}},
        {"a full value of a node is read to its end", {full}, 0, {{"Last", 1}}, {true}},
        {"no node known: nothing is deleted", {}, 0, {{"Guest", 1}}, {true}},
    };
    for (auto &c : cases) {
        fresh_tables();
        for (size_t n = 0; n < c.nodes.size(); n++)
            add_node("sn" + std::to_string(n), c.nodes[n]);
        std::vector<int> ids;
        for (auto &b : c.bindings) {
            ids.push_back(policy());
            bind_policy(b.inf, b.wireless, ids.back());
        }
        // Set in every case, because the value 1 of one case would otherwise carry over into the
        // next.
        cfm("set portal.auth.init " + std::to_string(c.auth_init));
        publish("portal.ssid.change");
        for (size_t i = 0; i < ids.size(); i++)
            EXPECT_EQ(policy_exists(ids[i]), c.kept[i]) << c.what << ": " << c.bindings[i].inf;
    }
    // Makes the part below independent of which case comes last in the table.
    cfm("set portal.auth.init 0");
    // the change is applied: the module holds the remaining SSIDs only
    fresh_tables();
    add_node("sn0", "Guest\x01");
    int guest = policy(), lobby = policy();
    bind_policy("Guest", 1, guest);
    bind_policy("Lobby", 1, lobby);
    publish("portal.reset.redirect");
    // Shows that Lobby was in the module first, so its absence below is the work of the change and
    // not of a failed setup.
    ASSERT_EQ(rig::module_ifaces(g->root).size(), 2u);
    // No reset is published after this. The module must lose Lobby through the SSID change alone.
    publish("portal.ssid.change");
    EXPECT_EQ(rig::module_ifaces(g->root),
              std::vector<std::string>{"Guest 10.20.0.1 " + kUrl + std::to_string(guest)});
}

std::vector<std::string> url_list()
{
    return g->white("Url");
}

TEST(UrlWhiteList, HoldsTheLinksOfPicturesThatExist)
{
    db_table_t *boards = get_portal_board_table();
    boards->clear(boards);
    // Link 2 is left null. With the pictures written below, slot 1 has link and picture, slot 2
    // only a picture and slot 3 only a link, so slot 1 alone qualifies.
    db_val_t v[PORTAL_BOARD_COL_NUM] = {};
    v[PORTAL_COL_BORD_NAME].s = const_cast<char *>("page");
    v[PORTAL_COL_PIC_LINK1].s = const_cast<char *>("http://one.example/");
    v[PORTAL_COL_PIC_LINK3].s = const_cast<char *>("http://three.example/");
    int id = boards->add(boards, v);
    // The board's id is followed directly by the slot number: for id 4 the first picture is
    // "webAuthPic41.jpg".
    std::string pic = "/cfg/webpush/webAuthPic" + std::to_string(id);
    g->root.write(pic + "1.jpg", "jpg");
    g->root.write(pic + "2.jpg", "jpg");
    publish("portal.update.white.url");
    EXPECT_EQ(url_list(), std::vector<std::string>{"http://one.example/"});
    // no link qualifies any more: the list is emptied
    unlink(g->root.file(pic + "1.jpg").c_str());
    // The board's row still holds both links. Only the missing file changes the result, so the
    // pictures have to be looked up again at each update.
    publish("portal.update.white.url");
    EXPECT_TRUE(url_list().empty());
}

TEST(ModuleFile, TheTmpCopyIsLoadedOnlyWhenItIsRootsAlone)
{
    fresh_tables();
    // The path on the host, for the shell commands. The module's state reports the path as seen
    // inside the node's root, "/tmp/portal.ko".
    const std::string tmp = g->root.file("/tmp/portal.ko");
    harness::sh("mkdir -p " + g->root.file("/tmp"));
    struct {
        const char *what, *mode, *owner, *loaded;
    } cases[] = {
        {"root's copy", "0644", "root", "/tmp/portal.ko"},
        {"another user's copy", "0644", "nobody", "/lib/modules/portal.ko"},
        {"a copy anyone may change", "0666", "root", "/lib/modules/portal.ko"},
    };
    // install creates an empty file with exactly the given mode and owner, whatever the umask.
    // Giving it to another user needs root.
    for (auto &c : cases) {
        harness::sh("rm -f " + tmp + " && install -m " + std::string(c.mode) + " -o " + c.owner +
                    " /dev/null " + tmp);
        publish("portal.restart");
        rig::Json st = rig::module_state(g->root);
        EXPECT_STREQ(cJSON_GetObjectItem(st.get(), "File")->valuestring, c.loaded) << c.what;
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(st.get(), "Enabled"))) << c.what;
    }
    EXPECT_NE(g->admitd->err().find("/tmp/portal.ko is not loaded"), std::string::npos);
    // no module file at all: the module stays absent, and admitd goes on
    harness::sh("rm -f " + tmp + " " + g->root.file("/lib/modules/portal.ko"));
    // Both places are empty now. Nothing here puts the system file back, so a test added after
    // this one has to write it first.
    publish("portal.restart");
    rig::Json st = rig::module_state(g->root);
    EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(st.get(), "Present")));
    EXPECT_TRUE(g->admitd->running());
}

} // namespace

// The order matters. The namespace comes first, so that the bridge is made inside it and the
// processes started later inherit it. The settings and the first policy are in place before admitd
// starts, because it reads them as it comes up.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::enter_private_netns();
    rig::make_bridge();
    node::Node n("node-config", false);
    g = &n;
    harness::sh(harness::bin("cfm") + " set portal.auth.init 0", nullptr, n.root.path());
    harness::sh(harness::bin("cfm") + " set lan.portal_ip 10.20.0.1", nullptr, n.root.path());
    policy(); // the portal is on from the start
    n.start_admitd();
    return RUN_ALL_TESTS();
}
