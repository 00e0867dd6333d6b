// The service files as `cmake --install` puts them (into a staging folder):
// systemd's check of the units, sh -n of every script, and the units' own
// commands, run as systemd would run them, bringing up a broker and admitd
// that the installed admitctl reaches.
#include "harness.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Filled in by SetUpTestSuite(). The path helpers put it in front of every installed path, so they
// are of use only after that.
std::string g_stage; // DESTDIR of the install

// An install directory (absolute, or relative to the prefix) as staged.
std::string staged_dir(const std::string &dir)
{
    // With a prefix of /usr/local, "sbin" becomes <stage>/usr/local/sbin, while "/etc/init.d"
    // becomes <stage>/etc/init.d without the prefix.
    return g_stage + (dir[0] == '/' ? dir : std::string(PROJECT_PREFIX) + "/" + dir);
}

std::string unit_path(const std::string &unit)
{
    return staged_dir(PROJECT_UNITDIR) + "/" + unit;
}

// The unit's settings: key -> values in the order given.
std::map<std::string, std::vector<std::string>> read_unit(const std::string &unit)
{
    std::ifstream in(unit_path(unit));
    std::map<std::string, std::vector<std::string>> keys;
    for (std::string line; std::getline(in, line);) {
        // Splits at the first '=' only, so "Environment=ROUTER_ROOT=/x" keeps "ROUTER_ROOT=/x" as
        // its value. Section headers are skipped, so equal keys of different sections share one
        // list. A file that cannot be opened gives an empty map.
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos)
            continue;
        keys[line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
    return keys;
}

// Installs once for the whole suite. The tests share the staged tree, so none of them may change
// it.
class Service : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // A writable array, because mkdtemp() replaces the X's in place.
        char dir[] = "/tmp/stage-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        g_stage = dir;
        std::string out;
        int rc = harness::sh("DESTDIR='" + g_stage + "' '" PROJECT_CMAKE "' --install '" +
                                 std::string(PROJECT_BUILD_DIR) + "' 2>&1",
                             &out);
        ASSERT_EQ(rc, 0) << out;
        // systemd-analyze looks for the units' default dependencies in the root
        rc = harness::sh("mkdir -p '" + g_stage + "/usr/lib/systemd' && cp -a " +
                         "/usr/lib/systemd/system '" + g_stage + "/usr/lib/systemd/'");
        ASSERT_EQ(rc, 0);
    }
    static void TearDownTestSuite()
    {
        // Setting KEEP_TEST_ROOT leaves the tree for inspection. The name is empty when no folder
        // could be made, and then there is nothing to remove.
        if (!getenv("KEEP_TEST_ROOT") && !g_stage.empty())
            harness::sh("rm -rf '" + g_stage + "'");
    }
};

const char *const kUnits[] = {"router-bus.service", "admitd.service", "ate.service"};

TEST_F(Service, SystemdAcceptsTheUnits)
{
    for (const char *unit : kUnits) {
        std::string out;
        int rc = harness::sh("systemd-analyze verify --man=no --root='" + g_stage + "' '" +
                                 std::string(PROJECT_PREFIX) + "/" + PROJECT_UNITDIR + "/" + unit +
                                 "' 2>&1",
                             &out);
        EXPECT_EQ(rc, 0) << unit << ": " << out;
        // Warnings can come with exit status 0, so the output has to be empty as well.
        EXPECT_EQ(out, "") << unit << ": systemd-analyze has remarks";
    }
}

TEST_F(Service, UnitsSetTheRootRestartAndComeAfterTheBroker)
{
    for (const char *unit : kUnits) {
        auto keys = read_unit(unit);
        // Comparing the whole list also catches a second, unexpected line. A missing setting reads
        // as an empty list and fails too.
        EXPECT_EQ(keys["Environment"], std::vector<std::string>{"ROUTER_ROOT=" PROJECT_ROOT})
            << unit;
        EXPECT_EQ(keys["Restart"], std::vector<std::string>{"on-failure"}) << unit;
        if (std::string(unit) != "router-bus.service") {
            // Must be an ASSERT, since the next line indexes the list. One After= line may name
            // several units, hence the search within it.
            ASSERT_EQ(keys["After"].size(), 1u) << unit;
            EXPECT_NE(keys["After"][0].find("router-bus.service"), std::string::npos) << unit;
        }
    }
}

