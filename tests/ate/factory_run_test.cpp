// A whole factory run played with the station client against the agent, as
// the line does it: write the unit's identity and defaults, read them back
// in the factory report, check ports, flash, reset button, LEDs and USB,
// relay a radio command, set the test flags and restore. Every outside part
// is the scratch root's: stores, bus, driver, mounts, USB stick, radio tool.
#include "ate_rig.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

using ate_rig::Rig;

namespace
{

class FactoryRunTest : public ::testing::Test
{
  protected:
    // Runs once, before the first test of the suite, so the broker, the radio tool and the agent
    // are all started after it.
    static void SetUpTestSuite() { harness::enter_private_netns(); }
};

} // namespace

TEST_F(FactoryRunTest, WholeRunFromIdentityToRestore)
{
    Rig rig;
    rig.set("wlan0_maxbss", "8");
    rig.set("sys.ports", "01");
    // These two ports come back in the report further down: the first as Wan1=UP_1000M_FULL, the
    // second as Lan1=DOWN.
    rig.iofctl("port 0 wan up 1000 full");
    rig.iofctl("port 1 lan down");
    rig.root().write("/etc/prod_version", "V2.1.0.7\n");
    rig.root().write("/proc/mounts", "/dev/mtdblock5 /cfg jffs2 rw 0 0\n"
                                     "/dev/sda1 /media/sda1 vfat rw 0 0\n");
    rig.root().write("/proc/sys/vm/drop_caches", "");
    rig.root().write("/sys/bus/usb/devices/2-1/idProduct", "5567\n");
    rig.root().write("/sys/bus/usb/devices/2-1/idVendor", "0781\n");
    rig.root().write("/media/sda1/disk.bin", "");
    // Gives the file its size without writing any data. The same 50000000 must turn up later as
    // the total in the agent's USB test log.
    ASSERT_EQ(truncate(rig.file("/media/sda1/disk.bin").c_str(), 50000000), 0);
    harness::Broker broker(rig.root());
    ASSERT_TRUE(broker.up());
    // Subscribes before the agent starts, so no message can be missed. The format prints topic,
    // length and payload in hex.
    harness::BusSub wifi(broker, "api.wifi", "%t %l %x");
    harness::Process tool({harness::bin("ate_radio_standin")}, rig.root().path());
    ASSERT_TRUE(tool.wait_output("ready"));
    // Started last, when the files, the broker and the radio tool it works with are in place.
    ASSERT_TRUE(rig.start_agent()) << rig.log();

    struct {
        std::string command;
        std::string reply;
    } writes[] = {
        {"nvram set MAC 02:11:22:33:44:5E", "success"},
        {"nvram set SN 123456789012345678", "success"},
        {"nvram set SSID=Lab1;WPA_PW=Wifi-secret1;COUNTRY=US;MAXPOWER=2", "success"},
        {"nvram set CHANNEL 6", "success"},
        {"nvram set MeshID lab-mesh", "success"},
        {"nvram set MeshPW Mesh-secret9", "success"},
        {"nvram set MeshGroupSn G-0001", "success"},
    };
    // Stops at the first wrong reply, because the report below is built from all of these values.
    for (const auto &w : writes)
        ASSERT_EQ(rig.station(w.command).text, w.reply) << w.command;
    // The 6 is the payload length: twelve hex digits are six bytes, the last of them zero.
    EXPECT_TRUE(wifi.wait_for("api.wifi 6 6f703d313800")) << wifi.lines();

    // MAXPOWER=2 shows up again as MAXPOWER_2G, while MAXPOWER_5G stays 0. Most fields that were
    // not written are reported empty, but RFTestFlag reads 0.
    EXPECT_EQ(rig.station("Kelvo_mfg htmlVersionInfo").text,
              "success:HV=V1.0;SV=V2.1.0.7;LANMAC=02:11:22:33:44:5E;LANGUAGEINFO=;SSID=Lab1;PIN=;"
              "WPA_PW=Wifi-secret1;DATA=,;COUNTRY=US;MAXPOWER=2;MAXPOWER_2G=2;MAXPOWER_5G=0;"
              "SN=123456789012345678;RFTestFlag=0;ThroughputTestFlag=;FinishTestFlag=;"
              "BootWaitFlag=;MeshID=lab-mesh;MeshPW=Mesh-secret9;MeshGroupSn=G-0001");
    EXPECT_EQ(rig.station("Kelvo_mfg LanWanInfo").text,
              "success:WanNum=1;LanNum=1;Wan1=UP_1000M_FULL;Wan2=;Wan3=;Wan4=;Lan1=DOWN;Lan2=;"
              "Lan3=;Lan4=;Lan5=;Lan6=;Lan7=;Lan8=;END");
    EXPECT_EQ(rig.station("Kelvo_mfg check NandFlash").text, "success");

    // The operator presses the button while the station waits for it.
    harness::Process check(rig.station_argv("Kelvo_mfg Check ResetButton", 15000));
    // The press must wait until the agent has logged the command. Pressed earlier, the button
    // could be up again before anyone looks at it.
    ASSERT_TRUE(rig.logged("recv << [Kelvo_mfg Check ResetButton]")) << rig.log();
    EXPECT_EQ(rig.iofctl("press"), 0);
    EXPECT_EQ(check.wait(15000), 0);
    EXPECT_EQ(check.out(), "success\n");

    // Order matters: the LEDs end switched on for the count below, and the test flags are set
    // before the restore so that they can be shown to survive it.
    struct {
        std::string command;
        std::string reply;
    } checks[] = {
        {"ledtest off", "success"},
        {"ledtest on", "success"},
        {"Kelvo_mfg check USB disk.bin", "success"},
        {"qca tx 5 2412", "success:answer:tx 5 2412\nCONTROL DONE\n"},
        {"nvram set RFTestFlag=1;ThroughputTestFlag=1;FinishTestFlag=1;BootWaitFlag=1", "success"},
        {"Kelvo_mfg default", "success"},
    };
    for (const auto &c : checks)
        EXPECT_EQ(rig.station(c.command, 10000).text, c.reply) << c.command;

    std::string leds;
    // Reads the state that "ledtest on" left behind, in which three LEDs must be lit with value
    // 16.
    rig.iofctl("leds", &leds);
    EXPECT_EQ(ate_rig::count_of(leds, ": on value=16"), 3) << leds;
    EXPECT_TRUE(rig.logged("usb test result:total=50000000,")) << rig.log();
    // The restore keeps the factory area and the defaults the run wrote.
    EXPECT_EQ(rig.get_factory("KV_ATE_SN"), "123456789012345678");
    EXPECT_EQ(rig.get_factory("KV_FINISH_TSTFLAG"), "1");
    // The radio address is derived from the LAN one: the last byte 5E plus 2 gives 60 in hex.
    EXPECT_EQ(rig.get("wlan0_mac"), "02:11:22:33:44:60");
    EXPECT_EQ(rig.get("wlan0.0_bss_ssid"), "Lab1");
    EXPECT_EQ(rig.get("wlan2_channel"), "6");
    EXPECT_NE(rig.root().read("/var/log/systool.log").find(" restore_reboot by ate"),
              std::string::npos);
    EXPECT_NE(rig.root().read("/var/mm.txt").find("Restore\n"), std::string::npos);

    // Taken after the last command so that it covers the whole run. The factory report sent both
    // pass phrases to the station in full, but the log may not contain either.
    std::string log = rig.log();
    EXPECT_EQ(log.find("Wifi-secret1"), std::string::npos) << log;
    EXPECT_EQ(log.find("Mesh-secret9"), std::string::npos) << log;
    // The agent has to outlive the restore command and not end with it.
    EXPECT_TRUE(rig.agent().running());
}
