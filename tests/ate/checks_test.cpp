// Device checks and reports through the agent: the factory report, the port
// report on the simulated driver's ports, the flash check on a simulated
// mount table, the USB read test on a file under a simulated USB mount, and
// the case rules of their sub-commands.
#include "ate_rig.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>

using ate_rig::Rig;

namespace
{

// The suite enters the namespace once, before its first test, because each test starts an agent of
// its own on the same fixed loopback port. Each test also builds its own Rig, so no stored value
// passes from one test to the next.
class ChecksTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { harness::enter_private_netns(); }
};

// Stores the inputs of the factory report through the command-line tools, before the agent is
// started. The MAC addresses differ in their last octet and the two rates differ, so a swapped
// field shows in the expected text.
void fill_factory_values(const Rig &rig)
{
    // One declaration makes two arrays of the same unnamed type: config goes to the ordinary
    // store, and factory to the one the tool reaches with -f.
    struct {
        const char *key, *value;
    } config[] =
        {
            {"sys.targets", "en"},
            {"wan1.uprate", "1000"},
            {"wan1.downrate", "2000"},
            {"wlan0_wps_pin", "12345670"},
            {"wlan0_countrycode", "US"},
            {"wlan0.0_bss_wpapsk_key", "Wifi-secret1"},
            {"wl2g.public.power", "high"},
            {"wl5g.public.power", "middle"},
            {"wlan0.0_bss_ssid", "Lab1"},
            {"wan1.macaddr", "02:11:22:33:44:78"},
            {"wans.flag", "2"},
            {"wan2.macaddr", "02:11:22:33:44:79"},
        },
      factory[] = {
          {"HW_NIC0_ADDR", "02112233445E"},
          {"KV_ATE_SN", "123456789012345678"},
          {"KV_RF_TSFLAG", "1"},
          {"KV_THRPUT_TSTFLAG", "1"},
          {"KV_FINISH_TSTFLAG", "0"},
          {"RFTestFlag", "1"},
          {"KV_MESH_ID", "lab-mesh"},
          {"KV_MESH_KEY", "Mesh-secret9"},
          {"KV_GROUP_SN", "G-0001"},
      };
    for (const auto &c : config)
        rig.set(c.key, c.value);
    for (const auto &f : factory)
        rig.set_factory(f.key, f.value);
    rig.root().write("/etc/prod_version", "V2.1.0.7\n");
}

} // namespace

TEST_F(ChecksTest, FactoryReportCarriesEveryValueInItsOrder)
{
    Rig rig;
    fill_factory_values(rig);
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    // Several fields are converted, not copied: 02112233445E gains colons, "high" becomes 2 and
    // "middle" becomes 1, and the two rates join as DATA=1000,2000. A wans.flag of 2 gives two
    // WANnMAC entries.
    EXPECT_EQ(rig.station("Kelvo_mfg htmlVersionInfo").text,
              "success:HV=V1.0;SV=V2.1.0.7;LANMAC=02:11:22:33:44:5E;WAN1MAC=02:11:22:33:44:78;"
              "WAN2MAC=02:11:22:33:44:79;LANGUAGEINFO=en;SSID=Lab1;PIN=12345670;"
              "WPA_PW=Wifi-secret1;DATA=1000,2000;COUNTRY=US;MAXPOWER=2;MAXPOWER_2G=2;"
              "MAXPOWER_5G=1;SN=123456789012345678;RFTestFlag=1;ThroughputTestFlag=1;"
              "FinishTestFlag=0;BootWaitFlag=1;MeshID=lab-mesh;MeshPW=Mesh-secret9;"
              "MeshGroupSn=G-0001");
    // Waits for the last field of the echo before the log is copied. Without this, the searches
    // for absent pass phrases could succeed just because the echo had not arrived yet.
    ASSERT_TRUE(rig.logged("MeshGroupSn=G-0001]")) << rig.log();
    std::string log = rig.log();
    EXPECT_EQ(log.find("Wifi-secret1"), std::string::npos) << log;
    EXPECT_EQ(log.find("Mesh-secret9"), std::string::npos) << log;
    EXPECT_NE(log.find("WPA_PW=******;DATA=1000,2000"), std::string::npos) << log;

    // More WAN ports than fit in the list: the entries that fit whole.
    rig.set("wans.flag", "6");
    // Ports 3 to 6 get addresses ending in 73 to 76. An entry such as WAN3MAC=02:11:22:33:44:73
    // takes 26 characters with its semicolon, so the four that are kept take 104 and a fifth would
    // bring the list to 130.
    for (int k = 3; k <= 6; k++)
        rig.set("wan" + std::to_string(k) + ".macaddr", "02:11:22:33:44:7" + std::to_string(k));
    std::string report = rig.station("Kelvo_mfg htmlVersionInfo").text;
    // LANGUAGEINFO directly after the fourth address shows that no piece of a fifth entry was left
    // in the list.
    EXPECT_NE(report.find(";WAN4MAC=02:11:22:33:44:74;LANGUAGEINFO=en;"), std::string::npos)
        << report;
    EXPECT_EQ(report.find("WAN5MAC"), std::string::npos) << report;
    EXPECT_TRUE(rig.logged("WAN list holds 4 of 6 ports: no room for more")) << rig.log();
}

