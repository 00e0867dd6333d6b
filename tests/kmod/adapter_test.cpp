// admitd's kernel portal adapter against the simulated module: what the
// module holds afterwards, which documents were traced (and in what form),
// and which log lines were written, for every operation with the module
// present and absent.
#include "adapter.h"
#include "kmod_test_util.h"

#include "prod_common_debug.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <vector>

using namespace kmodtest;

namespace
{

// Takes "module=level" pairs separated by spaces, such as "admitd=3 portal=3 json=3". The file has
// to be written before the reload, because the reload is what brings the new levels into force in
// this process.
void set_levels(const std::string &levels)
{
    root().write("/var/run/dbg_level", levels);
    prod_dbg_reload();
}

// The cut at 20 characters makes kernel_add_portal_user and kernel_add_portal_user_temp both
// appear as "kernel_add_portal_us", so only the Temp member of the document tells the two apart.
struct Trace {
    std::string func; // as written: cut or padded to 20 characters
    std::string doc;  // the document, reprinted unformatted
};

// '#' in a pattern stands for one digit; everything else for itself.
bool match_at(const std::string &s, size_t pos, const std::string &pat)
{
    // A pattern longer than what is left of the text is a mismatch, which also keeps the index in
    // the loop below within s.
    if (pos + pat.size() > s.size())
        return false;
    for (size_t i = 0; i < pat.size(); i++) {
        char c = s[pos + i];
        // isdigit is undefined for negative values, and captured bytes may be negative as plain
        // char, hence the cast.
        if (pat[i] == '#' ? !isdigit((unsigned char)c) : c != pat[i])
            return false;
    }
    return true;
}

// One trace cut out of the output. begin and end form a half-open range that covers the leading
// escape and the trailing reset. next_trace fills the fields as it goes, so they hold a complete
// trace only after it returned true.
struct RawTrace {
    std::string line, func, pname, text;
    size_t begin = 0, end = 0;
};

// Finds the next trace in the console form from pos: the time stamp, then
// "\e[1;40;35m<line> <func>: [<pname>] >>>> [json] <text> <<<<\n\e[0m".
bool next_trace(const std::string &out, size_t pos, RawTrace &t)
{
    // The last five characters are a line number of exactly four digits and a space. That fixed
    // width lets the line be cut out by counting back from the end of the stamp.
    const std::string stamp = "\x1b[0m[##-## ##:##:##] \x1b[0m\x1b[1;40;35m#### ";
    // A candidate that turns out not to be a trace moves the search on by one byte, so stray
    // escapes between traces do not hide a later one.
    for (size_t at = out.find("\x1b[0m[", pos); at != std::string::npos;
         at = out.find("\x1b[0m[", at + 1)) {
        if (!match_at(out, at, stamp))
            continue;
        size_t p = at + stamp.size();
        // The stamp is 40 characters long, so p is at + 40 and the digits are at + 35 to at + 38,
        // with the space at + 39.
        t.line = out.substr(p - 5, 4);
        // With fewer than 20 characters left there is no room for the function field of this or a
        // later trace, so the search ends instead of trying the next candidate.
        if (p + 20 > out.size())
            return false;
        // The field is taken by width and not up to the colon, so padding stays in it and expected
        // names must be padded too.
        t.func = out.substr(p, 20);
        p += 20;
        if (out.compare(p, 3, ": [") != 0)
            continue;
        p += 3;
        size_t close = out.find("] >>>> [json] ", p);
        // If the marker is not found from here on, no later candidate can have one either, so
        // giving up loses nothing.
        if (close == std::string::npos)
            return false;
        t.pname = out.substr(p, close - p);
        p = close + strlen("] >>>> [json] ");
        // The document is printed over several lines, so a newline does not end it. Requiring the
        // reset escape as well keeps a bare "<<<<" inside the text from being taken for the end.
        size_t tail = out.find(" <<<<\n\x1b[0m", p);
        if (tail == std::string::npos)
            return false;
        t.text = out.substr(p, tail - p);
        t.begin = at;
        // end lies past the closing reset, so a caller that goes on from there neither sees that
        // escape again nor counts it as stray output.
        t.end = tail + strlen(" <<<<\n\x1b[0m");
        return true;
    }
    return false;
}

// Splits standard output into traces; anything else written is returned in
// *rest so that a test can require there was nothing else.
std::vector<Trace> traces(const std::string &out, std::string *rest)
{
    std::vector<Trace> got;
    std::string other;
    size_t pos = 0;
    RawTrace t;
    // Walks the output from trace to trace. pos is the end of the previous trace, so the bytes
    // from pos to t.begin belong to no trace and are gathered in other.
    while (next_trace(out, pos, t)) {
        other += out.substr(pos, t.begin - pos);
        EXPECT_EQ("kmod_adapter_test", t.pname);
        // "0000" would fit the digit pattern of the stamp, so a missing line number has to be
        // ruled out here.
        EXPECT_NE("0000", t.line);
        // Parsing and reprinting drops the tabs and newlines of the console form, so cases can
        // state documents compactly. Member order survives, which means an expected document must
        // list its members in the order the adapter adds them.
        Json doc = parse(t.text);
        char *flat = doc ? cJSON_PrintUnformatted(doc.get()) : nullptr;
        // Text that does not parse is kept under a prefix, so the comparison fails and shows it
        // instead of losing the trace.
        got.push_back({t.func, flat ? flat : "unparsable: " + t.text});
        // The string came from cJSON's allocator and goes back through cJSON_free; push_back has
        // already copied it.
        cJSON_free(flat);
        pos = t.end;
    }
    // Adds what follows the last trace, or the whole output when there was no trace.
    other += out.substr(pos);
    if (rest)
        *rest = other;
    return got;
}

// "module LEVEL message" for each logger line ("<date> <time> <module>
// <LEVEL> <func>:<line>: <message>").
std::vector<std::string> log_lines(const std::string &err)
{
    std::vector<std::string> got;
    size_t pos = 0;
    while (pos < err.size()) {
        size_t end = err.find('\n', pos);
        // A last line without a newline still counts as a line.
        if (end == std::string::npos)
            end = err.size();
        std::string line = err.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty())
            continue;
        std::vector<std::string> words;
        size_t p = 0;
        // Cuts off the five leading words and leaves p at the start of the message, which may
        // itself contain spaces. For "D T admitd DEBUG f:12: update white (num=3)" words[2] is
        // "admitd", words[3] is "DEBUG" and p points at "update". A line with fewer words ends
        // with p at npos.
        for (int i = 0; i < 5 && p != std::string::npos; i++) {
            size_t sp = line.find(' ', p);
            words.push_back(line.substr(p, sp == std::string::npos ? std::string::npos : sp - p));
            p = sp == std::string::npos ? sp : sp + 1;
        }
        // A line in another form is kept and marked as unexpected, so foreign output on standard
        // error fails the comparison instead of vanishing.
        if (words.size() == 5 && p != std::string::npos && words[4].back() == ':')
            got.push_back(words[2] + " " + words[3] + " " + line.substr(p));
        else
            got.push_back("unexpected: " + line);
    }
    return got;
}

