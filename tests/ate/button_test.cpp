// The reset button and the LEDs through the agent and the simulated driver:
// iofctl presses the button (the driver's signal to the registered process),
// the station asks for the press, and the driver's call record shows what
// the LEDs were told.
#include "ate_rig.h"

#include <gtest/gtest.h>

#include <string>

using ate_rig::count_of;
using ate_rig::Rig;

namespace
{

class ButtonTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { harness::enter_private_netns(); }
};

std::string calls(const Rig &rig)
{
    return rig.root().exists("/var/run/iof/calls") ? rig.root().read("/var/run/iof/calls") : "";
}

// The nine calls that set all LEDs to value.
std::string all_leds(int value)
{
    std::string s;
    for (int led : {0, 7, 9})
        s += "gpio_set_led_index_shared_timer " + std::to_string(led) + " 1 0\n" +
             "gpio_set_start " + std::to_string(led) + " 0 0\n";
    for (int led : {0, 7, 9})
        s += "gpio_set " + std::to_string(led) + " " + std::to_string(value) + " 0\n";
    return s;
}

} // namespace

TEST_F(ButtonTest, StartUpArmsTheButtonForTheAgent)
{
    Rig rig;
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    std::string button;
    rig.iofctl("button", &button);
    EXPECT_EQ(button, "button 32: start=1 freq=1 signal=10 SIGUSR1 pid=" +
                          std::to_string(rig.agent().pid()));
    EXPECT_EQ(calls(rig), "gpio_set_start 32 0 0\ngpio_set_freq 32 1 0\ngpio_set_signal 32 10 0\n"
                          "gpio_set_pid 32 " +
                              std::to_string(rig.agent().pid()) + " 0\ngpio_set_start 32 1 0\n");
    EXPECT_EQ(rig.root().read("/sys/devices/virtual/misc/kfx_gpio/gpio_base/reset_btn/act_time"),
              "0");
}

TEST_F(ButtonTest, DriverFailuresAreReportedAndTheAgentServes)
{
    Rig rig;
    rig.iofctl("fail gpio_set_freq");
    rig.iofctl("fail gpio_set_pid");
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    EXPECT_TRUE(harness::wait_until([&] {
        return rig.agent().err().find("Failed(-1) to iof_gpio_set_pid(BTN_RST, getpid())") !=
               std::string::npos;
    })) << rig.agent().err();
    EXPECT_NE(rig.agent().err().find("Failed(-1) to iof_gpio_set_freq(BTN_RST, 1)"),
              std::string::npos);
    EXPECT_EQ(rig.station("envram x").text, "success");
}

// Before any press the check fails (after its eight looks); a press during
// the check is seen at once; from then on every check passes at once.
TEST_F(ButtonTest, PressIsSeenBeforeDuringAndAfterTheCheck)
{
    Rig rig;
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    EXPECT_EQ(rig.station("Kelvo_mfg Check ResetButton", 15000).text, "error:");

    harness::Process check(rig.station_argv("Kelvo_mfg check resetbutton", 15000));
    ASSERT_TRUE(rig.logged("recv << [Kelvo_mfg check resetbutton]")) << rig.log();
    size_t before = calls(rig).size();
    std::string pressed;
    EXPECT_EQ(rig.iofctl("press", &pressed), 0) << pressed;
    EXPECT_EQ(pressed, "pressed: signal 10 to pid " + std::to_string(rig.agent().pid()));
    ASSERT_TRUE(rig.logged("RESET button is pressed!")) << rig.log();
    // A second press within the blink is not delivered.
    EXPECT_EQ(rig.iofctl("press", &pressed), 1);
    EXPECT_NE(pressed.find("press ignored"), std::string::npos) << pressed;
    EXPECT_EQ(check.wait(15000), 0);
    EXPECT_EQ(check.out(), "success\n");
    ASSERT_TRUE(rig.logged("LEAVE <<< reset_btn_handler")) << rig.log();

    std::string log = rig.log();
    size_t enter = log.find(" reset_btn_handler   : ENTER >>> reset_btn_handler\n"),
           press = log.find("RESET button is pressed!"),
           leave = log.find("LEAVE <<< reset_btn_handler");
    EXPECT_LT(enter, press);
    EXPECT_LT(press, leave);
    EXPECT_EQ(count_of(log, "RESET button is pressed!"), 1);
    // The blink: button off, all LEDs off, all on, button on again.
    EXPECT_EQ(calls(rig).substr(before),
              "gpio_set_start 32 0 0\n" + all_leds(17) + all_leds(16) + "gpio_set_start 32 1 0\n");

    EXPECT_EQ(rig.station("Kelvo_mfg Check ResetButton").text, "success");
    EXPECT_EQ(rig.iofctl("press", &pressed), 0) << pressed;
    ASSERT_TRUE(harness::wait_until(
        [&] { return count_of(rig.log(), "LEAVE <<< reset_btn_handler") == 2; }));
    EXPECT_EQ(rig.station("Kelvo_mfg CHECK RESETBUTTON").text, "success");
}

TEST_F(ButtonTest, LedTestSwitchesAllLeds)
{
    Rig rig;
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    struct {
        std::string command;
        std::string reply;
        std::string driven; // driver calls made, or "" for none
        std::string logged;
    } cases[] = {
        {"ledtest on", "success", all_leds(16), "light all led!"},
        {"ledtest off", "success", all_leds(17), "die off all led!"},
        {"ledtest ON", "error:", "",
         "recive error commond[ledtest ON] from ate, commond should be [ledtest on/off]"},
        {"ledtest", "error:", "",
         "recive error commond[ledtest ] from ate, commond should be [ledtest on/off]"},
        {"ledtest on extra", "success", all_leds(16), "light all led!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        size_t before = calls(rig).size();
        EXPECT_EQ(rig.station(c.command).text, c.reply);
        EXPECT_EQ(calls(rig).substr(before), c.driven);
        EXPECT_TRUE(rig.logged(c.logged)) << rig.log();
    }
    std::string leds;
    rig.iofctl("leds", &leds);
    EXPECT_EQ(leds, "led 0: on value=16 shared_timer=1 start=0\n"
                    "led 7: on value=16 shared_timer=1 start=0\n"
                    "led 9: on value=16 shared_timer=1 start=0");

    // One failing LED call fails the test, and every call is still made.
    rig.iofctl("fail gpio_set");
    size_t before = calls(rig).size();
    EXPECT_EQ(rig.station("ledtest off").text, "error:");
    EXPECT_EQ(count_of(calls(rig).substr(before), "\n"), 9);
}

TEST_F(ButtonTest, GpioScriptRunsOnceAndIsGone)
{
    Rig rig;
    rig.root().write("/etc/gpio_conf", "echo ran >> \"$ROUTER_ROOT/var/log/gpio_conf.ran\"\n"
                                       "echo to-stderr >&2\n");
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    EXPECT_EQ(rig.root().read("/var/log/gpio_conf.ran"), "ran\n");
    EXPECT_FALSE(rig.root().exists("/etc/gpio_conf"));
    rig.agent().stop();
    ASSERT_TRUE(rig.start_agent()) << rig.log();
    EXPECT_EQ(rig.root().read("/var/log/gpio_conf.ran"), "ran\n");
    EXPECT_EQ(rig.agent().err().find("to-stderr"), std::string::npos);
}