// Pass phrases that hold ";" and "=" travel whole in the report and are
// masked whole in its echo.
TEST_F(ChecksTest, PassPhrasesWithFieldSeparatorsAreMaskedInTheEcho)
{
    Rig rig;
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    // The values are set under their report names through the station, and the rig quotes the
    // command so that the shell does not split it at the semicolon. A mask that ended at the first
    // ";" would leave Z=leakme1 readable.
    ASSERT_EQ(rig.station("nvram set WPA_PW pw;Z=leakme1").text, "success");
    ASSERT_EQ(rig.station("nvram set MeshPW m;Q=leakme2").text, "success");
    std::string report = rig.station("Kelvo_mfg htmlVersionInfo").text;
    EXPECT_NE(report.find(";WPA_PW=pw;Z=leakme1;DATA="), std::string::npos) << report;
    EXPECT_NE(report.find(";MeshPW=m;Q=leakme2;MeshGroupSn="), std::string::npos) << report;
    ASSERT_TRUE(rig.logged("MeshGroupSn=]")) << rig.log();
    std::string log = rig.log();
    // Both phrases contain "leakme", so one search covers them. It runs over the whole log, and so
    // also over whatever the agent logged for the two nvram set commands.
    EXPECT_EQ(log.find("leakme"), std::string::npos) << log;
    EXPECT_NE(log.find(";WPA_PW=******;DATA="), std::string::npos) << log;
    EXPECT_NE(log.find(";MeshPW=******;MeshGroupSn="), std::string::npos) << log;
}

TEST_F(ChecksTest, FactoryReportOfAnEmptyUnitHasEmptyFields)
{
    Rig rig;
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    // With no wans.flag there are no WANnMAC entries at all, while DATA keeps its comma. The power
    // fields and RFTestFlag fall back to 0, but the other flags stay empty, and the reply is still
    // a success.
    EXPECT_EQ(rig.station("Kelvo_mfg htmlVersionInfo").text,
              "success:HV=V1.0;SV=;LANMAC=;LANGUAGEINFO=;SSID=;PIN=;WPA_PW=;DATA=,;COUNTRY=;"
              "MAXPOWER=0;MAXPOWER_2G=0;MAXPOWER_5G=0;SN=;RFTestFlag=0;ThroughputTestFlag=;"
              "FinishTestFlag=;BootWaitFlag=;MeshID=;MeshPW=;MeshGroupSn=");
    EXPECT_TRUE(rig.logged("Failed to get HW_NIC0_ADDR from apmib.")) << rig.log();
    EXPECT_TRUE(rig.logged("Failed to get KV_ATE_SN from apmib.")) << rig.log();
}