// Calls pass a count beside this array, so no num in the cases may exceed its three entries.
const char *const kMacs[] = {"00:11:22:33:44:01", "00:11:22:33:44:02", "00:11:22:33:44:03"};
// The module refuses the middle entry. Its place between two good ones shows that the adapter goes
// on after a refusal.
const char *const kIps[] = {"10.0.0.1", "bogus", "10.0.0.3"};

// One row of the table. The rows are filled by position, so a new field belongs at the end and
// needs a default, as faults has.
struct Case {
    const char *name;
    // Takes effect after arrange has run, so arrange still talks to a module that is present.
    bool absent;
    // May be null, in which case the row starts from a freshly loaded module.
    std::function<void()> arrange; // runs before capturing
    std::function<void()> act;
    const char *want_state;
    std::vector<Trace> want_traces;
    std::vector<std::string> want_logs;
    // Names are given without the km_portal_ prefix: "clear_white_list" makes
    // km_portal_clear_white_list fail.
    std::vector<const char *> faults = {}; // operations the module fails on purpose
};

void admit_old_entries()
{
    const char *mac[] = {"66:55:44:33:22:11"};
    const char *ip[] = {"172.16.0.1"};
    kernel_upd_white_mac(mac, 1);
    kernel_upd_white_ip(ip, 1);
    kernel_add_portal_user("10.0.0.7", nullptr, 0);
}

const char *const kOld = "on=0 ap=0 etime=0 aging=0 mac=[66:55:44:33:22:11] ip=[172.16.0.1] url=[] "
                         "users=[10.0.0.7/0] temps=[] ifaces=[]";
// What summary() gives for a module nothing was told to. The rows with an absent module expect it
// too, since none of their calls may leave anything behind.
const char *const kEmptyState =
    "on=0 ap=0 etime=0 aging=0 mac=[] ip=[] url=[] users=[] temps=[] ifaces=[]";

