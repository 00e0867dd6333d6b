// admitd's kmsg listener in a process of its own (kmsg_driver) with a real
// broker: the module's events reach the bus as "portal.user.kick.ip", an
// absent module is retried, and a reloaded module is found again at once
// when the reset flag is set. The module is driven with portalmod.
#include "harness.h"
#include "module_file.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

namespace
{

using harness::Broker;
using harness::BusSub;
using harness::Process;
using harness::TempRoot;

const char *const kKick = "portal.user.kick.ip";

int portalmod(const TempRoot &root, const std::string &args, std::string *out = nullptr)
{
    return harness::sh(harness::bin("portalmod") + " " + args + " 2>/dev/null", out, root.path());
}

// The event socket the module has registered, "" for none.
std::string listener(const TempRoot &root)
{
    std::string path;
    cJSON *st = cJSON_Parse(harness::module_file(root).c_str());
    const cJSON *l = cJSON_GetObjectItemCaseSensitive(st, "EventListener");
    if (cJSON_IsString(l))
        path = l->valuestring;
    cJSON_Delete(st);
    return path;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

struct Listener {
    TempRoot root{false};
    Broker broker{root};
    BusSub sub{broker, kKick, "%t %l %x"};
    Process driver{
        {harness::bin("kmsg_driver")}, root.path(), {{"PROD_DBG_LEVEL", "portal=4,json=3"}}};

    bool registered(int timeout_ms = 5000)
    {
        return harness::wait_until([&] { return !listener(root).empty(); }, timeout_ms);
    }
};

TEST(Listener, OfflineEventIsPublishedAsKickIp)
{
    Listener l;
    ASSERT_TRUE(l.registered()) << l.driver.err();
    ASSERT_EQ(0, portalmod(l.root, "offline 10.0.0.7"));
    ASSERT_TRUE(l.sub.wait_for("portal.user.kick.ip 9 31302e302e302e3700\n")) << l.sub.lines();

    // events without an IP and datagrams the module's buffer or parser cannot
    // take publish nothing, and the listener goes on
    EXPECT_EQ(0, portalmod(l.root, "event --no-ip"));
    EXPECT_EQ(0, portalmod(l.root, "event --empty-ip"));
    EXPECT_EQ(0, portalmod(l.root, "event --raw 'not json'"));
    EXPECT_EQ(0, portalmod(l.root, "event --raw '{\"Ip\":\"10.0.0.5\",\"Pad\":\"" +
                                       std::string(4000, 'x') + "\"}'"));
    // an IP text with a percent sign goes out unchanged
    EXPECT_EQ(0, portalmod(l.root, "event --ip '10.0.0.8%s'"));
    ASSERT_TRUE(l.sub.wait_for("portal.user.kick.ip 11 31302e302e302e38257300\n", 10000))
        << l.sub.lines();
    EXPECT_EQ("portal.user.kick.ip 9 31302e302e302e3700\n"
              "portal.user.kick.ip 11 31302e302e302e38257300\n",
              l.sub.lines());

    // each event is read into a fresh document
    EXPECT_EQ(0, portalmod(l.root, "event --raw '{\"Ip\":\"10.0.0.9\",\"Extra\":1}'"));
    EXPECT_EQ(0, portalmod(l.root, "event --raw '{\"Ip\":\"10.0.0.10\"}'"));
    ASSERT_TRUE(l.sub.wait_for("31302e302e302e313000\n")) << l.sub.lines();
    ASSERT_TRUE(l.driver.wait_output("\"10.0.0.10\""));
    std::string out = l.driver.out();
    std::string last = out.substr(out.rfind(">>>> [json] "));
    EXPECT_NE(std::string::npos, last.find("\"10.0.0.10\"")) << last;
    EXPECT_EQ(std::string::npos, last.find("Extra")) << last;
}

TEST(Listener, AbsentModuleIsRetriedWithoutPublishing)
{
    TempRoot root(false);
    ASSERT_EQ(0, portalmod(root, "absent"));
    Broker broker(root);
    BusSub sub(broker, kKick, "%t %l %x");
    Process driver({harness::bin("kmsg_driver")}, root.path(), {{"PROD_DBG_LEVEL", "portal=4"}});
    const std::string failed = "portal ERROR kernel_init_portal_sock:";
    ASSERT_TRUE(harness::wait_until([&] { return count(driver.err(), failed) >= 3; }, 10000))
        << driver.err();
    EXPECT_NE(
        std::string::npos,
        driver.err().find("Failed(93) to km_portal_user_rcv_msg_init, Protocol not supported."));
    EXPECT_TRUE(driver.running());
    EXPECT_EQ(2, portalmod(root, "offline 10.0.0.7"));
    EXPECT_EQ("", sub.lines());

    // once the module is there the next retry finds it
    ASSERT_EQ(0, portalmod(root, "present"));
    ASSERT_TRUE(harness::wait_until([&] { return !listener(root).empty(); }, 5000)) << driver.err();
    ASSERT_EQ(0, portalmod(root, "offline 10.0.0.7"));
    EXPECT_TRUE(sub.wait_for("portal.user.kick.ip 9 31302e302e302e3700\n")) << sub.lines();
}

// What restart_service does: reload the module, then set the reset flag.
// The listener is woken and registers on the new module at once, not at its
// next receive time-out (10 s), so no event of the new module is lost.
TEST(Listener, SocketIsReopenedAtOnceAfterAModuleReload)
{
    Listener l;
    ASSERT_TRUE(l.registered()) << l.driver.err();
    ASSERT_EQ(0, portalmod(l.root, "reload"));
    EXPECT_EQ(3, portalmod(l.root, "offline 10.0.0.7")) << "nobody listens on the new module yet";
    l.driver.signal(SIGUSR1);
    ASSERT_TRUE(l.registered(3000)) << l.driver.err();
    EXPECT_NE(std::string::npos, l.driver.err().find("deinit kernel_sock"));
    ASSERT_EQ(0, portalmod(l.root, "offline 10.0.0.8"));
    EXPECT_TRUE(l.sub.wait_for("portal.user.kick.ip 9 31302e302e302e3800\n")) << l.sub.lines();
    EXPECT_TRUE(l.driver.wait_output("flag = 0"));
}

} // namespace
