// The radio test bridge through the agent, against the stand-in of the radio
// test tool on the two pipes of the scratch root.
#include "ate_rig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

using ate_rig::Rig;

namespace
{

class RadioTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { harness::enter_private_netns(); }
};

std::unique_ptr<harness::Process> start_tool(const Rig &rig)
{
    auto tool = std::make_unique<harness::Process>(
        std::vector<std::string>{harness::bin("ate_radio_standin")}, rig.root().path());
    EXPECT_TRUE(tool->wait_output("ready")) << tool->err();
    return tool;
}

std::string commands_seen(const Rig &rig)
{
    return rig.root().exists("/var/log/radio_standin.log")
               ? rig.root().read("/var/log/radio_standin.log")
               : "";
}

} // namespace

TEST_F(RadioTest, CommandsAreRelayedAndAnswered)
{
    Rig rig;
    rig.set("ate.art.answer_wait_ms", "1000");
    auto tool = start_tool(rig);
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    EXPECT_TRUE(rig.logged("init_platform success!")) << rig.log();
    EXPECT_EQ(rig.get_factory("KV_RF_TSFLAG"), "0") << "an empty flag is stored as 0";

    struct {
        std::string command;
        std::string reply;
        std::string relayed; // what the tool received, or "" for nothing
    } cases[] = {
        {"qca tx 5 2412", "success:answer:tx 5 2412\nCONTROL DONE\n", "cmd[tx 5 2412]\n"},
        {"qca split 1", "success:answer:split 1\nCONTROL DONE\n", "cmd[split 1]\n"},
        {"qca", "error:cmd not find", ""},
        {"qca   ", "error:cmd not find", ""},
        {"qca " + std::string(1100, 'y'), "error:cmd too long", ""},
        {"qca long", "error:answer too long: 3014 characters", "cmd[long]\n"},
        {"qca after long", "success:answer:after long\nCONTROL DONE\n", "cmd[after long]\n"},
        {"qca silent", "error:", "cmd[silent]\n"},
        {"qcarx 2", "success:answer:2\nCONTROL DONE\n", "cmd[2]\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command.substr(0, 40));
        size_t before = commands_seen(rig).size();
        EXPECT_EQ(rig.station(c.command).text, c.reply);
        EXPECT_EQ(commands_seen(rig).substr(before), c.relayed);
    }
    // The longest answer a reply carries whole with its "success:"; a longer
    // one is refused, never sent cut.
    const std::string marker = "\nCONTROL DONE\n";
    struct {
        int length;
        std::string reply;
    } sized[] = {
        {2087, "success:" + std::string(2087 - marker.size(), 'x') + marker},
        {2088, "error:answer too long: 2088 characters"},
        {2095, "error:answer too long: 2095 characters"},
    };
    for (const auto &c : sized) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(rig.station("qca sized " + std::to_string(c.length)).text, c.reply);
    }
    EXPECT_TRUE(rig.logged("write[tx 5 2412]")) << rig.log();
    EXPECT_TRUE(rig.logged("read:{\nanswer:tx 5 2412\nCONTROL DONE\n}\n")) << rig.log();
    EXPECT_TRUE(rig.logged("no \"CONTROL DONE\" from the radio test tool within 1000 ms"));
}

// An answer that comes after the relay gave up never passes for the answer
// of the next command.
TEST_F(RadioTest, LateAnswerIsDroppedBeforeTheNextCommand)
{
    Rig rig;
    rig.set("ate.art.answer_wait_ms", "500");
    auto tool = start_tool(rig);
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    EXPECT_EQ(rig.station("qca slow 1").text, "error:");
    ASSERT_TRUE(harness::wait_until([&] {
        // the tool has written its late answer once it takes the next command
        return commands_seen(rig).find("cmd[slow 1]") != std::string::npos;
    }));
    usleep(1600 * 1000);
    EXPECT_EQ(rig.station("qca tx 1").text, "success:answer:tx 1\nCONTROL DONE\n");
    EXPECT_TRUE(rig.logged("bytes of an earlier radio answer")) << rig.log();
}

TEST_F(RadioTest, PassedRfTestLeavesTheBridgeClosed)
{
    Rig rig;
    rig.set_factory("KV_RF_TSFLAG", "1");
    auto tool = start_tool(rig);
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    EXPECT_TRUE(rig.logged("KV_RF_TSFLAG=1, qca wifi is not inited")) << rig.log();
    EXPECT_TRUE(rig.logged("init_platform success!")) << rig.log();
    EXPECT_EQ(rig.station("qca tx 5").text, "error:");
    EXPECT_TRUE(rig.logged("Failed(9) to write art.in error (fd=-1), Bad file descriptor."))
        << rig.log();
    EXPECT_EQ(commands_seen(rig), "");
}

// The pipes are there but the tool is not: start-up waits for it only within
// its bound, then serves with the bridge closed.
TEST_F(RadioTest, StartWaitsForTheToolWithinItsBound)
{
    Rig rig;
    rig.set("ate.art.open_wait_ms", "300");
    ASSERT_EQ(mkdir(rig.file("/var/art").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(rig.file("/var/art/art.in").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(rig.file("/var/art/art.out").c_str(), 0600), 0);
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    std::string log = rig.log();
    const char *steps[] = {"fifo_init open art.in error",
                           "Failed(6) to fifo_init, No such device or address.",
                           "init_platform fail!", "init platform error", "ATE start loop."};
    size_t at = 0;
    for (const char *step : steps) {
        at = log.find(step, at);
        ASSERT_NE(at, std::string::npos) << step << " in\n" << log;
    }
    EXPECT_EQ(rig.station("qca tx 5").text, "error:");
}

// The tool goes away: a relay fails, the agent serves on.
TEST_F(RadioTest, ToolThatWentAwayFailsTheRelayOnly)
{
    Rig rig;
    auto tool = start_tool(rig);
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    EXPECT_EQ(rig.station("qca tx 1").text, "success:answer:tx 1\nCONTROL DONE\n");
    tool->stop();
    EXPECT_EQ(rig.station("qca tx 2").text, "error:");
    EXPECT_TRUE(rig.logged("Failed(32) to write art.in error")) << rig.log();
    EXPECT_TRUE(rig.agent().running());
    EXPECT_EQ(rig.station("envram x").text, "success");
}