const Case kCases[] = {
    {"mac list is cleared then refilled one entry per call",
     false,
     admit_old_entries,
     [] { kernel_upd_white_mac(kMacs, 3); },
     "on=0 ap=0 etime=0 aging=0 mac=[00:11:22:33:44:01,00:11:22:33:44:02,00:11:22:33:44:03] "
     "ip=[172.16.0.1] url=[] users=[10.0.0.7/0] temps=[] ifaces=[]",
     {{"kernel_upd_portal_wh", R"({"Type":["Mac"],"Mac":[]})"},
      {"kernel_upd_portal_wh", R"({"Type":["Mac"],"Mac":["00:11:22:33:44:01"]})"},
      {"kernel_upd_portal_wh", R"({"Type":["Mac"],"Mac":["00:11:22:33:44:02"]})"},
      {"kernel_upd_portal_wh", R"({"Type":["Mac"],"Mac":["00:11:22:33:44:03"]})"}},
     {"admitd DEBUG update white (num=3)"}},
    {"an entry the module refuses does not stop the next",
     false,
     admit_old_entries,
     [] { kernel_upd_white_ip(kIps, 3); },
     "on=0 ap=0 etime=0 aging=0 mac=[66:55:44:33:22:11] ip=[10.0.0.1,10.0.0.3] url=[] "
     "users=[10.0.0.7/0] temps=[] ifaces=[]",
     {{"kernel_upd_portal_wh", R"({"Type":["Ip"],"Ip":[]})"},
      {"kernel_upd_portal_wh", R"({"Type":["Ip"],"Ip":["10.0.0.1"]})"},
      {"kernel_upd_portal_wh", R"({"Type":["Ip"],"Ip":["bogus"]})"},
      {"kernel_upd_portal_wh", R"({"Type":["Ip"],"Ip":["10.0.0.3"]})"}},
     {"admitd DEBUG update white (num=3)", "admitd ERROR km_portal_add_white_list failed!"}},
    {"num 0 only clears",
     false,
     admit_old_entries,
     [] { kernel_upd_white_ip(kIps, 0); },
     "on=0 ap=0 etime=0 aging=0 mac=[66:55:44:33:22:11] ip=[] url=[] users=[10.0.0.7/0] temps=[] "
     "ifaces=[]",
     {{"kernel_upd_portal_wh", R"({"Type":["Ip"],"Ip":[]})"}},
     {}},
    {"negative num only clears",
     false,
     admit_old_entries,
     [] { kernel_upd_white_mac(kMacs, -1); },
     "on=0 ap=0 etime=0 aging=0 mac=[] ip=[172.16.0.1] url=[] users=[10.0.0.7/0] temps=[] "
     "ifaces=[]",
     {{"kernel_upd_portal_wh", R"({"Type":["Mac"],"Mac":[]})"}},
     {}},
    {"admission with an expire time",
     false,
     nullptr,
     [] { kernel_add_portal_user("10.0.0.8", nullptr, 7200); },
     "on=0 ap=0 etime=0 aging=0 mac=[] ip=[] url=[] users=[10.0.0.8/7200] temps=[] ifaces=[]",
     {{"kernel_add_portal_us", R"({"Ip":"10.0.0.8","Temp":false,"ExpireTime":7200})"}},
     {"admitd DEBUG kernel_add_portal_user ip:10.0.0.8 expire_time 7200"}},
    {"admission bound to its device",
     false,
     nullptr,
     [] { kernel_add_portal_user("10.0.0.8", "AA:BB:CC:00:00:08", 600); },
     "on=0 ap=0 etime=0 aging=0 mac=[] ip=[] url=[] users=[10.0.0.8@aa:bb:cc:00:00:08/600] "
     "temps=[] ifaces=[]",
     {{"kernel_add_portal_us",
       R"({"Ip":"10.0.0.8","Temp":false,"Mac":"AA:BB:CC:00:00:08","ExpireTime":600})"}},
     {"admitd DEBUG kernel_add_portal_user ip:10.0.0.8 expire_time 600"}},
    {"a device the module cannot read admits nobody",
     false,
     nullptr,
     [] { kernel_add_portal_user("10.0.0.8", "ZZ:ZZ", 600); },
     kEmptyState,
     {{"kernel_add_portal_us", R"({"Ip":"10.0.0.8","Temp":false,"Mac":"ZZ:ZZ","ExpireTime":600})"}},
     {"admitd DEBUG kernel_add_portal_user ip:10.0.0.8 expire_time 600",
      "admitd ERROR km_portal_add_auth_user failed!"}},
    {"admission with expire time 0",
     false,
     nullptr,
     [] { kernel_add_portal_user("10.0.0.8", nullptr, 0); },
     "on=0 ap=0 etime=0 aging=0 mac=[] ip=[] url=[] users=[10.0.0.8/0] temps=[] ifaces=[]",
     {{"kernel_add_portal_us", R"({"Ip":"10.0.0.8","Temp":false,"ExpireTime":0})"}},
     {"admitd DEBUG kernel_add_portal_user ip:10.0.0.8 expire_time 0"}},
    {"admission the module refuses",
     false,
     nullptr,
     [] { kernel_add_portal_user("10.0.0.x", nullptr, 60); },
     kEmptyState,
     {{"kernel_add_portal_us", R"({"Ip":"10.0.0.x","Temp":false,"ExpireTime":60})"}},
     {"admitd DEBUG kernel_add_portal_user ip:10.0.0.x expire_time 60",
      "admitd ERROR km_portal_add_auth_user failed!"}},
    {"withdrawal",
     false,
     admit_old_entries,
     [] { kernel_del_portal_user("10.0.0.7"); },
     "on=0 ap=0 etime=0 aging=0 mac=[66:55:44:33:22:11] ip=[172.16.0.1] url=[] users=[] temps=[] "
     "ifaces=[]",
     {{"kernel_del_portal_us", R"({"Ip":"10.0.0.7","Temp":false})"}},
     {"admitd DEBUG 10.0.0.7"}},
    {"withdrawing all keeps the temporary passes",
     false,
     [] {
         admit_old_entries();
         kernel_add_portal_user_temp("10.0.0.9", nullptr);
     },
     [] { kernel_clr_portal_users(); },
     "on=0 ap=0 etime=0 aging=0 mac=[66:55:44:33:22:11] ip=[172.16.0.1] url=[] users=[] "
     "temps=[10.0.0.9] ifaces=[]",
     {},
     {"admitd DEBUG clear portal users"}},
    {"switching on",
     false,
     nullptr,
     [] { kernel_enable_portal(1); },
     "on=1 ap=1 etime=0 aging=0 mac=[] ip=[] url=[] users=[] temps=[] ifaces=[]",
     {},
     {"portal DEBUG set portal enable=1"}},
    {"switching off",
     false,
     [] { kernel_enable_portal(7); },
     [] { kernel_enable_portal(0); },
     kEmptyState,
     {},
     {"portal DEBUG set portal enable=0"}},
    {"temporary pass",
     false,
     nullptr,
     [] { kernel_add_portal_user_temp("10.0.0.9", nullptr); },
     "on=0 ap=0 etime=0 aging=0 mac=[] ip=[] url=[] users=[] temps=[10.0.0.9] ifaces=[]",
     {{"kernel_add_portal_us", R"({"Ip":"10.0.0.9","Temp":true})"}},
     {}},
    {"temporary pass bound to its device",
     false,
     nullptr,
     [] { kernel_add_portal_user_temp("10.0.0.9", "aa:bb:cc:00:00:09"); },
     "on=0 ap=0 etime=0 aging=0 mac=[] ip=[] url=[] users=[] "
     "temps=[10.0.0.9@aa:bb:cc:00:00:09] ifaces=[]",
     {{"kernel_add_portal_us", R"({"Ip":"10.0.0.9","Temp":true,"Mac":"aa:bb:cc:00:00:09"})"}},
     {}},
    {"global timers",
     false,
     nullptr,
     [] { kernel_set_portal_global_cfg(86400, 600); },
     "on=0 ap=0 etime=86400 aging=600 mac=[] ip=[] url=[] users=[] temps=[] ifaces=[]",
     {{"kernel_set_portal_gl", R"({"ExpireTime":86400,"AgingTime":600})"}},
     {}},
    {"a refused online time does not stop the aging time",
     false,
     nullptr,
     [] { kernel_set_portal_global_cfg(-5, 600); },
     "on=0 ap=0 etime=0 aging=600 mac=[] ip=[] url=[] users=[] temps=[] ifaces=[]",
     {{"kernel_set_portal_gl", R"({"ExpireTime":-5,"AgingTime":600})"}},
     {"portal ERROR km_portal_set_expire_time failed!"}},

    // one operation fails: the others of the same call still run
    {"a failed clear does not stop the entries",
     false,
     admit_old_entries,
     [] { kernel_upd_white_mac(kMacs, 2); },
     "on=0 ap=0 etime=0 aging=0 mac=[66:55:44:33:22:11,00:11:22:33:44:01,00:11:22:33:44:02] "
     "ip=[172.16.0.1] url=[] users=[10.0.0.7/0] temps=[] ifaces=[]",
     {{"kernel_upd_portal_wh", R"({"Type":["Mac"],"Mac":[]})"},
      {"kernel_upd_portal_wh", R"({"Type":["Mac"],"Mac":["00:11:22:33:44:01"]})"},
      {"kernel_upd_portal_wh", R"({"Type":["Mac"],"Mac":["00:11:22:33:44:02"]})"}},
     {"admitd ERROR km_portal_clear_white_list failed!", "admitd DEBUG update white (num=2)"},
     {"clear_white_list"}},
    {"switching on when only the portal switch fails logs once",
     false,
     nullptr,
     [] { kernel_enable_portal(1); },
     "on=0 ap=1 etime=0 aging=0 mac=[] ip=[] url=[] users=[] temps=[] ifaces=[]",
     {},
     {"portal DEBUG set portal enable=1", "portal ERROR Failed to enable portal @ kernel!"},
     {"enable"}},
    {"switching off when only the access-point switch fails",
     false,
     [] { kernel_enable_portal(1); },
     [] { kernel_enable_portal(0); },
     "on=0 ap=1 etime=0 aging=0 mac=[] ip=[] url=[] users=[] temps=[] ifaces=[]",
     {},
     {"portal DEBUG set portal enable=0", "portal ERROR Failed to disable portal @ kernel!"},
     {"accesspoint_auth_disable"}},
    {"a failed aging time leaves the online time set",
     false,
     nullptr,
     [] { kernel_set_portal_global_cfg(3600, 300); },
     "on=0 ap=0 etime=3600 aging=0 mac=[] ip=[] url=[] users=[] temps=[] ifaces=[]",
     {{"kernel_set_portal_gl", R"({"ExpireTime":3600,"AgingTime":300})"}},
     {"portal ERROR km_portal_set_aging_time failed!"},
     {"set_aging_time"}},

    // the module is absent: every failure row
    {"absent: white list",
     true,
     nullptr,
     [] { kernel_upd_white_mac(kMacs, 2); },
     kEmptyState,
     {{"kernel_upd_portal_wh", R"({"Type":["Mac"],"Mac":[]})"},
      {"kernel_upd_portal_wh", R"({"Type":["Mac"],"Mac":["00:11:22:33:44:01"]})"},
      {"kernel_upd_portal_wh", R"({"Type":["Mac"],"Mac":["00:11:22:33:44:02"]})"}},
     {"admitd ERROR km_portal_clear_white_list failed!", "admitd DEBUG update white (num=2)",
      "admitd ERROR km_portal_add_white_list failed!",
      "admitd ERROR km_portal_add_white_list failed!"}},
    {"absent: admission",
     true,
     nullptr,
     [] { kernel_add_portal_user("10.0.0.8", nullptr, 3600); },
     kEmptyState,
     {{"kernel_add_portal_us", R"({"Ip":"10.0.0.8","Temp":false,"ExpireTime":3600})"}},
     {"admitd DEBUG kernel_add_portal_user ip:10.0.0.8 expire_time 3600",
      "admitd ERROR km_portal_add_auth_user failed!"}},
    {"absent: withdrawal",
     true,
     nullptr,
     [] { kernel_del_portal_user("10.0.0.8"); },
     kEmptyState,
     {{"kernel_del_portal_us", R"({"Ip":"10.0.0.8","Temp":false})"}},
     {"admitd DEBUG 10.0.0.8", "admitd ERROR km_portal_del_auth_user failed!"}},
    {"absent: withdrawing all",
     true,
     nullptr,
     [] { kernel_clr_portal_users(); },
     kEmptyState,
     {},
     {"admitd DEBUG clear portal users", "admitd ERROR km_portal_clear_auth_user failed!"}},
    {"absent: switching on",
     true,
     nullptr,
     [] { kernel_enable_portal(1); },
     kEmptyState,
     {},
     {"portal DEBUG set portal enable=1", "portal ERROR Failed to enable portal @ kernel!"}},
    {"absent: switching off",
     true,
     nullptr,
     [] { kernel_enable_portal(0); },
     kEmptyState,
     {},
     {"portal DEBUG set portal enable=0", "portal ERROR Failed to disable portal @ kernel!"}},
    {"absent: temporary pass",
     true,
     nullptr,
     [] { kernel_add_portal_user_temp("10.0.0.9", nullptr); },
     kEmptyState,
     {{"kernel_add_portal_us", R"({"Ip":"10.0.0.9","Temp":true})"}},
     {"portal ERROR km_portal_add_auth_user failed!"}},
    {"absent: global timers",
     true,
     nullptr,
     [] { kernel_set_portal_global_cfg(60, 30); },
     kEmptyState,
     {{"kernel_set_portal_gl", R"({"ExpireTime":60,"AgingTime":30})"}},
     {"portal ERROR km_portal_set_expire_time failed!",
      "portal ERROR km_portal_set_aging_time failed!"}},
};

