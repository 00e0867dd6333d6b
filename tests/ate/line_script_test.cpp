// The station's factory scripts and data files, in process: the example
// script of the docs, scripts refused with their line numbers, data files,
// variables, masking and the parsing of the factory report.
#include "line_script.h"
#include "line_unit.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Feeds small inputs to the script, data, variable, masking, answer and address functions and
// compares the results, down to the exact text of several errors. Tests that need a file write it
// below one scratch root shared by the whole process and hand its full path to the loader, because
// the expected errors begin with that path. The masking, parsing and address tests build their
// input in memory and touch no file.
harness::TempRoot &scratch()
{
    static harness::TempRoot root(false);
    return root;
}

std::string write(const std::string &name, const std::string &text)
{
    scratch().write("/" + name, text);
    return scratch().file("/" + name);
}

} // namespace

TEST(LineScript, TheExampleOfTheDocsLoads)
{
    line::script_t script;
    std::string error;
    ASSERT_TRUE(
        line::line_script_load(std::string(ATECLI_EXAMPLES) + "/final-test.ate", &script, &error))
        << error;
    // The batch test of the line expects the same number ("step 15/20"), so a step added to the
    // example script changes both.
    ASSERT_EQ(script.steps.size(), 20u);
    EXPECT_EQ(script.deadline_ms, 120000);
    const line::step_t *button = nullptr, *report = nullptr;
    for (const line::step_t &s : script.steps) {
        if (s.name == "reset-button")
            button = &s;
        if (s.name == "factory-report")
            report = &s;
    }
    // Either pointer stays null when its step is renamed, so this has to stop the test before the
    // dereferences below.
    ASSERT_TRUE(button && report);
    EXPECT_EQ(button->prompt, "Press the reset button");
    EXPECT_EQ(button->wait_ms, 30000);
    EXPECT_EQ(button->timeout_ms, 10000);
    EXPECT_EQ(report->parse, line::PARSE_FACTORY);
    EXPECT_EQ(report->fields.size(), 7u);

    line::data_t data;
    ASSERT_TRUE(line::line_data_load(std::string(ATECLI_EXAMPLES) + "/units.csv", &data, &error))
        << error;
    std::vector<std::string> names = data.columns;
    // UNIT is no column of the header, and the check knows only the names it is given, so it is
    // added by hand.
    names.push_back("UNIT");
    EXPECT_TRUE(line::line_script_check_vars(script, names, "units.csv", &error)) << error;
}

// Every mistake is named with its line, before anything is sent.
TEST(LineScript, MistakesAreRefusedWithTheirLine)
{
    struct {
        const char *text;
        // An unknown field is reported at its own line, but a missing command, or a prompt without
        // its wait, at the line of the step's header: "# one", a blank line, then "step a" gives
        // 3.
        const char *error; // after "PATH:"
    } cases[] = {
        {"step a\n  comand x\n", "2: unknown field 'comand'"},
        {"# one\n\nstep a\n  expect success\nstep b\n  command x\n", "3: step 'a' has no command"},
        {"step a\n  command x\nstep b\n", "3: step 'b' has no command"},
        {"timeout 3\nstep a\n  command x\n",
         "1: 'timeout' wants a duration such as 500ms, 3s or 2m"},
        {"command x\n", "1: 'command' outside a step (begin one with 'step NAME')"},
        {"step a\n  command x\n  command y\n", "3: 'command' given twice in step 'a'"},
        {"step a\n  command x\nstep a\n  command y\n", "3: step 'a' named twice"},
        {"step a\n  command x\n  expect maybe\n",
         "3: 'expect' wants 'success', 'text PATTERN', 'error' or 'error TEXT'"},
        {"step a\n  command x\n  expect text (open\n", "3: 'expect text' has a bad pattern: "},
        {"step a\n  command x\n  prompt Press it\n",
         "1: step 'a' wants both 'prompt' and 'wait', or neither"},
        {"step a\n  command x\n  field SN 1\n",
         "1: step 'a' checks fields but parses nothing ('parse')"},
        {"step a\n  command x\nsecret PW\n", "3: 'secret' belongs before the first step"},
        {"step a\n  command x\n  critical maybe\n", "3: 'critical' wants yes or no"},
    };
    for (const auto &c : cases) {
        std::string path = write("bad.ate", c.text);
        // A fresh script and error for each case, so nothing left by the one before can satisfy
        // the checks.
        line::script_t script;
        std::string error;
        EXPECT_FALSE(line::line_script_load(path, &script, &error)) << c.text;
        // Only the start is compared: the path, one character for the colon, then the expected
        // text. What follows "bad pattern: " is therefore left open; an error that is too short
        // still fails.
        EXPECT_EQ(error.compare(0, path.size() + 1 + strlen(c.error), path + ":" + c.error), 0)
            << c.text << " gave " << error;
    }
}

