// Word splitting, secret masking and the pair list of "nvram set", in
// process over a scratch configuration store.
#include "ate_dispatch.h"
#include "ate_mask.h"

#include "cfm.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Built on the first call and shared by all later ones, so values written by one test are still
// stored when the next runs. Tests that reach the configuration store call this first.
harness::TempRoot &scratch_root()
{
    static harness::TempRoot root;
    return root;
}

// getArgv takes a writable, zero-terminated buffer, hence the copy of the text. The words are
// turned into strings while that buffer still exists. The array starts as null pointers, so the
// last loop notices an entry set beyond the returned count.
std::vector<std::string> split(const std::string &text)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    char *words[ATE_MAX_WORDS] = {};
    int n = getArgv(buf.data(), words);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
        out.push_back(words[i]);
    for (int i = n; i < ATE_MAX_WORDS; i++)
        EXPECT_EQ(words[i], nullptr) << "entry " << i << " beyond the count";
    return out;
}

// Calls made by the fake setters of the pair-list tests.
std::vector<std::string> g_calls;

// Records its own name with the value, so a test can check which setter ran, with what and in
// which order.
int setter_ok(const char *value)
{
    g_calls.push_back(std::string("ok:") + value);
    return ATE_SETTER_OK;
}

int setter_fails(const char *value)
{
    g_calls.push_back(std::string("fails:") + value);
    return ATE_SETTER_FAILED;
}

// The rows cover the cases of the pair list: a setter that works, one that fails, and a name whose
// setter is null. MTU_DHCP is left out on purpose of the table, as a later test sends it and
// expects it in the store.
const command_entry kFakeRows[] = {
    {"WAIT_TIME", setter_ok}, {"boot_wait", setter_fails},
    {"SSID", setter_ok},      {"WPA_PW", setter_fails},
    {"SN", nullptr},
};

struct pair_result {
    int result;
    std::string output;
};

// Puts the list behind "nvram set " and splits it like a real command, so the list is the third
// word. A space outside quotes would end it there.
pair_result run_pairs(const std::string &list)
{
    std::string text = "nvram set " + list;
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    char *words[ATE_MAX_WORDS] = {};
    getArgv(buf.data(), words);
    // Starts empty so that a run which writes no text gives back an empty string.
    char output[ATE_BUF_SIZE] = {0};
    int rc = ate_set_all_with(kFakeRows, (int)(sizeof(kFakeRows) / sizeof(kFakeRows[0])), words,
                              output, (int)sizeof(output));
    return {rc, output};
}

std::string config(const char *key)
{
    char buf[256];
    GetValue(key, buf);
    return buf;
}

} // namespace