TEST_F(Service, ScriptsParse)
{
    std::string procd = staged_dir(PROJECT_PROCDDIR);
    std::string sbin = staged_dir("sbin");
    for (const std::string &script :
         {procd + "/admitd", procd + "/ate", sbin + "/router-bus", sbin + "/router-root-setup"}) {
        struct stat st;
        ASSERT_EQ(stat(script.c_str(), &st), 0) << script;
        EXPECT_TRUE(st.st_mode & S_IXUSR) << script;
        std::string out;
        // sh -n only parses the script and runs nothing.
        EXPECT_EQ(harness::sh("sh -n '" + script + "' 2>&1", &out), 0) << script << ": " << out;
    }
}

// A unit's command as staged (the units name installed paths).
std::string staged_command(const std::string &cmd)
{
    // The unit's command starts with '/', so plain joining is enough. Callers use the result as
    // one word, so a command with arguments would be taken for a single file name.
    return g_stage + cmd;
}

// Runs the unit's ExecStartPre commands, then starts its ExecStart.
std::unique_ptr<harness::Process> start_unit(const std::string &unit, const harness::TempRoot &r)
{
    // A failing ExecStartPre is recorded but does not stop the start. The caller owns the returned
    // process and must hold on to it for as long as the service is needed.
    auto keys = read_unit(unit);
    for (const std::string &pre : keys["ExecStartPre"]) {
        std::string out;
        EXPECT_EQ(harness::sh("'" + staged_command(pre) + "' 2>&1", &out, r.path()), 0)
            << unit << ": " << pre << ": " << out;
    }
    EXPECT_EQ(keys["ExecStart"].size(), 1u) << unit;
    // at() throws on a unit without ExecStart, as the EXPECT above does not end the function.
    return std::make_unique<harness::Process>(
        std::vector<std::string>{staged_command(keys["ExecStart"].at(0))}, r.path());
}

std::string status_item(const std::string &root, const char *part, const char *key)
{
    std::string out;
    harness::sh("'" + staged_dir("sbin") + "/admitctl' --json status", &out, root);
    cJSON *doc = cJSON_Parse(out.c_str());
    const cJSON *v = cJSON_GetObjectItem(cJSON_GetObjectItem(doc, part), key);
    // "false" also covers a missing item and output that is not JSON: the document is then null,
    // which the lookups and cJSON_Delete() accept.
    std::string text = cJSON_IsString(v) ? v->valuestring : cJSON_IsTrue(v) ? "true" : "false";
    cJSON_Delete(doc);
    return text;
}

TEST_F(Service, TheUnitsCommandsBringTheSystemUp)
{
    harness::TempRoot root(false);
    auto bus = start_unit("router-bus.service", root);
    std::string socket = root.file("/var/run/bus.sock");
    // The socket is the sign that the broker is up, and admitd must not be started before it.
    ASSERT_TRUE(harness::wait_until([&] {
        struct stat st;
        return stat(socket.c_str(), &st) == 0;
    })) << bus->err();
    EXPECT_TRUE(root.exists("/webroot/portal_https2http.html"))
        << "the firmware's page is in place";
    struct stat st;
    ASSERT_EQ(stat(socket.c_str(), &st), 0);
    // The mask keeps the bits for others: 0660 gives 0, while 0666 would give 6.
    EXPECT_EQ(st.st_mode & 007, 0u) << "other users may not use the bus";

    // Asked before admitd starts, so that the later "running" can only come from the start below.
    EXPECT_EQ(status_item(root.path(), "admitd", "state"), "not running");
    // Declared after the broker and therefore destroyed first, so the broker outlives its client.
    auto admitd = start_unit("admitd.service", root);
    EXPECT_TRUE(harness::wait_until(
        [&] { return status_item(root.path(), "admitd", "state") == "running"; }, 10000))
        << admitd->err();
    EXPECT_EQ(status_item(root.path(), "broker", "running"), "true");
}

} // namespace