TEST(LineScript, VariablesComeFromTheDataFile)
{
    std::string path = write("vars.ate", "step a\n  command nvram set SN ${SN}\n"
                                         "step b\n  command x\n  expect text ^${SN}$\n"
                                         "step c\n  command nvram set MAC ${MAC}\n");
    line::script_t script;
    std::string error;
    ASSERT_TRUE(line::line_script_load(path, &script, &error)) << error;
    EXPECT_FALSE(line::line_script_check_vars(script, {"SN", "UNIT"}, "u.csv", &error));
    EXPECT_EQ(error, path + ":7: ${MAC} is not a column of u.csv");
    EXPECT_TRUE(line::line_script_check_vars(script, {"SN", "MAC"}, "u.csv", &error));

    line::vars_t vars = {{"SN", "a.b*c"}};
    // A variable without a value stays in the text as written.
    EXPECT_EQ(line::line_expand("nvram set SN ${SN} ${NONE}", vars), "nvram set SN a.b*c ${NONE}");
    // With true the value is escaped for use in a pattern, while the pattern's own ^ and $ keep
    // their meaning. Unescaped, a.b*c would also match "aXbbc".
    EXPECT_EQ(line::line_expand("^${SN}$", vars, true), "^a\\.b\\*c$");
}

TEST(LineData, CellsAndRows)
{
    line::data_t data;
    std::string error;
    // Covers line ends of both kinds, a comma inside quotes and a doubled quote that stands for
    // one.
    ASSERT_TRUE(line::line_data_load(
        write("u.csv", "unit,SSID,WPA_PW\r\n10.0.0.1,\"Lab, one\",\"say \"\"hi\"\"\"\r\n"
                       "10.0.0.2,Lab2,pw\n"),
        &data, &error))
        << error;
    ASSERT_EQ(data.rows.size(), 2u);
    EXPECT_EQ(data.rows[0][1], "Lab, one");
    EXPECT_EQ(data.rows[0][2], "say \"hi\"");
    EXPECT_EQ(data.column("WPA_PW"), 2);

    std::string short_row = write("s.csv", "unit,SN\n10.0.0.1\n");
    EXPECT_FALSE(line::line_data_load(short_row, &data, &error));
    EXPECT_EQ(error, short_row + ":2: 1 cells, the header has 2");
}

