// The configuration store and the factory area, in-process and through the
// cfm tool (another process sees a set at once).
#include "cfm.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

harness::TempRoot *g_root;

// Returns only what the tool printed; tests that need its exit status call harness::sh themselves.
std::string cfm(const std::string &args)
{
    std::string out;
    harness::sh(harness::bin("cfm") + " " + args, &out, g_root->path());
    return out;
}

TEST(Cfm, UnsetReadsEmptyAndZero)
{
    // The buffer starts with text in it, so the empty string below shows that GetValue clears it
    // for a missing key.
    char buf[8] = "junk";
    EXPECT_FALSE(GetValue("never.set", buf));
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(prod_cfm_get_int_val("never.set"), 0);
}

TEST(Cfm, SetIsSeenByOtherProcessesAndCommitClearsTheMark)
{
    ASSERT_EQ(__wrap_SetValue("lan.ip", "192.168.1.1"), 0);
    EXPECT_EQ(cfm("get lan.ip"), "192.168.1.1\n");
    EXPECT_NE(cfm("list").find("*lan.ip=192.168.1.1"), std::string::npos);
    CommitCfm();
    std::string list = cfm("list");
    EXPECT_NE(list.find("lan.ip=192.168.1.1"), std::string::npos);
    // The search above would also match a line that still has its star, so this one is what proves
    // the commit.
    EXPECT_EQ(list.find("*lan.ip"), std::string::npos);

    // Now the other direction: the tool writes and this process reads, then a negative number goes
    // back through the tool with its sign intact.
    cfm("set qos.mac 1");
    EXPECT_EQ(prod_cfm_get_int_val("qos.mac"), 1);
    EXPECT_EQ(prod_cfm_set_int_val("qos.mac", -3), 0);
    EXPECT_EQ(cfm("get qos.mac"), "-3\n");
}

// Values read are kept until the store changes: a set or an unset by
// another process is read at once, also right after the same key was read.
TEST(Cfm, AValueReadAgainAfterAnotherProcessChangedIt)
{
    char buf[32];
    for (const char *value : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        cfm(std::string("set kept.key ") + value);
        // The second pass reads a key that was just read, so a kept value must be right too, and
        // the next set must still replace it.
        for (int i = 0; i < 2; i++) {
            ASSERT_TRUE(GetValue("kept.key", buf));
            EXPECT_STREQ(buf, value);
        }
    }
    cfm("unset kept.key");
    EXPECT_FALSE(GetValue("kept.key", buf));
    EXPECT_EQ(__wrap_SetValue("kept.key", "mine"), 0);
    ASSERT_TRUE(GetValue("kept.key", buf));
    EXPECT_STREQ(buf, "mine");
    EXPECT_EQ(cfm("get kept.key"), "mine\n");
}

TEST(Cfm, ALongValueIsCutToTheBuffer)
{
    __wrap_SetValue("long", "0123456789abcdef");
    // Eight bytes hold seven characters and the terminator, so "0123456" is what remains of the
    // sixteen.
    char small[8];
    EXPECT_TRUE(GetValue("long", small));
    EXPECT_STREQ(small, "0123456");
}

TEST(Cfm, DefaultsComeBackOnRestore)
{
    prod_cfm_set_val("SSID", "factory-net");
    // The default is recorded before the value changes, so the restore has something to return to.
    // "extra" gets no default and must be gone afterwards.
    ASSERT_GE(cfms_set_default_cfg("SSID", "factory-net"), 0);
    prod_cfm_set_val("SSID", "changed");
    prod_cfm_set_val("extra", "x");
    ASSERT_EQ(cfm_restore_defaults(), 0);
    char buf[32];
    GetValue("SSID", buf);
    EXPECT_STREQ(buf, "factory-net");
    EXPECT_FALSE(GetValue("extra", buf));
}

TEST(Cfm, FactoryAreaIsApart)
{
    EXPECT_TRUE(ApmibSetValue("HW_NIC0_ADDR", "00:11:22:33:44:55"));
    char buf[32];
    // The same key is looked up in both stores: a factory value must not show through in the
    // ordinary one. The tool reaches the factory area with -f.
    EXPECT_FALSE(GetValue("HW_NIC0_ADDR", buf));
    EXPECT_TRUE(ApmibGetValue("HW_NIC0_ADDR", buf));
    EXPECT_STREQ(buf, "00:11:22:33:44:55");
    EXPECT_EQ(cfm("-f get HW_NIC0_ADDR"), "00:11:22:33:44:55\n");
    EXPECT_EQ(ApmibCommitCfm(), 0);
}

// The first opener of a store that another process is writing while it is
// not yet in WAL mode: the switch answers BUSY at once, and is tried again
// until the writer is done, instead of failing the read.
TEST(Cfm, TheFirstOpenWaitsForAWriterOfAFileNotYetInWalMode)
{
    harness::TempRoot root(false);
    std::string db = root.file("/cfg/cfm.db");
    ASSERT_EQ(harness::sh("sqlite3 '" + db +
                          "' \"CREATE TABLE kv(key TEXT PRIMARY KEY, value TEXT NOT NULL, dirty "
                          "INTEGER NOT NULL DEFAULT 1); INSERT INTO kv(key, value) VALUES "
                          "('lan.ip', '10.1.1.1')\""),
              0);
    root.write("/var/run/hold.sql", "BEGIN IMMEDIATE;\nINSERT INTO kv(key, value) VALUES "
                                    "('held', '1');\n.shell touch '" +
                                        root.file("/var/run/held") +
                                        "'\n.shell sleep 1\nCOMMIT;\n");
    harness::Process writer(
        {"/bin/sh", "-c", "sqlite3 '" + db + "' < '" + root.file("/var/run/hold.sql") + "'"});
    ASSERT_TRUE(harness::wait_until([&] { return root.exists("/var/run/held"); }));
    std::string out;
    EXPECT_EQ(harness::sh(harness::bin("cfm") + " get lan.ip", &out, root.path()), 0);
    EXPECT_EQ(out, "10.1.1.1\n");
    EXPECT_EQ(writer.wait(), 0);
}

TEST(Cfm, ToolRefusesBadUse)
{
    // The two exit codes let a script tell an unknown command, 2, from a key that is not set, 1.
    EXPECT_EQ(harness::sh(harness::bin("cfm") + " frobnicate 2>/dev/null", nullptr, g_root->path()),
              2);
    EXPECT_EQ(harness::sh(harness::bin("cfm") + " get no.such.key", nullptr, g_root->path()), 1);
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Lives in main so that it outlasts the tests. They share this one root, so a new test should
    // use keys of its own.
    harness::TempRoot root;
    g_root = &root;
    return RUN_ALL_TESTS();
}
