// The factory line: `atecli run` with the 20-step example script against
// units that are real agents, each with its own root and simulated driver in
// a network namespace of its own at the same LAN address, reached through
// its own veth: a good unit, one whose USB check fails, one that never
// answers and one that holds another key. The reset button is pressed with
// iofctl while the station waits for it.
#include "line_rig.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using line_rig::Unit;

namespace
{

const std::string kScript = std::string(ATE_SOURCE_DIR) + "/tools/atecli/examples/final-test.ate";

struct json_doc {
    cJSON *doc = nullptr;
    explicit json_doc(const std::string &text) : doc(cJSON_Parse(text.c_str())) {}
    ~json_doc() { cJSON_Delete(doc); }
    cJSON *at(const char *key) const { return cJSON_GetObjectItem(doc, key); }
    std::string str(const char *key) const
    {
        const char *s = cJSON_GetStringValue(at(key));
        return s ? s : "(none)";
    }
};

std::string str_of(cJSON *obj, const char *key)
{
    const char *s = cJSON_GetStringValue(cJSON_GetObjectItem(obj, key));
    return s ? s : "(none)";
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

class LineTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        good_ = new Unit(line_rig::UNIT_GOOD);
        no_usb_ = new Unit(line_rig::UNIT_NO_USB);
        hung_ = new Unit(line_rig::UNIT_HUNG);
        wrong_key_ = new Unit(line_rig::UNIT_WRONG_KEY);
    }
    static void TearDownTestSuite()
    {
        for (Unit *u : {good_, no_usb_, hung_, wrong_key_})
            delete u;
    }

    LineTest()
    {
        data_ = line_rig::data_header();
        int n = 1;
        for (Unit *u : {good_, no_usb_, hung_, wrong_key_})
            data_ += line_rig::data_row(u->target(), n++);
        scratch_.write("/units.csv", data_);
    }

    // The station's command line for a run named run over the units.
    std::vector<std::string> station(const std::string &script, const std::string &run,
                                     const std::vector<std::string> &units) const
    {
        std::vector<std::string> argv = {harness::bin("atecli"),
                                         "run",
                                         "-k",
                                         good_->rig.file(ate_rig::kKeyFile),
                                         "-s",
                                         script,
                                         "-d",
                                         scratch_.file("/units.csv"),
                                         "-o",
                                         scratch_.file("/reports"),
                                         "-r",
                                         run,
                                         "-j",
                                         "4"};
        argv.insert(argv.end(), units.begin(), units.end());
        return argv;
    }
    std::string report(const std::string &run, const std::string &name) const
    {
        return scratch_.read("/reports/" + run + "/" + name);
    }
    // Every file of a run, with the station's own output, is free of the
    // data file's pass phrases.
    void expect_no_secrets(const std::string &run, const std::string &station_output) const
    {
        std::vector<std::string> texts = {station_output};
        for (const std::string &f : files_in(scratch_.file("/reports/" + run)))
            texts.push_back(report(run, f));
        for (const std::string &t : texts)
            for (const char *secret : {"Wifi-secret-", "Mesh-secret-"})
                EXPECT_EQ(t.find(secret), std::string::npos) << t;
    }
    static int received(Unit *u) { return ate_rig::count_of(u->log(), "recv << ["); }

    static Unit *good_, *no_usb_, *hung_, *wrong_key_;
    harness::TempRoot scratch_{false};
    std::string data_;
};

Unit *LineTest::good_, *LineTest::no_usb_, *LineTest::hung_, *LineTest::wrong_key_;

} // namespace

// A bad script is refused with its line before any unit hears of it.
TEST_F(LineTest, BadScriptIsRefusedBeforeAnythingIsSent)
{
    struct {
        const char *name, *text, *error;
    } cases[] = {
        {"unknown-field",
         "timeout 3s\nstep set-mac\n  command nvram set MAC ${MAC}\n  expcet success\n",
         ":4: unknown field 'expcet'"},
        {"no-command",
         "step set-mac\n  command nvram set MAC ${MAC}\n\nstep set-sn\n  expect success\n",
         ":4: step 'set-sn' has no command"},
        {"unknown-variable", "step set-mac\n  command nvram set MAC ${MAC_ADDRESS}\n",
         ":2: ${MAC_ADDRESS} is not a column of "},
    };
    int before = received(good_);
    for (const auto &c : cases) {
        std::string script = scratch_.file(std::string("/") + c.name + ".ate");
        scratch_.write(std::string("/") + c.name + ".ate", c.text);
        harness::Process st(station(script, c.name, {good_->target()}));
        EXPECT_EQ(st.wait(20000), 2) << c.name;
        EXPECT_NE(st.err().find(script + c.error), std::string::npos) << st.err();
        EXPECT_FALSE(scratch_.exists(std::string("/reports/") + c.name)) << c.name;
    }
    EXPECT_EQ(received(good_), before) << good_->log();
}