TEST(GetArgv, SplitsOnSpacesAndKeepsQuotedStretches)
{
    using W = std::vector<std::string>;
    // Runs of spaces count as one and a trailing space adds nothing, but a leading space yields an
    // empty first word. Quotes stay part of the word and may open in its middle. Tabs and line
    // ends do not split. A quote that is never closed makes the whole text give no words, even
    // when earlier words were complete.
    struct {
        std::string text;
        W words;
    } cases[] = {
        {"nvram set SSID Lab1", {"nvram", "set", "SSID", "Lab1"}},
        {"a   b", {"a", "b"}},
        {"a b ", {"a", "b"}},
        {" a", {"", "a"}},
        {"", {}},
        {"nvram set WPA_PW \"pass with spaces\"",
         {"nvram", "set", "WPA_PW", "\"pass with spaces\""}},
        {"x\"y z\"w v", {"x\"y z\"w", "v"}},
        {"\"\" b", {"\"\"", "b"}},
        {"a\tb\r\nc d", {"a\tb\r\nc", "d"}},
        {"\"unmatched", {}},
        {"nvram set SSID \"Lab 1", {}},
        {"a \"b\" \"c", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(split(c.text), c.words) << "text: [" << c.text << "]";
}

TEST(GetArgv, TakesAtMost32WordsAndIgnoresTheRest)
{
    std::string text;
    // Makes w0 to w39, so the last eight words, from w32 on, must be dropped.
    for (int i = 0; i < 40; i++)
        text += "w" + std::to_string(i) + " ";
    text += "\"unmatched"; // beyond word 32: never looked at
    std::vector<std::string> words = split(text);
    ASSERT_EQ(words.size(), 32u);
    EXPECT_EQ(words.front(), "w0");
    EXPECT_EQ(words.back(), "w31");
}

TEST(Mask, HidesPassPhrasesInEveryFormTheAgentEchoes)
{
    // Names match in any case but only as whole names, so XWPA_PW and WPA_PWD stay readable. After
    // a space the value ends at the next space or closing quote. After "=" it runs to the next
    // NAME= pair, since a pass phrase may hold ";" itself: in "WPA_PW=a;b c;MeshPW=x=y" the first
    // value is "a;b c". With no pair following, a final ";" is hidden as well. An empty value gets
    // no mask.
    struct {
        const char *text;
        const char *shown;
    } cases[] = {
        {"nvram set WPA_PW secret1", "nvram set WPA_PW " ATE_MASK},
        {"nvram set wpa_pw secret1", "nvram set wpa_pw " ATE_MASK},
        {"nvram set MeshPW  secret2 extra", "nvram set MeshPW  " ATE_MASK " extra"},
        {"nvram set WPA_PW \"two words\" x", "nvram set WPA_PW " ATE_MASK " x"},
        {"nvram set SSID=Lab;WPA_PW=a;b c;MeshPW=x=y;SN=1",
         "nvram set SSID=Lab;WPA_PW=" ATE_MASK ";MeshPW=" ATE_MASK ";SN=1"},
        {"success:error:WPA_PW=abc;", "success:error:WPA_PW=" ATE_MASK},
        {"success:HV=V1.0;SSID=Lab;PIN=1;WPA_PW=p;w d;DATA=1,2;MeshID=m;MeshPW=q;MeshGroupSn=7",
         "success:HV=V1.0;SSID=Lab;PIN=1;WPA_PW=" ATE_MASK ";DATA=1,2;MeshID=m;MeshPW=" ATE_MASK
         ";MeshGroupSn=7"},
        {"nvram set WPA_PW", "nvram set WPA_PW"},
        {"nvram set WPA_PW=", "nvram set WPA_PW="},
        {"set_MeshPW x;XWPA_PW=y;WPA_PWD=z", "set_MeshPW x;XWPA_PW=y;WPA_PWD=z"},
        {"not available in this build: MeshPW", "not available in this build: MeshPW"},
    };
    for (const auto &c : cases) {
        char out[ATE_BUF_SIZE];
        ate_mask_secrets(c.text, out, sizeof(out));
        EXPECT_STREQ(out, c.shown) << c.text;
    }
    // Eight bytes hold the seven characters of "WPA_PW=" and the terminating zero. The cut output
    // must stay terminated and show nothing of the secret.
    char tiny[8];
    ate_mask_secrets("WPA_PW=secret", tiny, sizeof(tiny));
    EXPECT_STREQ(tiny, "WPA_PW=");
}

// The stored pass phrases may hold ";" and "=": every occurrence of them is
// masked, whatever surrounds it.
TEST(Mask, HidesEveryOccurrenceOfTheStoredPassPhrases)
{
    // The empty and the null entry must be skipped, as an empty phrase would match everywhere. The
    // last entry extends the first by an "x": the longest match has to win, or that "x" would
    // remain visible after the mask.
    const char *const stored[] = {"pw;Z=leakme1", "m=1;Q=leakme2", "", nullptr, "pw;Z=leakme1x"};
    struct {
        const char *text;
        const char *shown;
    } cases[] = {
        {"success:SSID=Lab;WPA_PW=pw;Z=leakme1;DATA=1,2;MeshPW=m=1;Q=leakme2;MeshGroupSn=7",
         "success:SSID=Lab;WPA_PW=" ATE_MASK ";DATA=1,2;MeshPW=" ATE_MASK ";MeshGroupSn=7"},
        {"success:WPA_PW=pw;Z=leakme1x", "success:WPA_PW=" ATE_MASK}, // the longer one
        {"nvram set WPA_PW pw;Z=leakme1", "nvram set WPA_PW " ATE_MASK},
        {"qca tx pw;Z=leakme1 and m=1;Q=leakme2!", "qca tx " ATE_MASK " and " ATE_MASK "!"},
        {"xpw;Z=leakme1pw;Z=leakme1", "x" ATE_MASK ATE_MASK},
        {"pw;Z=leakme and m=1;Q", "pw;Z=leakme and m=1;Q"}, // parts are not the phrase
    };
    for (const auto &c : cases) {
        char out[ATE_BUF_SIZE];
        // The 5 is the number of entries in stored, the null one included, and must change along
        // with that array.
        ate_mask_with_values(c.text, stored, 5, out, sizeof(out));
        EXPECT_STREQ(out, c.shown) << c.text;
    }
}

TEST(PairList, ReportsFailedSettersAndKeepsApplyingLaterPairs)
{
    scratch_root();
    // Names are matched without regard to case, so wait_time reaches the WAIT_TIME setter. Pairs
    // with no "=", no name or no value are passed over without a setter call and without an error.
    // The output lists the failed pairs in their order, each closed by ";".
    struct {
        std::string list;
        int result;
        std::string output; // checked when the result carries text
        std::vector<std::string> calls;
    } cases[] = {
        // The last failure decides: a setter's gives "success:" + the failed pairs.
        {"WAIT_TIME=5;boot_wait=1", ATE_RESULT_OK_TEXT, "error:boot_wait=1;", {"ok:5", "fails:1"}},
        {"wait_time=5;;SSID=Lab1", ATE_RESULT_OK, "", {"ok:5", "ok:Lab1"}},
        {"FOO;BAR", ATE_RESULT_OK, "", {}},
        {"SSID=;=x;SSID", ATE_RESULT_OK, "", {}},
        {"boot_wait=1;WPA_PW=p;SSID=ok",
         ATE_RESULT_OK_TEXT,
         "error:boot_wait=1;WPA_PW=p;",
         {"fails:1", "fails:p", "ok:ok"}},
        {"boot_wait=1;MTU_DHCP=1400", ATE_RESULT_OK_TEXT, "error:boot_wait=1;", {"fails:1"}},
        // A setter this build lacks is an error, and later pairs still go in.
        {"SN=123;SSID=after", ATE_RESULT_ERROR, "error:SN=123;", {"ok:after"}},
        // The value ends at the first white space.
        {"SSID=\"a\tb\"", ATE_RESULT_OK, "", {"ok:\"a"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        // The call list outlives a row, so it is emptied before each run.
        g_calls.clear();
        pair_result r = run_pairs(c.list);
        EXPECT_EQ(r.result, c.result);
        if (c.result != ATE_RESULT_OK) {
            EXPECT_EQ(r.output, c.output);
        }
        EXPECT_EQ(g_calls, c.calls);
    }
    // MTU_DHCP has no row in the fake table, yet its value must have reached the store directly.
    EXPECT_EQ(config("wan1.dynamicMTU"), "1400");
}

TEST(PairList, RefusesWhatItWouldHaveToCut)
{
    scratch_root();
    g_calls.clear();
    // With its name the pair is 1105 characters long. The whole list is refused before any setter
    // runs.
    pair_result r = run_pairs("SSID=" + std::string(1100, 'x'));
    EXPECT_EQ(r.result, ATE_RESULT_ERROR);
    EXPECT_TRUE(g_calls.empty()) << "a cut list must not be applied";

    g_calls.clear();
    // Here the list fits but one value is too long. Just that pair is refused: it is reported
    // uncut, and WAIT_TIME=3 behind it still reaches its setter.
    std::string long_value(200, 'v');
    r = run_pairs("SSID=" + long_value + ";WAIT_TIME=3");
    EXPECT_EQ(r.result, ATE_RESULT_ERROR);
    EXPECT_EQ(r.output, "error:SSID=" + long_value + ";");
    EXPECT_EQ(g_calls, std::vector<std::string>{"ok:3"});

    g_calls.clear();
    // A 40-character name has to be an error too, not shortened to something that might match a
    // row.
    r = run_pairs(std::string(40, 'K') + "=1");
    EXPECT_EQ(r.result, ATE_RESULT_ERROR);

    // No output buffer, or one of size zero, must come back as an error.
    char *words[ATE_MAX_WORDS] = {};
    EXPECT_EQ(ate_set_all_with(kFakeRows, 1, words, nullptr, 10), ATE_RESULT_ERROR);
    char out[4];
    EXPECT_EQ(ate_set_all_with(kFakeRows, 1, words, out, 0), ATE_RESULT_ERROR);
}

TEST(SetNvramValue, WritesTheMtuKeysAndTheirDefaults)
{
    scratch_root();
    struct {
        const char *name;
        const char *key;
    } cases[] = {
        {"MTU_STATIC", "wan1.staticMTU"}, {"MTU_DHCP", "wan1.dynamicMTU"},
        {"MTU_PPPOE", "wan1.ppoe.mtu"},   {"MTU_PPTP", "wan1.pptp.mtu"},
        {"MTU_L2TP", "wan1.l2tp.mtu"},
    };
    // Counts up from 1400 to 1404, so every key gets a different number and a value stored under
    // the wrong key is noticed.
    int value = 1400;
    for (const auto &c : cases) {
        std::string v = std::to_string(value++);
        EXPECT_EQ(set_nvram_value(c.name, v.c_str()), 0);
        EXPECT_EQ(config(c.key), v) << c.name;
        // The default has to change together with the current value, so that a later restore to
        // defaults keeps the number. cfm_get_default returns non-zero when it finds one.
        char def[32];
        ASSERT_NE(cfm_get_default(c.key, def, sizeof(def)), 0) << c.name;
        EXPECT_EQ(std::string(def), v);
    }
    // Names are compared with case; others change nothing and count as success.
    EXPECT_EQ(set_nvram_value("mtu_static", "1"), 0);
    EXPECT_EQ(config("wan1.staticMTU"), "1400");
    EXPECT_EQ(set_nvram_value("FOO", "1"), 0);
    EXPECT_EQ(config("FOO"), "");
}