// Runs each row of kCases on its own. A row may end with the module absent or with a fault set and
// the test body does not undo that, so the next row relies on SetUp for a clean start.
class AdapterTest : public ::testing::TestWithParam<Case>
{
  protected:
    void SetUp() override
    {
        root();
        fresh_module();
        // Level 3 is needed for both the DEBUG lines and the traces; at level 2 neither is
        // written.
        set_levels("admitd=3 portal=3 json=3");
    }
};

// googletest accepts letters, digits and underscores in a parameter name and requires the names to
// be unique. "num 0 only clears" becomes "num_0_only_clears", so two rows must not differ in
// punctuation alone.
std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    std::string n;
    for (const char *p = info.param.name; *p; p++)
        n += isalnum((unsigned char)*p) ? *p : '_';
    return n;
}

// The order matters: arrange against a working module, then take the module away or set faults,
// then capture around act alone, and look at the state once capturing has ended.
TEST_P(AdapterTest, ModuleTracesAndLogs)
{
    const Case &c = GetParam();
    if (c.arrange) {
        // Output is not captured yet, so traces are switched off to keep them out of the test log.
        // The full levels must return before act, or no row with an arrange step would see its
        // traces.
        set_levels("json=0");
        c.arrange();
        set_levels("admitd=3 portal=3 json=3");
    }
    if (c.absent) {
        ASSERT_EQ(KM_PORTAL_OK, km_sim_set_present(0));
    }
    // Set after arrange so that only act meets the failure.
    for (const char *f : c.faults)
        ASSERT_EQ(KM_PORTAL_OK, km_sim_set_fault(f, 1)) << f;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    c.act();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();

    // Read after both captures have ended, so nothing written while reading the state can be
    // mistaken for output of the adapter.
    EXPECT_EQ(c.want_state, summary());
    std::string rest;
    std::vector<Trace> got = traces(out, &rest);
    EXPECT_EQ("", rest) << "nothing but traces on standard output";
    // Fatal on a mismatch, because the loop below uses the index of got to read want_traces.
    ASSERT_EQ(c.want_traces.size(), got.size()) << out;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(c.want_traces[i].func, got[i].func) << i;
        EXPECT_EQ(c.want_traces[i].doc, got[i].doc) << i;
    }
    EXPECT_EQ(c.want_logs, log_lines(err));
}

