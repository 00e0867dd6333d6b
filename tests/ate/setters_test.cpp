// The factory parameter setters through the agent: station commands over
// UDP, results read back with the cfm tool from the configuration store and
// the factory area, the channel notice watched on the bus.
#include "ate_rig.h"

#include <gtest/gtest.h>

#include <string>

using ate_rig::Rig;

namespace
{

// Holds no state of its own: the tests build their own Rig, so keys and log lines left by one of
// them can't satisfy a check in another.
class SettersTest : public ::testing::Test
{
  protected:
    // gtest runs this once, before the first test of the suite, so the namespace is entered before
    // a rig starts its agent or sends a station command.
    static void SetUpTestSuite() { harness::enter_private_netns(); }
};

} // namespace

// The worked example: base 02:11:22:33:44:5E with eight BSSs per radio.
TEST_F(SettersTest, BaseMacDerivesEveryAddressAndBssName)
{
    Rig rig;
    // The BSS count is stored before the agent starts and before the MAC command, because the
    // derived addresses are spaced by it. With 8, the first radio starts at the first multiple of
    // eight above 5E, which is 60. The three radios then take 60 to 67, 68 to 6F and 70 to 77, and
    // the WAN port gets the next address, 78.
    rig.set("wlan0_maxbss", "8");
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    EXPECT_EQ(rig.station("nvram set MAC 02:11:22:33:44:5E").text, "success");

    // The factory area keeps the address as twelve digits without colons, while the wlan and wan
    // keys below carry the colons. The driver must report the same base address, unaligned.
    EXPECT_EQ(rig.get_factory("HW_NIC0_ADDR"), "02112233445E");
    std::string hw;
    rig.iofctl("mac", &hw);
    EXPECT_EQ(hw, "mac: 02:11:22:33:44:5E");
    // The name suffix is the last three bytes of the base plus the BSS number, not those of the
    // radio's own address: wlan1.1 gives 33445E + 1 = 33445F although wlan1 starts at 68. BSS 4
    // gets the guest name and BSS 5 stays unset, yet both still use up a number, so BSS 6 gives
    // 334464.
    struct {
        const char *key;
        const char *value;
    } expected[] = {
        {"wlan0_mac", "02:11:22:33:44:60"},
        {"wlan1_mac", "02:11:22:33:44:68"},
        {"wlan2_mac", "02:11:22:33:44:70"},
        {"wan.mac", "02:11:22:33:44:78"},
        {"wlan0.0_bss_ssid", "MALTIQ_33445E"},
        {"wlan1.1_bss_ssid", "MALTIQ_33445F"},
        {"wlan2.2_bss_ssid", "MALTIQ_334460"},
        {"wlan0.3_bss_ssid", "MALTIQ_334461"},
        {"wlan1.4_bss_ssid", "MALTIQ_Guest"},
        {"wlan2.6_bss_ssid", "MALTIQ_334464"},
        {"wlan0.7_bss_ssid", "MALTIQ_334465"},
        {"wlan0.7_bss_equal_name", "1"},
        {"wlan0.5_bss_ssid", ""},
        {"wlan1.5_bss_ssid", ""},
        {"wlan0.5_bss_equal_name", ""},
        {"set_default", "1"},
        {"lan.ip", "127.0.0.1"},
    };
    for (const auto &e : expected)
        EXPECT_EQ(rig.get(e.key), e.value) << e.key;
    // Every derived key is a factory default, and nothing is left uncommitted.
    std::string list;
    // A '*' anywhere in the listing is taken as the mark of a key that was set but not committed,
    // so one search covers the whole store.
    rig.tool("cfm", "list", &list);
    EXPECT_EQ(list.find('*'), std::string::npos) << list;
    // Setting the base address also asks for both restores, of the configuration and of the
    // pictures. The log names the requester, which ties the entries to the agent.
    std::string log = rig.root().read("/var/log/systool.log");
    EXPECT_NE(log.find(" restore_db by ate"), std::string::npos) << log;
    EXPECT_NE(log.find(" restore_pic by ate"), std::string::npos) << log;
}

