// A local client floods a topic of admitd with payloads of a megabyte, with
// the broker as the project configures it and with a broker that takes any
// size: admitd keeps none of them, its memory stays bounded, and it still
// answers afterwards.
#include "harness.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <map>
#include <string>

namespace
{

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), -1 when absent.
long status_kb(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return atol(line.c_str() + field.size() + 1);
    return -1;
}

int lines_of(const harness::BusSub &sub)
{
    std::string l = sub.lines();
    int n = 0;
    for (char ch : l)
        n += ch == '\n';
    return n;
}

// ASan keeps freed blocks in a quarantine (256 MB by default), which would
// show up as resident memory of the program; keep it small here so that
// what is measured is admitd's own keeping.
std::map<std::string, std::string> admitd_env()
{
    const char *asan = getenv("ASAN_OPTIONS");
    std::string opts = asan && *asan ? std::string(asan) + ":" : "";
    return {{"ASAN_OPTIONS", opts + "quarantine_size_mb=8"}, {"PROD_DBG_LEVEL", "*=2"}};
}

TEST(Flood, MegabytePayloadsLeaveAdmitdsMemoryBounded)
{
    harness::enter_private_netns();
    constexpr int kMessages = 300;
    constexpr long kGrowthBoundKb = 96 * 1024; // a third of what is sent
    struct {
        const char *broker;
        int payload_max;
    } cases[] = {
        {"configured as the project does", harness::kBrokerPayloadMax},
        {"without a size limit", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.broker);
        harness::TempRoot root(false);
        harness::Broker broker(root, false, 0, c.payload_max);
        harness::sh(harness::bin("cfm") + " set mesh.node.id node-flood", nullptr, root.path());
        harness::BusSub relays(broker, "mesh/node-flood/portal.restart");
        harness::Process admitd({harness::bin("admitd")}, root.path(), admitd_env());
        // admitd relays every "portal.restart" it handles
        auto answers = [&] {
            int before = lines_of(relays);
            return harness::wait_until(
                [&] {
                    harness::bus_pub(broker, "portal.restart", "", true);
                    return harness::wait_until([&] { return lines_of(relays) > before; }, 1000);
                },
                20000);
        };
        ASSERT_TRUE(answers()) << admitd.err().substr(0, 2000);
        long before = status_kb(admitd.pid(), "VmRSS");
        ASSERT_GT(before, 0);

        root.write("/var/run/mega.bin", std::string(1 << 20, 'A'));
        ASSERT_EQ(harness::sh("mosquitto_pub --unix " + broker.socket() +
                              " -q 1 -t auth.user.online -f " + root.file("/var/run/mega.bin") +
                              " --repeat " + std::to_string(kMessages)),
                  0);
        EXPECT_TRUE(answers()) << "admitd still handles messages";
        EXPECT_TRUE(admitd.running());
        if (c.payload_max == 0) {
            EXPECT_TRUE(admitd.wait_output("on auth.user.online refused: more than 65536"))
                << admitd.err().substr(0, 2000);
        }
        long peak = status_kb(admitd.pid(), "VmHWM");
        long now = status_kb(admitd.pid(), "VmRSS");
        EXPECT_LT(peak - before, kGrowthBoundKb) << "peak " << peak << " kB, at start " << before;
        EXPECT_LT(now - before, kGrowthBoundKb) << "now " << now << " kB, at start " << before;
    }
}

} // namespace