// A single row can be run by its full name, for example
// Adapter/AdapterTest.ModuleTracesAndLogs/withdrawal.
INSTANTIATE_TEST_SUITE_P(Adapter, AdapterTest, ::testing::ValuesIn(kCases), case_name);

// For tests that need levels of their own. SetUp leaves the levels alone, so each test has to set
// them before its first adapter call.
class AdapterQuiet : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root();
        fresh_module();
    }
};

TEST_F(AdapterQuiet, NoTraceAndNoDebugLinesAtLevelTwo)
{
    set_levels("admitd=2 portal=2 json=2");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    kernel_upd_white_mac(kMacs, 3);
    kernel_add_portal_user("10.0.0.8", nullptr, 60);
    kernel_add_portal_user_temp("10.0.0.9", nullptr);
    kernel_set_portal_global_cfg(60, 30);
    kernel_enable_portal(1);
    kernel_del_portal_user("10.0.0.8");
    kernel_clr_portal_users();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("", out);
    EXPECT_EQ("", err);
    EXPECT_EQ(
        "on=1 ap=1 etime=60 aging=30 mac=[00:11:22:33:44:01,00:11:22:33:44:02,00:11:22:33:44:03] "
        "ip=[] url=[] users=[] temps=[10.0.0.9] ifaces=[]",
        summary());
}

