// The agent's small pure helpers and the simulated driver, in process over a
// scratch root: address stepping and alignment, speed texts, the USB speed,
// radio command extraction, file sizes, mount checks and the driver's state.
#include "ate_checks.h"
#include "ate_radio.h"
#include "ate_setters.h"
#include "ate_types.h"

#include "harness.h"
#include "iof.h"
#include "sys.h"
#include "sysinfo.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// One root for the whole program. The tests below keep to paths of their own, because what one
// writes stays for the others.
harness::TempRoot &scratch_root()
{
    static harness::TempRoot root;
    return root;
}

std::string mac_text(const unsigned char *m)
{
    // Six pairs of digits, five colons and the final zero make 18 bytes.
    char out[18];
    return mac_bin_to_str(m, out, sizeof(out));
}

// The index names the byte where the step of one starts; 5 is the last byte. The checks are EXPECT
// because gtest's ASSERT macros return without a value, which a function returning a string can't
// do.
std::string stepped(const char *start, int index)
{
    unsigned char m[6];
    EXPECT_TRUE(mac_str_to_bin(start, m));
    EXPECT_EQ(ifaddrs_mac_increase(m, index), 0);
    return mac_text(m);
}

} // namespace

// The device part (bytes 3 to 5) carries and wraps; the maker's part never
// changes.
TEST(AddressStepping, CarriesWithinTheDevicePart)
{
    struct {
        const char *from;
        const char *to;
    } cases[] = {
        {"02:11:22:33:44:5E", "02:11:22:33:44:5F"},
        {"02:11:22:33:44:FF", "02:11:22:33:45:00"},
        {"02:11:22:33:FF:FF", "02:11:22:34:00:00"},
        {"02:11:22:FF:FF:FF", "02:11:22:00:00:00"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stepped(c.from, 5), c.to) << c.from;
    unsigned char m[6] = {};
    // Byte 2 belongs to the maker's part, so a step starting there is refused, as is a null
    // address.
    EXPECT_EQ(ifaddrs_mac_increase(m, 2), -1);
    EXPECT_EQ(ifaddrs_mac_increase(nullptr, 5), -1);
}

TEST(AddressAlignment, MakesRoomForTheBssesInTheLowNibble)
{
    // With n = 8, 5F has no room for eight addresses before the low nibble overflows and moves up
    // to 60; 68 fits exactly, 68 to 6F, and stays; 69 would run past 6F and moves to 70. Moving up
    // can carry, F9 to 45:00, and wraps within the last three bytes. With 0 or 1 nothing moves,
    // and counts outside 0 to 16 are refused.
    struct {
        const char *from;
        int n;
        int rc;
        const char *to;
    } cases[] = {
        {"02:11:22:33:44:5F", 8, 0, "02:11:22:33:44:60"},
        {"02:11:22:33:44:68", 8, 0, "02:11:22:33:44:68"},
        {"02:11:22:33:44:69", 8, 0, "02:11:22:33:44:70"},
        {"02:11:22:33:44:F9", 8, 0, "02:11:22:33:45:00"},
        {"02:11:22:33:44:5F", 1, 0, "02:11:22:33:44:5F"},
        {"02:11:22:33:44:5F", 0, 0, "02:11:22:33:44:5F"},
        {"02:11:22:33:44:51", 16, 0, "02:11:22:33:44:60"},
        {"02:11:22:FF:FF:F1", 16, 0, "02:11:22:00:00:00"},
        {"02:11:22:33:44:51", 17, -1, "02:11:22:33:44:51"},
        {"02:11:22:33:44:51", -1, -1, "02:11:22:33:44:51"},
    };
    for (const auto &c : cases) {
        unsigned char m[6];
        ASSERT_TRUE(mac_str_to_bin(c.from, m));
        EXPECT_EQ(align_mac_for_bss(m, c.n), c.rc) << c.from << " n=" << c.n;
        // Checked for the refused rows too: after -1 the address must be unchanged.
        EXPECT_EQ(mac_text(m), c.to) << c.from << " n=" << c.n;
    }
}

TEST(PortSpeed, CodesGiveTheirTexts)
{
    // Unknown codes give an empty text, not a null pointer, which EXPECT_STREQ would tell apart
    // from "".
    struct {
        int code;
        const char *text;
    } cases[] = {{1, "10M"}, {2, "100M"}, {3, "1000M"}, {4, ""}, {0, ""}, {-1, ""}};
    for (const auto &c : cases)
        EXPECT_STREQ(port_speed_str(c.code), c.text) << c.code;
}

// Bytes per microsecond; a zero duration must not stop the agent.
TEST(UsbSpeed, IsBytesPerMicrosecond)
{
    // Integer division drops the fraction: 50000000 / 3000000 gives 16, and 1000 / 2000 gives 0. A
    // duration of 0 gives the size itself, as if it were 1 microsecond.
    struct {
        long size, micros, speed;
    } cases[] = {
        {50000000, 2500000, 20},
        {50000000, 3000000, 16},
        {1000, 2000, 0},
        {50000000, 0, 50000000},
        {0, 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ate_usb_speed(c.size, c.micros), c.speed) << c.size << "/" << c.micros;
}

TEST(RadioCommand, IsTheTextFromTheSecondWord)
{
    // Words end at blanks, not after "qca": "qcatx" is a whole first word, so the command in
    // "qcatx 5" is "5". Blanks before the second word are dropped, while those after it, such as
    // the tab, are kept as they are.
    struct {
        const char *text;
        int rc;
        const char *command;
    } cases[] = {
        {"qca tx 5 2412", 0, "tx 5 2412"},
        {"qca  tx\t5", 0, "tx\t5"},
        {"qca a 1", 0, "a 1"},     // not where "a" first occurs
        {"qca qca x", 0, "qca x"}, // nor where "qca" does
        {"qcatx 5", 0, "5"},
        {"qca", -1, ""},
        {"qca   ", -1, ""},
        {"", -1, ""},
    };
    for (const auto &c : cases) {
        // Left unset on purpose of the check below: the function must write an empty string even
        // when it returns -1.
        char command[ATE_QCA_CMD_SIZE];
        EXPECT_EQ(qca_extract_cmd(c.text, command, sizeof(command)), c.rc) << c.text;
        EXPECT_STREQ(command, c.command) << c.text;
    }
    std::string huge = "qca " + std::string(1500, 'y');
    char command[ATE_QCA_CMD_SIZE];
    // A command that doesn't fit has its own code, -2, so that a caller can tell it from a missing
    // one, -1. A null text counts as missing.
    EXPECT_EQ(qca_extract_cmd(huge.c_str(), command, sizeof(command)), -2);
    EXPECT_EQ(qca_extract_cmd(nullptr, command, sizeof(command)), -1);
}

// The factory report goes out after "success:" whole or not at all: one
// longer than its room is refused with its reason, never cut.
TEST(FactoryReport, OneThatDoesNotFitIsRefusedNotCut)
{
    scratch_root();
    struct {
        int size, result;
        std::string start;
    } cases[] = {
        {ATE_BUF_SIZE, ATE_RESULT_OK_TEXT, "HV=V1.0;SV="},
        {64, ATE_RESULT_ERROR, "report too long: more than 63 characters"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        char out[ATE_BUF_SIZE] = "";
        EXPECT_EQ(check_htmlVersionInfo(out, c.size), c.result);
        EXPECT_EQ(std::string(out).rfind(c.start, 0), 0u) << out;
    }
}

TEST(FileSize, CountsFilesAndFoldersOnly)
{
    harness::TempRoot &root = scratch_root();
    root.write("/media/a/ten.bin", "0123456789");
    root.write("/media/a/empty.bin", "");
    ASSERT_EQ(harness::sh("mkfifo " + root.file("/media/a/pipe")), 0);
    EXPECT_EQ(checkFileExist(root.file("/media/a/ten.bin").c_str()), 10);
    // An empty file counts as 1, because 0 already means that there is nothing to count, as for
    // the pipe and the missing name.
    EXPECT_EQ(checkFileExist(root.file("/media/a/empty.bin").c_str()), 1);
    // The size of a folder depends on the file system, so just its sign is checked.
    EXPECT_GT(checkFileExist(root.file("/media/a").c_str()), 0);
    EXPECT_EQ(checkFileExist(root.file("/media/a/pipe").c_str()), 0);
    EXPECT_EQ(checkFileExist(root.file("/media/a/none").c_str()), 0);
    EXPECT_EQ(checkFileExist(nullptr), 0);
}

TEST(DeviceFacts, MountsAndVersionComeFromTheRoot)
{
    harness::TempRoot &root = scratch_root();
    // One mount point is written with a final slash and one without, and the lookups below do the
    // opposite, so a match must ignore that slash on either side. "/media" and "/cf" are mere
    // beginnings of mounted paths and must not match.
    root.write("/proc/mounts", "/dev/mtdblock5 /cfg/ jffs2 rw 0 0\n"
                               "/dev/sda1 /media/sda1 vfat rw 0 0\n");
    EXPECT_NE(prod_check_mount_exist("/cfg"), 0);
    EXPECT_NE(prod_check_mount_exist("/media/sda1/"), 0);
    EXPECT_EQ(prod_check_mount_exist("/media"), 0);
    EXPECT_EQ(prod_check_mount_exist("/cf"), 0);
    char version[64];
    // Has to run before the version file is written below. A failed read must still leave an empty
    // string in the buffer.
    EXPECT_EQ(get_prod_version(version, sizeof(version)), -1);
    EXPECT_STREQ(version, "");
    // Just the first line is the version; the line break and the build line must not end up in it.
    root.write("/etc/prod_version", "V2.1.0.7\nbuild 5\n");
    EXPECT_EQ(get_prod_version(version, sizeof(version)), 0);
    EXPECT_STREQ(version, "V2.1.0.7");
}

TEST(Driver, KeepsWhatItWasToldWhereToolsCanSeeIt)
{
    harness::TempRoot &root = scratch_root();
    EXPECT_EQ(std::string(iof_state_dir()), root.file("/var/run/iof"));
    EXPECT_EQ(iof_gpio_set(7, 16), IOF_OK);
    int v = 0;
    EXPECT_EQ(iof_gpio_get(7, "value", &v), IOF_OK);
    EXPECT_EQ(v, 16);
    EXPECT_EQ(root.read("/var/run/iof/gpio/7/value"), "16\n");
    // A pin that was never set is an error, not a value of 0.
    EXPECT_NE(iof_gpio_get(8, "value", &v), IOF_OK);

    const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x5e};
    unsigned char back[6] = {};
    EXPECT_EQ(iof_mac_addr_set(mac), IOF_OK);
    EXPECT_EQ(iof_mac_addr_get(back), IOF_OK);
    EXPECT_EQ(mac_text(back), "02:11:22:33:44:5E");

    // A failing call, as a test makes it fail.
    root.write("/var/run/iof/fail/gpio_set", "");
    // The presence of fail/gpio_set is what makes the call fail; its content is empty. The file
    // isn't removed, so later gpio_set calls on this root would fail too. The pin's file must
    // still hold 16, not 17.
    EXPECT_NE(iof_gpio_set(7, 17), IOF_OK);
    EXPECT_EQ(root.read("/var/run/iof/gpio/7/value"), "16\n");

    // The files stand in for the ports: speed=3 reads as 1000M and duplex=1 as half duplex. Port 1
    // has a role but reports an error, and port 2 has no file.
    root.write("/var/run/iof/port/0", "role=wan link=1 speed=3 duplex=1\n");
    root.write("/var/run/iof/port/1", "role=lan error\n");
    iof_port_status_t st;
    ASSERT_EQ(iof_port_status_get(0, &st), IOF_OK);
    EXPECT_EQ(st.link, IOF_LINK_UP);
    EXPECT_EQ(st.speed, IOF_SPEED_1000M);
    EXPECT_EQ(st.duplex, IOF_DUPLEX_HALF);
    EXPECT_NE(iof_port_status_get(1, &st), IOF_OK);
    EXPECT_NE(iof_port_status_get(2, &st), IOF_OK);
    // The role is found independently of the status: port 1 counts as a LAN port although its
    // status call fails. A port without a file is neither WAN nor LAN.
    EXPECT_TRUE(phyid_is_wan(0));
    EXPECT_FALSE(phyid_is_lan(0));
    EXPECT_TRUE(phyid_is_lan(1));
    EXPECT_FALSE(phyid_is_wan(2) || phyid_is_lan(2));

    // The button's attribute appears once the driver handles the button.
    EXPECT_FALSE(root.exists("/sys/devices/virtual/misc/kfx_gpio/gpio_base/reset_btn/act_time"));
    // The attribute must be absent just before this call and present just after it, which shows
    // that this call creates it.
    EXPECT_EQ(iof_gpio_set_start(IOF_BTN_RST, 1), IOF_OK);
    EXPECT_TRUE(root.exists("/sys/devices/virtual/misc/kfx_gpio/gpio_base/reset_btn/act_time"));
}
