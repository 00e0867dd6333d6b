// The system tools: reboot requests are recorded and never reboot a machine
// that is not a real router; restores bring back the factory state.
#include "systool.h"

#include "cfm.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace
{

// Built on first use and then shared by all tests of this program, so files and keys written by
// one test are still there in the next.
harness::TempRoot &scratch_root()
{
    static harness::TempRoot root;
    return root;
}

// Counts occurrences, not lines: two on one line count as 2. The search moves on by one character,
// so overlapping matches count as well.
int count_lines_with(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

} // namespace

TEST(Systool, RebootRequestsAreRecordedAndTheMachineStaysUp)
{
    harness::TempRoot &root = scratch_root();
    // Even a root that claims to be a real router is not "/".
    ASSERT_EQ(__wrap_SetValue(SYSTOOL_REAL_ROUTER_KEY, "1"), 0);
    // The key alone doesn't make a real router. This has to hold before the two reboot calls
    // below, which run in the test's own process.
    EXPECT_EQ(systool_is_real_router(), 0);
    EXPECT_EQ(systool_reboot(), SYSTOOL_OK);
    EXPECT_EQ(systool_restore_reboot(), SYSTOOL_OK);
    std::string log = root.read(SYSTOOL_LOG_FILE);
    // The leading space keeps the two requests apart: " reboot by " doesn't match inside "
    // restore_reboot by ", where an underscore stands before "reboot". The "recorded" text is
    // expected twice, once for each request.
    EXPECT_EQ(count_lines_with(log, " reboot by "), 1) << log;
    EXPECT_EQ(count_lines_with(log, " restore_reboot by "), 1) << log;
    EXPECT_EQ(count_lines_with(log, "recorded, not a real router"), 2) << log;
    // Restoring and rebooting also runs both restores, and each leaves its own log entry.
    EXPECT_NE(log.find(" restore_db by "), std::string::npos) << log;
    EXPECT_NE(log.find(" restore_pic by "), std::string::npos) << log;
}

TEST(Systool, RestoreDbBringsBackTheRecordedDefaults)
{
    // Called only to have the root in place, since the configuration calls below are given no
    // path.
    scratch_root();
    ASSERT_EQ(prod_cfm_set_val("wan1.dynamicMTU", "1400"), 0);
    ASSERT_GE(cfms_set_default_cfg("wan1.dynamicMTU", "1480"), 0);
    // A key with no recorded default. The restore must remove it, while the MTU goes from 1400
    // back to its default 1480.
    ASSERT_EQ(__wrap_SetValue("scratch.key", "x"), 0);
    EXPECT_EQ(systool_restore_db(), SYSTOOL_OK);
    char buf[32];
    GetValue("wan1.dynamicMTU", buf);
    EXPECT_STREQ(buf, "1480");
    EXPECT_EQ(GetValue("scratch.key", buf), 0);
}

TEST(Systool, RestorePicReplacesThePicturesByTheFactoryOnes)
{
    harness::TempRoot &root = scratch_root();
    // These names don't occur in the factory set, so copying the factory pictures over the folder
    // wouldn't remove them. The restore has to delete the uploads as well.
    root.write("/cfg/webpush/webAuthLogo1.jpg", "uploaded");
    root.write("/cfg/webpush/webAuthPic11.jpg", "uploaded");
    root.write(std::string(SYSTOOL_FACTORY_PIC_DIR) + "/webAuthLogo.jpg", "factory logo");
    root.write(std::string(SYSTOOL_FACTORY_PIC_DIR) + "/webAuthPic1.jpg", "factory pic");
    EXPECT_EQ(systool_restore_pic(), SYSTOOL_OK);
    EXPECT_FALSE(root.exists("/cfg/webpush/webAuthLogo1.jpg"));
    EXPECT_FALSE(root.exists("/cfg/webpush/webAuthPic11.jpg"));
    EXPECT_EQ(root.read("/cfg/webpush/webAuthLogo.jpg"), "factory logo");
    EXPECT_EQ(root.read("/cfg/webpush/webAuthPic1.jpg"), "factory pic");
}

TEST(Systool, DoFileCmdReplacesOrAppends)
{
    harness::TempRoot &root = scratch_root();
    std::string path = root.file("/var/file.txt");
    EXPECT_EQ(do_file_cmd(path.c_str(), DO_FILE_REPLACE, "%d", 1234), SYSTOOL_OK);
    // The second text is shorter on purpose: a write that didn't truncate the file would leave
    // "4234".
    EXPECT_EQ(do_file_cmd(path.c_str(), DO_FILE_REPLACE, "%d", 42), SYSTOOL_OK);
    EXPECT_EQ(root.read("/var/file.txt"), "42");
    EXPECT_EQ(do_file_cmd(path.c_str(), DO_FILE_APPEND, "Restore\n"), SYSTOOL_OK);
    EXPECT_EQ(do_file_cmd(path.c_str(), DO_FILE_APPEND, "Restore\n"), SYSTOOL_OK);
    EXPECT_EQ(root.read("/var/file.txt"), "42Restore\nRestore\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    std::string big(5000, 'x');
    // The text must be found too long before the file is opened for replacing, or the old content
    // would already be lost.
    EXPECT_EQ(do_file_cmd(path.c_str(), DO_FILE_REPLACE, "%s", big.c_str()), SYSTOOL_FAILED);
    EXPECT_EQ(root.read("/var/file.txt"), "42Restore\nRestore\n")
        << "a refused write changes nothing";
    // A missing folder is reported, not created, and a mode that is neither replace nor append is
    // refused.
    EXPECT_EQ(do_file_cmd(root.file("/no/such/dir/f").c_str(), DO_FILE_REPLACE, "x"),
              SYSTOOL_FAILED);
    EXPECT_EQ(do_file_cmd(path.c_str(), 7, "x"), SYSTOOL_FAILED);
}