TEST_F(AdapterQuiet, AnAdmissionTellsWhetherTheModuleTookIt)
{
    set_levels("admitd=2 portal=2 json=0");
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, kernel_add_portal_user("10.0.0.8", nullptr, 60));
    ASSERT_EQ(KM_PORTAL_OK, km_sim_set_fault("add_auth_user", 1));
    EXPECT_EQ(0, kernel_add_portal_user("10.0.0.9", nullptr, 60));
    ASSERT_EQ(KM_PORTAL_OK, km_sim_set_fault("add_auth_user", 0));
    ASSERT_EQ(KM_PORTAL_OK, km_sim_set_present(0));
    EXPECT_EQ(0, kernel_add_portal_user("10.0.0.9", nullptr, 60));
    ASSERT_EQ(KM_PORTAL_OK, km_sim_set_present(1));
    testing::internal::GetCapturedStderr();
}

// Admits ip in the module without the adapter, as a module that kept an
// admission would hold it: no waiting withdrawal is cancelled by it.
void module_admits(const char *ip)
{
    // ip is pasted in without escaping, so it must not contain quotes or backslashes.
    Json doc = parse(std::string(R"({"Ip":")") + ip + R"(","Temp":false,"ExpireTime":0})");
    // A fatal failure returns from this helper only; the calling test is marked as failed but
    // carries on.
    ASSERT_EQ(KM_PORTAL_OK, km_portal_add_auth_user(doc.get()));
}

// A refused withdrawal waits until the module takes it; what stands for it
// taken (an absent module, a clear, a batch with a clear that was kept)
// ends the wait, and a batch that was not kept does not.
TEST_F(AdapterQuiet, ARefusedWithdrawalWaitsUntilTheModuleLetsTheAddressGo)
{
    set_levels("admitd=2 portal=2 json=0");
    testing::internal::CaptureStderr();
    struct Case {
        const char *name;
        std::function<void()> meanwhile;
        bool still_waits;
    } cases[] = {
        {"the module refuses again", [] { ASSERT_EQ(0, kernel_del_portal_user("10.0.0.99")); },
         true},
        {"the module was absent",
         [] {
             ASSERT_EQ(KM_PORTAL_OK, km_sim_set_present(0));
             kernel_retry_withdrawals();
             ASSERT_EQ(KM_PORTAL_OK, km_sim_set_present(1));
         },
         false},
        {"a clear", [] { ASSERT_EQ(1, kernel_clr_portal_users()); }, false},
        {"a batch with a clear that was kept",
         [] {
             ASSERT_EQ(1, kernel_batch_begin());
             kernel_clr_portal_users();
             ASSERT_EQ(1, kernel_batch_end());
         },
         false},
        {"a batch with a clear that was not kept",
         [] {
             ASSERT_EQ(1, kernel_batch_begin());
             kernel_clr_portal_users();
             ASSERT_EQ(KM_PORTAL_OK, km_sim_set_fault("batch_end", 1));
             ASSERT_EQ(0, kernel_batch_end());
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_module();
        ASSERT_EQ(1, kernel_add_portal_user("10.0.0.5", nullptr, 0));
        ASSERT_EQ(KM_PORTAL_OK, km_sim_set_fault("del_auth_user", 1));
        EXPECT_EQ(0, kernel_del_portal_user("10.0.0.5"));
        EXPECT_NE(std::string::npos, summary().find("users=[10.0.0.5/0]")) << "still admitted";
        c.meanwhile();
        km_sim_set_fault(nullptr, 0);
        // held again (or still): a waiting withdrawal lets it go
        module_admits("10.0.0.5");
        kernel_retry_withdrawals();
        EXPECT_EQ(c.still_waits, summary().find("users=[]") != std::string::npos);
        kernel_retry_withdrawals();
    }
    // an admission through the adapter cancels the wait
    fresh_module();
    ASSERT_EQ(KM_PORTAL_OK, km_sim_set_fault("del_auth_user", 1));
    EXPECT_EQ(0, kernel_del_portal_user("10.0.0.6"));
    km_sim_set_fault(nullptr, 0);
    ASSERT_EQ(1, kernel_add_portal_user("10.0.0.6", nullptr, 60));
    kernel_retry_withdrawals();
    EXPECT_NE(std::string::npos, summary().find("users=[10.0.0.6/60]"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Cannot withdraw 10.0.0.5: it waits for a retry."));
}

TEST_F(AdapterQuiet, PortalmodShowsWhatTheAdapterToldTheModule)
{
    set_levels("json=0");
    kernel_enable_portal(1);
    kernel_upd_white_ip(kIps, 3);
    kernel_add_portal_user("10.0.0.8", nullptr, 3600);
    kernel_add_portal_user_temp("10.0.0.9", nullptr);
    kernel_set_portal_global_cfg(86400, 600);
    std::string out;
    ASSERT_EQ(0, harness::sh(harness::bin("portalmod") + " show", &out, root().path()));
    Json shown = parse(out);
    ASSERT_TRUE(shown) << out;
    EXPECT_EQ("on=1 ap=1 etime=86400 aging=600 mac=[] ip=[10.0.0.1,10.0.0.3] url=[] "
              "users=[10.0.0.8/3600] "
              "temps=[10.0.0.9] ifaces=[]",
              summary(shown.get()));
}

// cJSON allocations that fail while g_fail_alloc is set
bool g_fail_alloc = false;
// Takes its memory from malloc, so plain free is the matching second hook and blocks stay valid
// when the default hooks return.
void *failing_malloc(size_t n)
{
    return g_fail_alloc ? nullptr : malloc(n);
}

TEST_F(AdapterQuiet, DocumentsThatCannotBeCreatedReachNothing)
{
    set_levels("admitd=2 portal=2 json=3");
    kernel_enable_portal(1);
    std::string before = state_file();
    cJSON_Hooks hooks = {failing_malloc, free};
    cJSON_InitHooks(&hooks);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    g_fail_alloc = true;
    kernel_upd_white_mac(kMacs, 3);
    kernel_upd_white_ip(kIps, 3);
    int admitted = kernel_add_portal_user("10.0.0.8", nullptr, 60);
    kernel_del_portal_user("10.0.0.8");
    kernel_add_portal_user_temp("10.0.0.9", nullptr);
    kernel_set_portal_global_cfg(60, 30);
    g_fail_alloc = false;
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    cJSON_InitHooks(nullptr);
    EXPECT_EQ(0, admitted) << "an admission that reached nothing says so";
    EXPECT_EQ("", out);
    std::vector<std::string> want = {"admitd ERROR Failed to create json",
                                     "admitd ERROR Failed to create json",
                                     "admitd ERROR Failed to create json",
                                     "admitd ERROR Failed to create json",
                                     "admitd ERROR Cannot withdraw 10.0.0.8: it waits for a retry.",
                                     "portal ERROR Failed to create json",
                                     "portal ERROR Failed to create json"};
    EXPECT_EQ(want, log_lines(err));
    EXPECT_EQ(before, state_file());
    kernel_retry_withdrawals(); // the withdrawal that reached nothing, for the tests after this
}

TEST_F(AdapterQuiet, TraceThatCannotBePrintedSaysSo)
{
    set_levels("json=3");
    // Parsed before allocation starts to fail, so that only printing the trace runs out of memory.
    Json doc = parse(R"({"Ip":"10.0.0.7"})");
    cJSON_Hooks hooks = {failing_malloc, free};
    cJSON_InitHooks(&hooks);
    testing::internal::CaptureStdout();
    g_fail_alloc = true;
    // Used directly in the test, so the function recorded is googletest's TestBody, padded with 12
    // spaces to the 20 characters of the field.
    PTRACE_JSON(doc.get());
    g_fail_alloc = false;
    std::string out = testing::internal::GetCapturedStdout();
    cJSON_InitHooks(nullptr);
    RawTrace t;
    ASSERT_TRUE(next_trace(out, 0, t)) << out;
    // The trace keeps its usual frame and carries this text in place of the document, so
    // next_trace can still read it.
    EXPECT_EQ("[PTRACE_JSON: out of memory]", t.text);
    EXPECT_EQ("TestBody            ", t.func);
}

TEST_F(AdapterQuiet, TraceHasTheConsoleForm)
{
    set_levels("json=3");
    testing::internal::CaptureStdout();
    kernel_add_portal_user_temp("10.0.0.9", nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    // the whole trace, byte for byte but for the time stamp and the line
    const std::string want =
        "\x1b[0m[##-## ##:##:##] \x1b[0m\x1b[1;40;35m#### kernel_add_portal_us: "
        "[kmod_adapter_test] >>>> [json] {\n\t\"Ip\":\t\"10.0.0.9\",\n"
        "\t\"Temp\":\ttrue\n} <<<<\n\x1b[0m";
    EXPECT_EQ(want.size(), out.size()) << out;
    EXPECT_TRUE(match_at(out, 0, want)) << out;
}

} // namespace