// Each row: the ports as iofctl sets them, "sys.ports", and the report.
TEST_F(ChecksTest, PortReportFollowsTheLinks)
{
    Rig rig;
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    // Row two gives port 3 twice, the second time to make its reading fail: it still counts in
    // LanNum=2 and shows as Lan2=error. Port 9 in "0923" does not exist and takes no slot, and the
    // speed 4 leaves a gap in UP__FULL. Row three counts five WAN ports but has slots for only
    // four.
    struct {
        std::vector<std::string> ports;
        std::string order;
        std::string report;
    } cases[] = {
        {{"0 wan up 1000 full", "1 lan down"},
         "01",
         "success:WanNum=1;LanNum=1;Wan1=UP_1000M_FULL;Wan2=;Wan3=;Wan4=;Lan1=DOWN;Lan2=;Lan3=;"
         "Lan4=;Lan5=;Lan6=;Lan7=;Lan8=;END"},
        {{"0 wan up 4 full", "2 lan up 100 half", "3 lan up 10 full", "3 error"},
         "0923",
         "success:WanNum=1;LanNum=2;Wan1=UP__FULL;Wan2=;Wan3=;Wan4=;Lan1=UP_100M_HALF;"
         "Lan2=error;Lan3=;Lan4=;Lan5=;Lan6=;Lan7=;Lan8=;END"},
        {{"0 wan up 10 full", "1 wan down", "2 wan up 100 full", "3 wan up 1000 half",
          "4 wan up 1000 full", "5 lan up 1000 full"},
         "012345",
         "success:WanNum=5;LanNum=1;Wan1=UP_10M_FULL;Wan2=DOWN;Wan3=UP_100M_FULL;"
         "Wan4=UP_1000M_HALF;Lan1=UP_1000M_FULL;Lan2=;Lan3=;Lan4=;Lan5=;Lan6=;Lan7=;Lan8=;END"},
        {{},
         "",
         "success:WanNum=0;LanNum=0;Wan1=;Wan2=;Wan3=;Wan4=;Lan1=;Lan2=;Lan3=;Lan4=;"
         "Lan5=;Lan6=;Lan7=;Lan8=;END"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.order);
        // Clears what the row before left, since all rows share one root and one agent. Row three,
        // for example, uses port 3 again, which row two left failing.
        for (int p = 0; p <= 9; p++)
            rig.iofctl("port " + std::to_string(p) + " remove");
        for (const std::string &p : c.ports)
            ASSERT_EQ(rig.iofctl("port " + p), 0) << p;
        // The order is changed while the agent runs, so the report has to follow the stored value
        // without a restart.
        rig.set("sys.ports", c.order);
        EXPECT_EQ(rig.station("Kelvo_mfg LanWanInfo").text, c.report);
    }
    EXPECT_TRUE(rig.logged("Failed to iof_port_status_get(3)")) << rig.log();
}

TEST_F(ChecksTest, FlashCheckLooksForTheConfigurationMount)
{
    Rig rig;
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    // No mount table exists yet, and that must give an error as well. The next table lacks /cfg,
    // and the third adds just that line, so it alone turns the reply to success. The last
    // spelling, all in capitals, is the one that proves case is ignored.
    EXPECT_EQ(rig.station("Kelvo_mfg check NandFlash").text, "error:");
    rig.root().write("/proc/mounts", "/dev/sda1 /media/sda1 vfat rw 0 0\n");
    EXPECT_EQ(rig.station("Kelvo_mfg Check nandflash").text, "error:");
    rig.root().write("/proc/mounts",
                     "/dev/sda1 /media/sda1 vfat rw 0 0\n/dev/mtdblock5 /cfg jffs2 rw 0 0\n");
    EXPECT_EQ(rig.station("Kelvo_mfg CHECK NANDFLASH").text, "success");
}

