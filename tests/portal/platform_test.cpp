// The portal's platform stand-ins in a private network namespace holding
// "br0" and a client: the alias address over rtnetlink, the gratuitous ARP
// as the client receives it, the DNS rules as a real dnsmasq answers them,
// the DHCP option rules as dnsmasq reads them, and loading the simulated
// module from its file.
#include "dhcp_option.h"
#include "dns_redirect.h"
#include "km_module.h"
#include "km_portal.h"
#include "netif.h"
#include "portal_rig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace
{

// Points at the temporary root that main() owns. The tests name files by their path on the device
// and reach them through this root, while the interfaces live in the namespace they share. Files
// and addresses stay from one test to the next, so tests remove or overwrite what would disturb a
// later one.
harness::TempRoot *g_root;

// An address of 0 means the interface has none and becomes "". The result of inet_ntoa() lies in a
// static buffer that the next call overwrites, so it is returned as a string of its own.
std::string addr_of(const char *name)
{
    struct in_addr a;
    a.s_addr = ifaddrs_get_interface_addr(name);
    return a.s_addr ? inet_ntoa(a) : "";
}

// With -o each address takes one line that ends with its label, so a single search can check
// address, prefix and label together.
std::string ip_addr_show()
{
    std::string out;
    harness::sh("ip -4 -o addr show dev br0", &out);
    return out;
}

// The alias is no interface of its own but a label on an address of br0. That is why the checks
// ask both by name and in the bridge's address list.
TEST(Alias, TakesOneAddressAsASlash32OfTheBridgeAndGivesItBack)
{
    ASSERT_EQ(netif_alias_set("br0:pt", "10.9.0.1"), 0);
    EXPECT_EQ(addr_of("br0:pt"), "10.9.0.1");
    EXPECT_NE(ip_addr_show().find("inet 10.9.0.1/32 scope global br0:pt"), std::string::npos)
        << ip_addr_show();
    // a new address replaces the old one, as ifconfig does
    ASSERT_EQ(netif_alias_set("br0:pt", "10.9.0.2"), 0);
    EXPECT_EQ(addr_of("br0:pt"), "10.9.0.2");
    EXPECT_EQ(ip_addr_show().find("10.9.0.1"), std::string::npos);
    // addresses of the bridge itself are not the alias's
    ASSERT_EQ(harness::sh("ip addr add 10.9.1.1/24 dev br0"), 0);
    ASSERT_EQ(netif_alias_down("br0:pt"), 0);
    EXPECT_EQ(addr_of("br0:pt"), "");
    EXPECT_EQ(addr_of("br0"), "10.9.1.1");
    EXPECT_EQ(netif_alias_down("br0:pt"), 0) << "nothing left to remove";
    harness::sh("ip addr del 10.9.1.1/24 dev br0");
}

TEST(Alias, RefusesWhatItCannotDo)
{
    struct {
        const char *alias, *ip;
        int rc;
    } cases[] = {
        {"br9:pt", "10.9.0.1", -ENODEV}, // no such bridge
        {"br0", "10.9.0.1", -EINVAL},    // no alias
        {":pt", "10.9.0.1", -EINVAL},
        {"br0:", "10.9.0.1", -EINVAL},
        {"br0:a-very-long-label", "10.9.0.1", -EINVAL},
        {"br0:pt", "10.9.0", -EINVAL},
        {"br0:pt", "10.9.0.1; reboot", -EINVAL},
        {"br0:pt", "", -EINVAL},
    };
    for (auto &c : cases)
        EXPECT_EQ(netif_alias_set(c.alias, c.ip), c.rc) << c.alias << " " << c.ip;
    EXPECT_EQ(netif_alias_down("br9:pt"), -ENODEV);
    // 0 is also the answer for an interface that does not exist, which addr_of() turns into "".
    EXPECT_EQ(ifaddrs_get_interface_addr("br9:pt"), 0u);
}

TEST(GratuitousArp, TheClientSeesOneAnnouncementOfTheAddress)
{
    // Opened before the announcement is sent; a frame that passes before the capture listens would
    // be lost.
    rig::ArpCapture cap("veth-cl");
    ASSERT_EQ(netif_send_gratuitous_arp("br0", "192.168.244.244"), 0);
    rig::Arp arp;
    ASSERT_TRUE(cap.next(arp, 3000));
    std::string mac = rig::mac_of("br0");
    EXPECT_EQ(arp.eth_dst, "ff:ff:ff:ff:ff:ff");
    // 2 is an ARP reply. Sender and target carry the same address, which makes it gratuitous, and
    // the broadcast destination brings it to every host on the bridge.
    EXPECT_EQ(arp.op, 2);
    EXPECT_EQ(arp.sha, mac);
    EXPECT_EQ(arp.tha, mac);
    EXPECT_EQ(arp.spa, "192.168.244.244");
    EXPECT_EQ(arp.tpa, "192.168.244.244");

    EXPECT_EQ(netif_send_gratuitous_arp("br9", "10.0.0.1"), -ENODEV);
    EXPECT_EQ(netif_send_gratuitous_arp("br0", "not-an-ip"), -EINVAL);
}

TEST(DnsRules, ARealDnsmasqAnswersThemAndFollowsEveryChange)
{
    char dir[512];
    ASSERT_EQ(dns_redirect_hostsdir(dir, sizeof(dir)), 0);
    // This rule exists before dnsmasq starts and is read at startup. The later ones must reach the
    // running process through the changed file.
    ASSERT_EQ(add_dns_redirect_rule("portal.lan", "10.9.0.1"), 0);
    rig::Dnsmasq dns(dir);
    ASSERT_TRUE(dns.proc.wait_output("started")) << dns.proc.err();
    // dnsmasq takes up the rules in its own time, so the answer is polled for instead of asked
    // once.
    ASSERT_TRUE(harness::wait_until([] { return rig::dig("portal.lan") == "10.9.0.1"; }));

    ASSERT_EQ(add_dns_redirect_rule("login.portal.lan", "10.9.0.1"), 0);
    ASSERT_EQ(add_dns_redirect_rule("portal.lan", "10.9.0.7"), 0);
    EXPECT_TRUE(harness::wait_until([] { return rig::dig("portal.lan") == "10.9.0.7"; }));
    EXPECT_TRUE(harness::wait_until([] { return rig::dig("login.portal.lan") == "10.9.0.1"; }));
    // Names are compared without regard to case: this removes the rule that was added as
    // "portal.lan".
    ASSERT_EQ(del_dns_redirect_rule("PORTAL.lan"), 0);
    EXPECT_TRUE(harness::wait_until([] { return rig::dig("portal.lan").empty(); }));
    EXPECT_EQ(rig::dig("login.portal.lan"), "10.9.0.1");
    EXPECT_EQ(del_dns_redirect_rule("portal.lan"), 0) << "no rule is no failure";

    // nothing but a name and an address reaches the file
    std::string before = g_root->read("/var/run/dns-redirect/portal.hosts");
    struct {
        const char *host, *address;
    } bad[] = {
        {"evil.lan\n10.6.6.6 bank.example", "10.9.0.1"},
        {"a b", "10.9.0.1"},
        {"", "10.9.0.1"},
        {"-x.lan", "10.9.0.1"},
        {"ok.lan", "10.9.0.1\n10.6.6.6 bank.example"},
        {"ok.lan", "::1"},
        {nullptr, "10.9.0.1"},
    };
    // A line break in the name or the address would start a second line in the hosts file, with a
    // mapping of the caller's choice. "::1" is refused because only IPv4 addresses are taken.
    for (auto &c : bad)
        EXPECT_EQ(add_dns_redirect_rule(c.host, c.address), -1) << (c.host ? c.host : "(null)");
    EXPECT_EQ(del_dns_redirect_rule("a b"), -1);
    EXPECT_EQ(g_root->read("/var/run/dns-redirect/portal.hosts"), before);
    // One rule is one line, address first. Only the login name is left, since the other rule was
    // deleted above.
    EXPECT_EQ(before, "10.9.0.1 login.portal.lan\n");
}

TEST(DhcpOptions, OneLineEachAndNothingElseReachesTheFile)
{
    const std::string file = "/var/run/dhcp-opts/portal.opts";
    ASSERT_EQ(dhcp_option_set_text(114, "https://portal.lan:8908/api"), 0);
    ASSERT_EQ(dhcp_option_set_text(100, "CET-1CEST"), 0);
    ASSERT_EQ(dhcp_option_set_text(114, "https://portal.lan:8908/v2"), 0);
    EXPECT_EQ(g_root->read(file), "100,\"CET-1CEST\"\n114,\"https://portal.lan:8908/v2\"\n");
    ASSERT_EQ(dhcp_option_del(100), 0);
    EXPECT_EQ(dhcp_option_del(100), 0) << "no option is no failure";
    EXPECT_EQ(g_root->read(file), "114,\"https://portal.lan:8908/v2\"\n");
    // a DHCPv6 option of the same number is another line
    ASSERT_EQ(dhcp_option6_set_text(114, "x"), 0);
    ASSERT_EQ(dhcp_option6_set_text(103, "https://portal.lan:8908/v2"), 0);
    ASSERT_EQ(dhcp_option6_del(114), 0);
    EXPECT_EQ(g_root->read(file), "114,\"https://portal.lan:8908/v2\"\n"
                                  "option6:103,\"https://portal.lan:8908/v2\"\n");
    ASSERT_EQ(dhcp_option6_del(103), 0);

    std::string too_long(256, 'a');
    struct {
        int code;
        const char *text;
    } bad[] = {
        {114, "a\"\n100,\"x"},   {114, "a\nb"},  {114, "a\\b"}, {114, "a#b"}, {114, ""},
        {114, too_long.c_str()}, {114, nullptr}, {0, "a"},      {255, "a"},
    };
    for (auto &c : bad)
        EXPECT_EQ(dhcp_option_set_text(c.code, c.text), -1)
            << c.code << " " << (c.text ? c.text : "(null)");
    EXPECT_EQ(dhcp_option_del(0), -1);
    EXPECT_EQ(dhcp_option6_set_text(0, "a"), -1);
    EXPECT_EQ(dhcp_option6_set_text(65536, "a"), -1);
    EXPECT_EQ(dhcp_option6_set_text(103, "a\"b"), -1);
    EXPECT_EQ(dhcp_option6_del(0), -1);
    EXPECT_EQ(g_root->read(file), "114,\"https://portal.lan:8908/v2\"\n");
}

TEST(DhcpOptions, AStalePidFileGetsNoSignalThroughToAnotherProgram)
{
    // the pid file names a process that is no dnsmasq; it notes each signal
    harness::Process other({"/bin/sh", "-c",
                            "trap 'echo hup' HUP; trap 'echo usr1' USR1; echo up; "
                            "while :; do sleep 0.05; done"});
    // The shell prints "up" after setting its traps. A SIGHUP before that would end it instead of
    // being noted.
    ASSERT_TRUE(other.wait_output("up"));
    g_root->write("/var/run/dnsmasq.pid", std::to_string(other.pid()) + "\n");
    // Adding, replacing and deleting each change the file, and each is an occasion to tell dnsmasq
    // about it.
    ASSERT_EQ(dhcp_option_set_text(114, "https://a.lan/"), 0);
    ASSERT_EQ(dhcp_option_set_text(114, "https://b.lan/"), 0);
    ASSERT_EQ(dhcp_option_del(114), 0);
    // a signal of ours after them: a SIGHUP sent before would be noted first
    other.signal(SIGUSR1);
    // A shell runs a trap once its current command has ended, here a sleep of 0.05 seconds, so the
    // answer needs a short wait.
    ASSERT_TRUE(other.wait_output("usr1"));
    EXPECT_EQ(other.out().find("hup"), std::string::npos);
    unlink(g_root->file("/var/run/dnsmasq.pid").c_str());
}

TEST(ModuleFile, LoadsOnlyFilesThatExistAndOnlyTrustedOnesFromTmp)
{
    g_root->write("/lib/modules/portal.ko", "module");
    struct stat st;
    ASSERT_EQ(stat(g_root->file("/lib/modules/portal.ko").c_str(), &st), 0);
    const std::string tmp = g_root->file("/tmp/portal.ko");
    struct {
        const char *what;
        std::string setup; // shell commands making /tmp/portal.ko
        int rc;
    } cases[] = {
        {"root's own copy", "install -m 0644 /dev/null " + tmp, KM_PORTAL_OK},
        {"read-only for all", "install -m 0444 /dev/null " + tmp, KM_PORTAL_OK},
        {"owned by another user", "install -m 0644 -o nobody /dev/null " + tmp,
         KM_PORTAL_ERR_UNTRUSTED},
        {"writable by the group", "install -m 0664 /dev/null " + tmp, KM_PORTAL_ERR_UNTRUSTED},
        {"writable by everyone", "install -m 0666 /dev/null " + tmp, KM_PORTAL_ERR_UNTRUSTED},
        {"a symbolic link", "ln -s " + g_root->file("/lib/modules/portal.ko") + " " + tmp,
         KM_PORTAL_ERR_UNTRUSTED},
        {"a folder", "mkdir " + tmp, KM_PORTAL_ERR_NO_FILE},
        {"missing", "true", KM_PORTAL_ERR_NO_FILE},
    };
    for (auto &c : cases) {
        // rm -rf, because the case before may have left a folder or a link under this name.
        harness::sh("mkdir -p " + g_root->file("/tmp") + " && rm -rf " + tmp);
        ASSERT_EQ(harness::sh(c.setup), 0) << c.what;
        // A module still loaded would give KM_PORTAL_ERR_LOADED instead of the verdict on the
        // file. The result is ignored, as usually nothing is loaded here.
        km_module_unload();
        // Takes the path inside the root, while the setup command used the full one. The symbolic
        // link is refused although its target is an existing module file: the link itself counts.
        EXPECT_EQ(km_module_load("/tmp/portal.ko", KM_MODULE_ROOT_ONLY), c.rc) << c.what;
        km_module_unload();
    }
    // the system copy needs to exist only; a loaded module is not loaded twice
    ASSERT_EQ(km_module_load("/lib/modules/portal.ko", KM_MODULE_ANY_FILE), KM_PORTAL_OK);
    rig::Json loaded = rig::module_state(*g_root);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(loaded.get(), "Present")));
    EXPECT_STREQ(cJSON_GetObjectItem(loaded.get(), "File")->valuestring, "/lib/modules/portal.ko");
    // Remembered to compare with the next successful load.
    int generation = cJSON_GetObjectItem(loaded.get(), "Generation")->valueint;
    EXPECT_EQ(km_module_load("/lib/modules/portal.ko", KM_MODULE_ANY_FILE), KM_PORTAL_ERR_LOADED);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(km_module_unload(), KM_PORTAL_OK);
    EXPECT_EQ(km_module_unload(), KM_PORTAL_ERR_ABSENT);
    EXPECT_EQ(km_portal_enable(), KM_PORTAL_ERR_ABSENT);
    // The module is unloaded by now, so the load below can fail only for want of the file.
    unlink(g_root->file("/lib/modules/portal.ko").c_str());
    EXPECT_EQ(km_module_load("/lib/modules/portal.ko", KM_MODULE_ANY_FILE), KM_PORTAL_ERR_NO_FILE);
    EXPECT_EQ(errno, ENOENT);
    g_root->write("/lib/modules/portal.ko", "module");
    ASSERT_EQ(km_module_load("/lib/modules/portal.ko", KM_MODULE_ANY_FILE), KM_PORTAL_OK);
    rig::Json again = rig::module_state(*g_root);
    // The two refused loads in between do not count: the number rises by one for each load that
    // succeeds.
    EXPECT_EQ(cJSON_GetObjectItem(again.get(), "Generation")->valueint, generation + 1);
    EXPECT_EQ(km_portal_enable(), KM_PORTAL_OK);
}

} // namespace

// The bridge must be made after entering the namespace, or it would appear in the host's network.
// The root lives until main() returns, so g_root stays valid throughout the tests.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::enter_private_netns();
    rig::make_bridge();
    harness::TempRoot root;
    g_root = &root;
    return RUN_ALL_TESTS();
}