// Refused values write nothing; a driver that fails is only reported.
TEST_F(SettersTest, BaseMacFailuresAsTheyShow)
{
    // The first three rows are refused: two malformed addresses, then a good address with a BSS
    // count over 16. In the next two a driver call fails, but the reply is still "success" and the
    // keys are written. The last row shows the spacing with two BSSs per radio: 60, 62, 64, then
    // 66 for the WAN port.
    struct {
        const char *maxbss;
        const char *value;
        const char *fail; // driver call made to fail, or ""
        const char *reply;
        const char *logged;
        const char *wlan0_mac; // afterwards
    } cases[] = {
        {"8", "zz:11:22:33:44:5E", "", "error:", "invalid mac addr : zz:11:22:33:44:5E.", ""},
        {"8", "0211223344", "", "error:", "invalid mac addr : 0211223344.", ""},
        {"17", "02:11:22:33:44:5E", "", "error:", "wlan0_maxbss = 17 is outside 0 to 16", ""},
        {"8", "02:11:22:33:44:5E", "mac_addr_set", "success", "Failed to iof_mac_addr_set",
         "02:11:22:33:44:60"},
        {"8", "02-11-22-33-44-5e", "mac_addr_get", "success", "Failed to iof_mac_addr_get",
         "02:11:22:33:44:60"},
        {"2", "02:11:22:33:44:5E", "", "success", "wan.mac = 02:11:22:33:44:66",
         "02:11:22:33:44:60"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.value) + " " + c.fail);
        // A fresh rig for each row: a driver failure set by one row, or a wlan0_mac it wrote,
        // would otherwise carry over and spoil the check that a refused value leaves the keys
        // empty.
        Rig rig;
        rig.set("wlan0_maxbss", c.maxbss);
        if (*c.fail)
            rig.iofctl(std::string("fail ") + c.fail);
        ASSERT_TRUE(rig.start_agent()) << rig.log();
        EXPECT_EQ(rig.station(std::string("nvram set MAC ") + c.value).text, c.reply);
        EXPECT_TRUE(rig.logged(c.logged)) << rig.log();
        EXPECT_EQ(rig.get("wlan0_mac"), c.wlan0_mac);
        // Both kinds of refusal must come before the factory write. In the row with 17 the address
        // itself is valid, so an empty HW_NIC0_ADDR shows that the BSS bound is checked first.
        if (std::string(c.reply) == "error:") {
            EXPECT_EQ(rig.get_factory("HW_NIC0_ADDR"), "");
        }
    }
}