// The values of secret variables, and WPA_PW and MeshPW by name, are masked.
TEST(LineMask, SecretsNeverShow)
{
    line::script_t script;
    script.secrets = {"STICK"};
    // The pass phrase holds ';' and '=' on purpose: masking that stopped at the first ';' would
    // leave "Z=x1" readable. The mask is six stars for the nine characters here and for the five
    // of STICK alike, so it does not give away the length.
    line::masker_t mask(script, {{"WPA_PW", "Wifi;Z=x1"}, {"STICK", "stk-9"}, {"SN", "KV1"}});
    struct {
        const char *text, *masked;
    } cases[] = {
        {"nvram set WPA_PW Wifi;Z=x1", "nvram set WPA_PW ******"},
        {"nvram set SSID=a;wpa_pw=Wifi;Z=x1", "nvram set SSID=a;wpa_pw=******"},
        {"the key stk-9 and Wifi;Z=x1 again", "the key ****** and ****** again"},
        {"nvram set SN KV1", "nvram set SN KV1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mask(c.text), c.masked) << c.text;
    // Names are compared without regard to case: the script lists STICK.
    EXPECT_TRUE(mask.is_secret_name("stick"));
    EXPECT_TRUE(mask.is_secret_name("MeshPW"));
    // Neither listed as a secret nor among the variables, so the name alone decides.
    EXPECT_TRUE(mask.is_secret_name("MESH_PASS"));
    EXPECT_FALSE(mask.is_secret_name("SN"));
}

TEST(LineParse, FactoryReportFields)
{
    std::string report = "HV=V1.0;SV=V2.1.0.7;LANMAC=02:11:22:33:44:5E;WAN1MAC=02:11:22:33:44:78;"
                         "WAN2MAC=02:11:22:33:44:79;LANGUAGEINFO=;SSID=Lab;1;PIN=;"
                         "WPA_PW=pw;x=1;DATA=10,20;COUNTRY=US;MAXPOWER=2;MAXPOWER_2G=2;"
                         "MAXPOWER_5G=0;SN=KV1;RFTestFlag=0;ThroughputTestFlag=;FinishTestFlag=;"
                         "BootWaitFlag=;MeshID=m;MeshPW=;MeshGroupSn=G";
    auto fields = line::line_parse_answer(line::PARSE_FACTORY, report);
    std::map<std::string, std::string> got(fields.begin(), fields.end());
    // Empty values count as fields. Cutting at every ';' would give 24 pieces, since "1" belongs
    // to the SSID and "x=1" to the pass phrase. The list is counted rather than the map, which
    // would hide a repeated name.
    EXPECT_EQ(fields.size(), 22u);
    EXPECT_EQ(got["WAN2MAC"], "02:11:22:33:44:79");
    EXPECT_EQ(got["SSID"], "Lab;1");
    EXPECT_EQ(got["WPA_PW"], "pw;x=1");
    EXPECT_EQ(got["DATA"], "10,20");
    EXPECT_EQ(got["MeshGroupSn"], "G");

    auto ports = line::line_parse_answer(line::PARSE_PAIRS, "WanNum=1;LanNum=0;Wan1=DOWN;END");
    // END has no '=' and yields no pair.
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[2], (std::pair<std::string, std::string>{"Wan1", "DOWN"}));
}

TEST(LineUnit, AddressForms)
{
    struct {
        const char *target, *netns, *address;
        int port;
    } good[] = {
        {"192.168.1.1", "", "192.168.1.1", 7329},
        {"127.0.0.1:7400", "", "127.0.0.1", 7400},
        {"st-3/192.168.1.1", "st-3", "192.168.1.1", 7329},
        {"st-3/192.168.1.1:9", "st-3", "192.168.1.1", 9},
    };
    // Without a port the result is 7329; without a slash the namespace is empty.
    for (const auto &g : good) {
        line::unit_addr_t u;
        std::string error;
        ASSERT_TRUE(line::line_unit_parse(g.target, &u, &error)) << g.target << ": " << error;
        EXPECT_EQ(u.netns, g.netns);
        EXPECT_EQ(u.address, g.address);
        EXPECT_EQ(u.port, g.port);
    }
    // In order: no numeric address, port zero, an empty namespace, two slashes, a port that is no
    // number.
    for (const char *bad :
         {"unit-1", "192.168.1.1:0", "/192.168.1.1", "a/b/192.168.1.1", "1.2.3.4:x"}) {
        line::unit_addr_t u;
        std::string error;
        EXPECT_FALSE(line::line_unit_parse(bad, &u, &error)) << bad;
    }
}