// A USB stick on bus 1, mounted at /media/sda1, with a 50,000,000-byte file.
TEST_F(ChecksTest, UsbReadTestMeasuresTheFile)
{
    Rig rig;
    // Set before the agent starts. It keeps the wait for a missing stick short enough for the last
    // check to answer within the client's 10000 ms.
    rig.set("ate.usb.wait", "2");
    rig.root().write("/sys/bus/usb/devices/1-1/idProduct", "5567\n");
    rig.root().write("/sys/bus/usb/devices/1-1/idVendor", "0781\n");
    // Starts empty, so the "0" read back later must have been written during the check.
    rig.root().write("/proc/sys/vm/drop_caches", "");
    rig.root().write("/proc/mounts", "/dev/mtdblock5 /cfg jffs2 rw 0 0\n"
                                     "/dev/sda1 /media/sda1 vfat rw 0 0\n");
    rig.root().write("/media/sda1/disk.bin", "");
    // Extends the empty file to its full length without writing data, so the test has 50,000,000
    // bytes to read at little cost.
    ASSERT_EQ(truncate(rig.file("/media/sda1/disk.bin").c_str(), 50000000), 0);
    rig.root().write("/cfg/other.bin", "not on a USB disk");
    ASSERT_TRUE(rig.start_agent()) << rig.log();

    EXPECT_EQ(rig.station("Kelvo_mfg CHECK usb disk.bin", 10000).text, "success");
    ASSERT_TRUE(rig.logged("usb test result:total=50000000,diff_time=")) << rig.log();
    std::string log = rig.log();
    long total = 0, micros = 0, speed = -1;
    // The search cannot miss, because the wait above has already seen this text. All three numbers
    // must be converted, or the comparison below would use the initial values.
    ASSERT_EQ(sscanf(log.c_str() + log.find("usb test result:"),
                     "usb test result:total=%ld,diff_time=%ld,%ld", &total, &micros, &speed),
              3);
    // The speed is a whole-number division, with a time of 0 counted as 1: 50,000,000 over a time
    // of 25,000 would give 2000.
    EXPECT_EQ(speed, total / (micros > 0 ? micros : 1));
    EXPECT_NE(log.find("pid = 5567: vid = 0781"), std::string::npos) << log;
    EXPECT_NE(log.find("devname=/dev/sda1, mount path=/media/sda1"), std::string::npos) << log;
    EXPECT_EQ(rig.root().read("/proc/sys/vm/drop_caches"), "0");

    // USB3.0 must match exactly, although "usb" was accepted above. The file other.bin exists, but
    // under /cfg, so it counts as not found. The path with ".." leads to the key file that the rig
    // did create, so its own error shows that the name was refused, not that the file was missing.
    struct {
        std::string command;
        std::string reply;
    } cases[] = {
        {"Kelvo_mfg check USB3.0 disk.bin", "success"},
        {"Kelvo_mfg check usb3.0 disk.bin", "error:"},
        {"Kelvo_mfg check USB missing.bin", "error:no test file on a USB disk"},
        {"Kelvo_mfg check USB other.bin", "error:no test file on a USB disk"},
        {"Kelvo_mfg check USB ../../etc/ate/message.key", "error:bad test file name"},
        {"Kelvo_mfg check USB", "error:no test file named"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rig.station(c.command, 10000).text, c.reply) << c.command;

    // The stick goes: the wait for it is bounded.
    ASSERT_EQ(harness::sh("rm -r " + rig.file("/sys/bus/usb/devices/1-1")), 0);
    // Only the device entry was removed. The mount line and the file are still there, so this
    // reply shows that the device is looked for before the file.
    EXPECT_EQ(rig.station("Kelvo_mfg check USB disk.bin", 10000).text, "error:no USB device found");
    EXPECT_TRUE(rig.agent().running());
}

// The sub-commands' case rules, each row a command and its reply.
TEST_F(ChecksTest, SubCommandsMatchAsTheirRulesSay)
{
    Rig rig;
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    // The word "check" matches in any case, but WPSButton, WIFIButton and LED must be spelled
    // exactly, unlike NandFlash. The report name htmlVersionInfo is exact too, and a missing
    // sub-command or item is an error.
    struct {
        std::string command;
        std::string reply;
    } cases[] = {
        {"Kelvo_mfg check WPSButton", "success"},
        {"Kelvo_mfg CHECK WPSButton", "success"},
        {"Kelvo_mfg check wpsbutton", "error:"},
        {"Kelvo_mfg check WIFIButton", "success"},
        {"Kelvo_mfg check WifiButton", "error:"},
        {"Kelvo_mfg check LED", "success"},
        {"Kelvo_mfg check led", "error:"},
        {"Kelvo_mfg htmlversioninfo", "error:"},
        {"Kelvo_mfg check", "error:"},
        {"Kelvo_mfg", "error:"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rig.station(c.command).text, c.reply) << c.command;
    // This name ignores case, unlike htmlVersionInfo. Searching backwards from position 0 can
    // match only at the start, so this is a prefix test; no ports are set up here, hence WanNum=0.
    EXPECT_EQ(rig.station("Kelvo_mfg lanwaninfo").text.rfind("success:WanNum=0;", 0), 0u);
}