// Each row: a command, its reply, then a key of either store and its value.
TEST_F(SettersTest, EachSetterWritesItsKeys)
{
    // One agent and one store serve all the rows, so their order matters. The two serial numbers
    // of wrong length, 17 and 19 characters, come before the good one of 18, while KV_ATE_SN must
    // still be empty. MAXPOWER 5 follows a stored "low", so its empty result means that the old
    // value was cleared, not that nothing happened.
    Rig rig;
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    // A "success" reply doesn't mean that a key was stored: WAIT_TIME, PIN and WPS are answered so
    // and read back empty. In a list of pairs the reply still starts with "success:" and then
    // names the pair that failed, here boot_wait=1.
    struct {
        std::string command;
        std::string reply;
        // Picks the store to read back: true for the factory area, false for the configuration.
        bool factory;
        std::string key;
        std::string value;
    } cases[] = {
        {"nvram set SN 12345678901234567", "error:", true, "KV_ATE_SN", ""},
        {"nvram set SN 1234567890123456789", "error:", true, "KV_ATE_SN", ""},
        {"nvram set SN 123456789012345678", "success", true, "KV_ATE_SN", "123456789012345678"},
        {"nvram set MAXPOWER 2", "success", false, "wl2g.public.power", "high"},
        {"nvram set maxpower 1", "success", false, "wl2g.public.power", "middle"},
        {"nvram set MAXPOWER=0", "success", false, "wl2g.public.power", "low"},
        {"nvram set MAXPOWER 5", "success", false, "wl2g.public.power", ""},
        {"nvram set COUNTRY US", "success", false, "ims.countrycode", "US"},
        {"nvram set COUNTRY=DE", "success", false, "wlan2_countrycode", "DE"},
        {"nvram set SSID Lab1", "success", false, "wlan2.0_bss_ssid", "Lab1"},
        {"nvram set WPA_PW Secret-pass1", "success", false, "wlan0.0_bss_wpapsk_key",
         "Secret-pass1"},
        {"nvram set MeshID lab-mesh", "success", true, "KV_MESH_ID", "lab-mesh"},
        {"nvram set meshid lab-mesh2", "success", true, "KV_MESH_ID", "lab-mesh2"},
        {"nvram set MeshPW Mesh-secret9", "success", true, "KV_MESH_KEY", "Mesh-secret9"},
        {"nvram set MeshGroupSn G-0001", "success", true, "KV_GROUP_SN", "G-0001"},
        {"nvram set RFTestFlag 1", "success", true, "KV_RF_TSFLAG", "1"},
        {"nvram set ThroughputTestFlag 1", "success", true, "KV_THRPUT_TSTFLAG", "1"},
        {"nvram set FinishTestFlag 1", "success", true, "KV_FINISH_TSTFLAG", "1"},
        {"nvram set BootWaitFlag 1", "success", true, "RFTestFlag", "1"},
        {"nvram set BOOT_WAIT 1", "error:", false, "boot_wait", ""},
        {"nvram set WAIT_TIME 5", "success", false, "wait_time", ""},
        {"nvram set PIN 12345670", "success", false, "wlan0_wps_pin", ""},
        {"nvram set WPS 1", "success", false, "WPS", ""},
        {"nvram set WAIT_TIME=5;boot_wait=1", "success:error:boot_wait=1;", false, "boot_wait", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(rig.station(c.command).text, c.reply);
        EXPECT_EQ(c.factory ? rig.get_factory(c.key) : rig.get(c.key), c.value);
    }
    // The pass phrase's companions, all recorded as defaults.
    EXPECT_EQ(rig.get("wlan0.0_bss_security"), "wpapsk");
    EXPECT_EQ(rig.get("wlan0.0_bss_wpapsk_type"), "psk2");
    EXPECT_EQ(rig.get("wlan0.0_bss_wpa_crypto"), "aes");
    // The restore puts the recorded defaults back over the current values. A value that is still
    // there afterwards must have been recorded as a default too, not just set.
    rig.tool("cfm", "restore");
    EXPECT_EQ(rig.get("wlan0.0_bss_wpapsk_key"), "Secret-pass1");
    EXPECT_EQ(rig.get("wlan1_countrycode"), "DE");

    // Neither pass phrase may reach the agent's log. The last check looks for the masked line, so
    // that the absence of the secret can't merely mean that the setting was never logged.
    std::string log = rig.log();
    EXPECT_NE(log.find("Invalid SN: [12345678901234567]"), std::string::npos);
    EXPECT_EQ(log.find("Secret-pass1"), std::string::npos) << log;
    EXPECT_EQ(log.find("Mesh-secret9"), std::string::npos) << log;
    EXPECT_NE(log.find("setting default mib: wlan0.0_bss_wpapsk_key = ******"), std::string::npos);
}

// The channel keys, then "op=18" with its zero byte on api.wifi; from the
// nvram table, the pair list and wlctrl alike.
TEST_F(SettersTest, ChannelIsWrittenAndAnnouncedToTheWifiService)
{
    Rig rig;
    // The broker and then the subscriber come up before the agent, because a notice sent with
    // nobody listening would be missed and put the running count off for all later rows.
    harness::Broker broker(rig.root());
    ASSERT_TRUE(broker.up());
    // Prints topic, payload length and payload in hex. The notice is thus "api.wifi 6
    // 6f703d313800": five characters of "op=18" and the zero byte, which a plain text print
    // wouldn't show.
    harness::BusSub sub(broker, "api.wifi", "%t %l %x");
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    struct {
        std::string command;
        std::string reply;
        std::string channel; // afterwards
        // A running total over the rows, not a count for the row. Rows that must announce nothing,
        // such as a missing or an extra argument, repeat the total of the row before and also
        // leave the channel at 3.
        int notices;         // on the bus so far
    } cases[] = {
        {"nvram set CHANNEL 6", "success", "6", 1},
        {"nvram set channel=1", "success", "1", 2},
        {"wlctrl set_channel 11", "success", "11", 3},
        {"wlctrl SET_CHANNEL 3", "success", "3", 4},
        {"wlctrl set_channel", "success:", "3", 4},
        {"wlctrl set_channel 9 extra", "success:", "3", 4},
        {"wlctrl SET_ANT 1", "success:", "3", 4},
        {"wlctrl other 1", "success:", "3", 4},
        {"wlctrl", "success:", "3", 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(rig.station(c.command).text, c.reply);
        for (const char *key : {"wlan0_channel", "wlan1_channel", "wlan2_channel"})
            EXPECT_EQ(rig.get(key), c.channel) << key;
        // The notice travels through the broker and may arrive after the station has its reply, so
        // the count is polled. It must match exactly, since a doubled notice is as wrong as a lost
        // one.
        EXPECT_TRUE(harness::wait_until([&] {
            return ate_rig::count_of(sub.lines(), "api.wifi 6 6f703d313800") == c.notices;
        })) << sub.lines();
    }
}