TEST_F(LineTest, BatchGivesEachUnitItsOwnVerdictAndReport)
{
    harness::Process st(
        station(kScript, "batch",
                {good_->target(), no_usb_->target(), hung_->target(), wrong_key_->target()}));
    // the operator presses the button of the good unit when the station asks
    ASSERT_TRUE(st.wait_output(good_->target() +
                                   ": step 15/20 reset-button: ACTION: Press the reset "
                                   "button (waiting up to 30 s)",
                               60000))
        << st.out() << st.err();
    EXPECT_EQ(good_->rig.iofctl("press"), 0);
    ASSERT_EQ(st.wait(120000), 1) << st.out() << st.err();
    EXPECT_NE(st.out().find(good_->target() + ": step 15/20 reset-button pass"), std::string::npos)
        << st.out();

    json_doc summary(report("batch", "summary.json"));
    ASSERT_TRUE(summary.doc) << report("batch", "summary.json");
    std::map<std::string, std::string> verdicts, failed;
    cJSON *u;
    cJSON_ArrayForEach(u, summary.at("units"))
    {
        verdicts[str_of(u, "unit")] = str_of(u, "verdict");
        failed[str_of(u, "unit")] =
            cJSON_IsNull(cJSON_GetObjectItem(u, "failed_step")) ? "-" : str_of(u, "failed_step");
    }
    EXPECT_EQ(verdicts[good_->target()], "pass");
    EXPECT_EQ(verdicts[no_usb_->target()], "fail");
    EXPECT_EQ(failed[no_usb_->target()], "usb");
    EXPECT_EQ(verdicts[hung_->target()], "unreachable");
    EXPECT_EQ(verdicts[wrong_key_->target()], "fail");
    EXPECT_EQ(failed[wrong_key_->target()], "set-mac");
    // the table printed at the end
    EXPECT_NE(st.out().find(no_usb_->target() + "  fail         usb"), std::string::npos)
        << st.out();

    // the good unit: every step, the factory report's fields parsed
    json_doc good(report("batch", "KV0000000000000001.json"));
    ASSERT_TRUE(good.doc);
    EXPECT_EQ(good.str("verdict"), "pass");
    EXPECT_EQ(cJSON_GetArraySize(good.at("steps")), 20);
    cJSON *factory = good.at("factory");
    EXPECT_EQ(str_of(factory, "SV"), "V2.1.0.7");
    EXPECT_EQ(str_of(factory, "LANMAC"), "02:11:22:00:01:5E");
    EXPECT_EQ(str_of(factory, "COUNTRY"), "US");
    EXPECT_EQ(str_of(factory, "WPA_PW"), "******");
    EXPECT_EQ(str_of(factory, "MeshPW"), "******");
    EXPECT_EQ(str_of(cJSON_GetObjectItem(factory, "DATA"), "uprate"), "");
    EXPECT_EQ(str_of(good.at("identity"), "SN"), "KV0000000000000001");
    EXPECT_EQ(str_of(cJSON_GetArrayItem(good.at("steps"), 3), "command"),
              "nvram set WPA_PW ******");
    EXPECT_EQ(str_of(good.at("data"), "MESH_PW"), "******");
    EXPECT_NE(report("batch", "KV0000000000000001.txt").find("Verdict: PASS"), std::string::npos);
    EXPECT_TRUE(good_->rig.get_factory("KV_FINISH_TSTFLAG") == "1");

    // the USB unit stopped at its check and still has its report
    json_doc usb(report("batch", "KV0000000000000002.json"));
    ASSERT_TRUE(usb.doc);
    EXPECT_EQ(usb.str("reason"), "the unit answered error:no USB device found");
    cJSON *steps = usb.at("steps");
    EXPECT_EQ(str_of(cJSON_GetArrayItem(steps, 11), "verdict"), "fail");
    EXPECT_EQ(str_of(cJSON_GetArrayItem(steps, 12), "verdict"), "not run");
    EXPECT_EQ(cJSON_GetObjectItem(usb.at("totals"), "passed")->valueint, 11);
    EXPECT_NE(report("batch", "KV0000000000000002.txt").find("Verdict: FAIL at step usb"),
              std::string::npos);

    json_doc hung(report("batch", "KV0000000000000003.json"));
    EXPECT_EQ(hung.str("reason"), "the unit never answered: no reply within 3000 ms");
    json_doc wrong(report("batch", "KV0000000000000004.json"));
    EXPECT_EQ(wrong.str("reason"), "the reply is no answer of the protocol: the unit holds another "
                                   "key, or is not a factory agent");

    // whole files only, and no pass phrase anywhere
    for (const std::string &f : files_in(scratch_.file("/reports/batch")))
        EXPECT_NE(f[0], '.') << f;
    EXPECT_EQ(files_in(scratch_.file("/reports/batch")).size(), 10u);
    expect_no_secrets("batch", st.out() + st.err());
}

// A unit alone that never answers gives 3; here through the station's own
// namespace of that unit, with ADDRESS:PORT.
TEST_F(LineTest, UnitThatNeverAnswersIsUnreachable)
{
    std::vector<std::string> argv =
        station(kScript, "hung", {std::string(line_rig::kLanIp) + ":7329"});
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", hung_->station_ns()});
    scratch_.write("/units.csv",
                   line_rig::data_header() +
                       line_rig::data_row(std::string(line_rig::kLanIp) + ":7329", 3));
    harness::Process st(argv);
    EXPECT_EQ(st.wait(60000), 3) << st.out() << st.err();
    EXPECT_NE(st.out().find("192.168.1.1:7329: UNREACHABLE"), std::string::npos) << st.out();
    json_doc hung(report("hung", "KV0000000000000003.json"));
    EXPECT_EQ(hung.str("verdict"), "unreachable");
}

// On a terminal the unit's line is redrawn in place; the pass phrases stay
// masked there too.
TEST_F(LineTest, TerminalShowsProgressWithoutSecrets)
{
    scratch_.write("/short.ate", "secret WPA_PW\n"
                                 "step set-wifi-pass-phrase\n  command nvram set WPA_PW ${WPA_PW}\n"
                                 "step factory-report\n  command Kelvo_mfg htmlVersionInfo\n"
                                 "  expect text WPA_PW=${WPA_PW};\n  parse factory\n");
    std::string cmd;
    for (const std::string &a : station(scratch_.file("/short.ate"), "tty", {good_->target()}))
        cmd += harness::shq(a) + " ";
    std::string out;
    int rc = harness::sh("script -qec " + harness::shq(cmd) + " /dev/null", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("\033[K"), std::string::npos) << out;
    EXPECT_NE(out.find("[2/2] factory-report"), std::string::npos) << out;
    EXPECT_NE(out.find("1 of 1 units passed"), std::string::npos) << out;
    expect_no_secrets("tty", out);
}

// A pair list answered "success:error:PAIRS" did not take those pairs; a step
// that is not critical fails the unit and the run goes on.
TEST_F(LineTest, FailedPairsFailTheStepAndTheRunGoesOn)
{
    scratch_.write("/pairs.ate", "step pairs\n  command nvram set WAIT_TIME=5;boot_wait=1\n"
                                 "  critical no\n"
                                 "step wps-button\n  command Kelvo_mfg check WPSButton\n");
    harness::Process st(station(scratch_.file("/pairs.ate"), "pairs", {good_->target()}));
    ASSERT_EQ(st.wait(30000), 1) << st.out() << st.err();
    json_doc unit(report("pairs", "KV0000000000000001.json"));
    ASSERT_TRUE(unit.doc);
    EXPECT_EQ(unit.str("verdict"), "fail");
    EXPECT_EQ(unit.str("failed_step"), "pairs");
    EXPECT_EQ(unit.str("reason"), "the unit did not take these pairs: boot_wait=1;");
    EXPECT_EQ(str_of(cJSON_GetArrayItem(unit.at("steps"), 1), "verdict"), "pass");
}
