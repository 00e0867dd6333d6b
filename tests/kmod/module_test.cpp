// The simulated portal module behind the kernel portal bridge: what it holds
// after each call, what it refuses, how it fails while absent, how its event
// socket behaves, and that its state is shared by the processes of one root.
#include "cjson_extras.h"
#include "kmod_test_util.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <vector>

using namespace kmodtest;

namespace
{

using DocOp = int (*)(const cJSON *);

// Base of the module tests. Google Test builds a new fixture object for each test, so SetUp()
// gives every one its own fresh module, and no test may count on state left by another. The
// parameterised suites Accepted, Refused and Appended derive from it to get the same start for
// each of their cases.
class ModuleTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root();
        fresh_module();
    }
    // Some state in every table, so that a refused call has something to spoil.
    void arrange()
    {
        // The ASSERT_ macros return from the function they stand in, so arrange() has to stay
        // void. A failure here leaves arrange() and is recorded against the running test.
        ASSERT_EQ(0, km_portal_add_white_list(
                         parse(R"({"Type":["Mac"],"Mac":["00:11:22:33:44:55"]})").get()));
        ASSERT_EQ(0,
                  km_portal_add_white_list(parse(R"({"Type":["Ip"],"Ip":["192.168.1.9"]})").get()));
        // ExpireTime 0 while the online time is 0 means no limit, so this admission cannot run out
        // between two readings of the state that a test compares. The pass below needs no
        // ExpireTime; an admission without one is refused.
        ASSERT_EQ(0, km_portal_add_auth_user(
                         parse(R"({"Ip":"10.0.0.1","Temp":false,"ExpireTime":0})").get()));
        ASSERT_EQ(0, km_portal_add_auth_user(parse(R"({"Ip":"10.0.0.2","Temp":true})").get()));
        ASSERT_EQ(
            0,
            km_portal_add_interface_auth_info(
                parse(
                    R"({"InterfaceAuthInfo":[{"RedirectPort":4433,"Interface":"vlan20","Ip":"192.168.0.1","Url":"a?ID=1"}]})")
                    .get()));
    }
};

// One call to the module. A null doc is for the operations that take no document; the wrappers
// below ignore the argument.
struct Step {
    DocOp op;
    const char *doc;
};

// The steps run in order on a fresh module, and want is the exact summary() text afterwards, so a
// case also checks that the tables it does not touch stay empty.
struct AcceptCase {
    const char *name;
    std::vector<Step> steps;
    const char *want;
};

// This wrapper and those after it give operations without a parameter the DocOp signature, so that
// they can stand in a Step beside the operations that read a document.
int enable(const cJSON *)
{
    return km_portal_enable();
}
int disable(const cJSON *)
{
    return km_portal_disable();
}
int ap_on(const cJSON *)
{
    return km_portal_accesspoint_auth_enable();
}
int ap_off(const cJSON *)
{
    return km_portal_accesspoint_auth_disable();
}
int clear_users(const cJSON *)
{
    return km_portal_clear_auth_user();
}
int clear_ifaces(const cJSON *)
{
    return km_portal_clear_interface_auth_info();
}

// The summary() of a module that holds nothing, which is also what an absent module shows. It
// spells out the same format as the want texts below, so a change to that format has to be made in
// all of them.
const char *const kEmpty =
    "on=0 ap=0 etime=0 aging=0 mac=[] ip=[] url=[] users=[] temps=[] ifaces=[]";

const AcceptCase kAccepted[] = {
    {"mac entries are held canonical and once",
     {{km_portal_add_white_list,
       R"({"Type":["Mac"],"Mac":["AA-BB-CC-DD-EE-FF","aa:bb:cc:dd:ee:ff","00:11:22:33:44:55"]})"}},
     "on=0 ap=0 etime=0 aging=0 mac=[aa:bb:cc:dd:ee:ff,00:11:22:33:44:55] ip=[] url=[] users=[] "
     "temps=[] ifaces=[]"},
    {"a clear empties only its own kind",
     {{km_portal_add_white_list, R"({"Type":["Ip"],"Ip":["10.1.1.1","10.1.1.2"]})"},
      {km_portal_add_white_list, R"({"Type":["Url"],"Url":["http://example.test/a"]})"},
      {km_portal_clear_white_list, R"({"Type":["Ip"],"Ip":[]})"}},
     "on=0 ap=0 etime=0 aging=0 mac=[] ip=[] url=[http://example.test/a] users=[] temps=[] "
     "ifaces=[]"},
    {"admissions and temporary passes are kept apart",
     {{km_portal_add_auth_user, R"({"Ip":"10.0.0.7","Temp":false,"ExpireTime":3600})"},
      {km_portal_add_auth_user, R"({"Ip":"10.0.0.7","Temp":true})"},
      {km_portal_add_auth_user, R"({"Ip":"10.0.0.8","Temp":false,"ExpireTime":0})"},
      {km_portal_del_auth_user, R"({"Ip":"10.0.0.7","Temp":false})"}},
     "on=0 ap=0 etime=0 aging=0 mac=[] ip=[] url=[] users=[10.0.0.8/0] temps=[10.0.0.7] ifaces=[]"},
    {"clearing admissions keeps the temporary passes",
     {{km_portal_add_auth_user, R"({"Ip":"10.0.0.7","Temp":false,"ExpireTime":60})"},
      {km_portal_add_auth_user, R"({"Ip":"10.0.0.9","Temp":true})"},
      {clear_users, nullptr}},
     "on=0 ap=0 etime=0 aging=0 mac=[] ip=[] url=[] users=[] temps=[10.0.0.9] ifaces=[]"},
    {"admitting again takes the new expire time; withdrawing what is not there succeeds",
     {{km_portal_add_auth_user, R"({"Ip":"10.0.0.7","Temp":false,"ExpireTime":60})"},
      {km_portal_add_auth_user, R"({"Ip":"10.0.0.7","Temp":false,"ExpireTime":7200})"},
      {km_portal_del_auth_user, R"({"Ip":"10.9.9.9","Temp":false})"}},
     "on=0 ap=0 etime=0 aging=0 mac=[] ip=[] url=[] users=[10.0.0.7/7200] temps=[] ifaces=[]"},
    {"an admission and a pass show the device they are bound to; a withdrawal by IP takes any",
     {{km_portal_add_auth_user,
       R"({"Ip":"10.0.0.7","Temp":false,"ExpireTime":60,"Mac":"02:AA:00:00:00:07"})"},
      {km_portal_add_auth_user, R"({"Ip":"10.0.0.8","Temp":false,"ExpireTime":60})"},
      {km_portal_add_auth_user, R"({"Ip":"10.0.0.9","Temp":true,"Mac":"02-aa-00-00-00-09"})"},
      {km_portal_add_auth_user,
       R"({"Ip":"10.0.0.6","Temp":false,"ExpireTime":60,"Mac":"02:aa:00:00:00:06"})"},
      {km_portal_del_auth_user, R"({"Ip":"10.0.0.6","Temp":false})"}},
     "on=0 ap=0 etime=0 aging=0 mac=[] ip=[] url=[] users=[10.0.0.7@02:aa:00:00:00:07/60,"
     "10.0.0.8/60] temps=[10.0.0.9@02:aa:00:00:00:09] ifaces=[]"},
    {"another device on an admitted address replaces the binding",
     {{km_portal_add_auth_user,
       R"({"Ip":"10.0.0.7","Temp":false,"ExpireTime":60,"Mac":"02:aa:00:00:00:07"})"},
      {km_portal_add_auth_user,
       R"({"Ip":"10.0.0.7","Temp":false,"ExpireTime":90,"Mac":"02:bb:00:00:00:07"})"}},
     "on=0 ap=0 etime=0 aging=0 mac=[] ip=[] url=[] users=[10.0.0.7@02:bb:00:00:00:07/90] "
     "temps=[] ifaces=[]"},
    {"switches and timers",
     {{enable, nullptr},
      {ap_on, nullptr},
      {ap_off, nullptr},
      {km_portal_set_expire_time, R"({"ExpireTime":86400,"AgingTime":600})"},
      {km_portal_set_aging_time, R"({"ExpireTime":86400,"AgingTime":600})"}},
     "on=1 ap=0 etime=86400 aging=600 mac=[] ip=[] url=[] users=[] temps=[] ifaces=[]"},
    {"an interface named again gets the new setting",
     {{km_portal_add_interface_auth_info,
       R"({"InterfaceAuthInfo":[{"RedirectPort":4433,"Interface":"vlan20","Ip":"192.168.0.1","Url":"p?ID=1"},{"RedirectPort":4433,"Interface":"Guest","Ip":"192.168.0.1","Url":"p?ID=1"}]})"},
      {km_portal_add_interface_auth_info,
       R"({"InterfaceAuthInfo":[{"RedirectPort":8080,"Interface":"Guest","Ip":"192.168.0.2","Url":"?ID=2"}]})"}},
     "on=0 ap=0 etime=0 aging=0 mac=[] ip=[] url=[] users=[] temps=[] "
     "ifaces=[vlan20>192.168.0.1:4433/p?ID=1,Guest>192.168.0.2:8080/?ID=2]"},
    {"clearing the interface settings forgets them all",
     {{km_portal_add_interface_auth_info,
       R"({"InterfaceAuthInfo":[{"RedirectPort":4433,"Interface":"Staff","Ip":"192.168.0.1","Url":""}]})"},
      {clear_ifaces, nullptr},
      {disable, nullptr}},
     kEmpty},
};

// ModuleTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class Accepted : public ModuleTest, public ::testing::WithParamInterface<AcceptCase>
{
};

// Replays the steps of one case and compares the outcome as a single text. The first step that
// fails ends the case, since the later ones build on its state.
TEST_P(Accepted, ModuleHoldsWhatTheDocumentsSay)
{
    for (const Step &s : GetParam().steps) {
        Json doc = s.doc ? parse(s.doc) : nullptr;
        // Tells a step without a document from a table entry that does not parse. Without this
        // check a typing error in the JSON would reach the module as a null document and look like
        // a refusal.
        ASSERT_TRUE(!s.doc || doc) << s.doc;
        ASSERT_EQ(KM_PORTAL_OK, s.op(doc.get())) << (s.doc ? s.doc : "");
    }
    EXPECT_EQ(GetParam().want, summary());
}

// There is no name generator here, so the cases are numbered by their place in the table; a row
// put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Module, Accepted, ::testing::ValuesIn(kAccepted));

// One call that the module must refuse, made against the state from arrange().
struct RefuseCase {
    const char *name;
    DocOp op;
    const char *doc; // nullptr: a null document
};

// Builds a list that is wrong only in its length: each of the items ssid0 to ssid10 is well formed
// and names its own interface, so neither a bad field nor a repeated name can be the reason for
// the refusal. The comma goes before each item but the first, where i is 0.
std::string eleven_items()
{
    std::string s = R"({"InterfaceAuthInfo":[)";
    for (int i = 0; i < 11; i++)
        s += std::string(i ? "," : "") + R"({"RedirectPort":4433,"Interface":"ssid)" +
             std::to_string(i) + R"(","Ip":"192.168.0.1","Url":"u"})";
    return s + "]}";
}

// Has to be a named object defined above kRefused: the table keeps only the c_str() pointer, and
// within one source file such objects are initialised in the order they are written.
const std::string kEleven = eleven_items();

const RefuseCase kRefused[] = {
    {"white: null document", km_portal_add_white_list, nullptr},
    {"white: no Type", km_portal_clear_white_list, R"({"Mac":[]})"},
    {"white: Type not an array", km_portal_clear_white_list, R"({"Type":"Mac","Mac":[]})"},
    {"white: two kinds", km_portal_clear_white_list, R"({"Type":["Mac","Ip"],"Mac":[],"Ip":[]})"},
    {"white: unknown kind", km_portal_add_white_list, R"({"Type":["Host"],"Host":["x"]})"},
    {"white: entry array missing", km_portal_clear_white_list, R"({"Type":["Mac"]})"},
    {"white: entries not an array", km_portal_add_white_list, R"({"Type":["Ip"],"Ip":"10.0.0.1"})"},
    {"white: short mac", km_portal_add_white_list, R"({"Type":["Mac"],"Mac":["00:11:22:33:44"]})"},
    {"white: mac with bad digits", km_portal_add_white_list,
     R"({"Type":["Mac"],"Mac":["00:11:22:33:44:zz"]})"},
    {"white: ip out of range", km_portal_add_white_list, R"({"Type":["Ip"],"Ip":["10.0.0.256"]})"},
    {"white: ip with three parts", km_portal_add_white_list, R"({"Type":["Ip"],"Ip":["10.0.1"]})"},
    {"white: one good one bad", km_portal_add_white_list,
     R"({"Type":["Ip"],"Ip":["10.0.0.3","nope"]})"},
    {"white: entry not a string", km_portal_add_white_list, R"({"Type":["Ip"],"Ip":[167772161]})"},
    {"white: empty url", km_portal_add_white_list, R"({"Type":["Url"],"Url":[""]})"},
    {"user: not an object", km_portal_add_auth_user, R"(["10.0.0.7"])"},
    {"user: admission without ExpireTime", km_portal_add_auth_user,
     R"({"Ip":"10.0.0.7","Temp":false})"},
    {"user: Temp not a boolean", km_portal_add_auth_user,
     R"({"Ip":"10.0.0.7","Temp":0,"ExpireTime":0})"},
    {"user: Ip not a string", km_portal_add_auth_user, R"({"Ip":167772167,"Temp":true})"},
    {"user: Ip not IPv4", km_portal_add_auth_user,
     R"({"Ip":"fe80::1","Temp":false,"ExpireTime":0})"},
    {"user: ExpireTime a string", km_portal_add_auth_user,
     R"({"Ip":"10.0.0.7","Temp":false,"ExpireTime":"60"})"},
    {"user: ExpireTime negative", km_portal_add_auth_user,
     R"({"Ip":"10.0.0.7","Temp":false,"ExpireTime":-1})"},
    {"user: ExpireTime not whole", km_portal_add_auth_user,
     R"({"Ip":"10.0.0.7","Temp":false,"ExpireTime":1.5})"},
    {"user: delete without Temp", km_portal_del_auth_user, R"({"Ip":"10.0.0.1"})"},
    {"user: delete of a host name", km_portal_del_auth_user, R"({"Ip":"router.lan","Temp":false})"},
    {"timer: online time missing", km_portal_set_expire_time, R"({"AgingTime":5})"},
    {"timer: online time a string", km_portal_set_expire_time,
     R"({"ExpireTime":"5","AgingTime":5})"},
    {"timer: aging time negative", km_portal_set_aging_time, R"({"ExpireTime":5,"AgingTime":-5})"},
    {"timer: aging time a boolean", km_portal_set_aging_time, R"({"AgingTime":true})"},
    {"iface: null document", km_portal_add_interface_auth_info, nullptr},
    {"iface: no items", km_portal_add_interface_auth_info, R"({"InterfaceAuthInfo":[]})"},
    {"iface: eleven items", km_portal_add_interface_auth_info, kEleven.c_str()},
    {"iface: not an array", km_portal_add_interface_auth_info, R"({"InterfaceAuthInfo":{}})"},
    {"iface: item not an object", km_portal_add_interface_auth_info,
     R"({"InterfaceAuthInfo":["vlan1"]})"},
    {"iface: no Url", km_portal_add_interface_auth_info,
     R"({"InterfaceAuthInfo":[{"RedirectPort":4433,"Interface":"vlan1","Ip":"192.168.0.1"}]})"},
    {"iface: port a string", km_portal_add_interface_auth_info,
     R"({"InterfaceAuthInfo":[{"RedirectPort":"4433","Interface":"vlan1","Ip":"192.168.0.1","Url":"u"}]})"},
    {"iface: port out of range", km_portal_add_interface_auth_info,
     R"({"InterfaceAuthInfo":[{"RedirectPort":70000,"Interface":"vlan1","Ip":"192.168.0.1","Url":"u"}]})"},
    {"iface: empty interface", km_portal_add_interface_auth_info,
     R"({"InterfaceAuthInfo":[{"RedirectPort":4433,"Interface":"","Ip":"192.168.0.1","Url":"u"}]})"},
    {"iface: Ip not IPv4", km_portal_add_interface_auth_info,
     R"({"InterfaceAuthInfo":[{"RedirectPort":4433,"Interface":"vlan1","Ip":"portal","Url":"u"}]})"},
};

class Refused : public ModuleTest, public ::testing::WithParamInterface<RefuseCase>
{
};

// Fills the tables, sends the bad document and then wants three things: the INVALID code, errno
// EINVAL, and a state text equal to the one from before. Comparing the whole text also catches
// changes in fields that summary() leaves out.
TEST_P(Refused, BadDocumentChangesNothing)
{
    arrange();
    std::string before = state_file();
    Json doc = GetParam().doc ? parse(GetParam().doc) : nullptr;
    ASSERT_TRUE(!GetParam().doc || doc) << GetParam().doc;
    EXPECT_EQ(KM_PORTAL_ERR_INVALID, GetParam().op(doc.get()));
    // errno is read straight after the operation, before state_file() below makes calls of its own
    // that could change it.
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(before, state_file());
}

INSTANTIATE_TEST_SUITE_P(Module, Refused, ::testing::ValuesIn(kRefused));

// Unloads a module that has state and runs the operations one after the other. Each must fail with
// the ABSENT code and ENODEV and leave the state alone; loading the module again must make it
// usable.
TEST_F(ModuleTest, AbsentModuleFailsEveryOperation)
{
    arrange();
    ASSERT_EQ(KM_PORTAL_OK, km_sim_set_present(0));
    // These four documents are valid, so the absence of the module is the only ground for a
    // failure; a bad one could give INVALID instead.
    Json white = parse(R"({"Type":["Ip"],"Ip":["10.0.0.3"]})");
    Json user = parse(R"({"Ip":"10.0.0.3","Temp":false,"ExpireTime":0})");
    Json global = parse(R"({"ExpireTime":10,"AgingTime":10})");
    Json iface = parse(
        R"({"InterfaceAuthInfo":[{"RedirectPort":4433,"Interface":"vlan1","Ip":"192.168.0.1","Url":"u"}]})");
    // The name labels a failure in the loop below. The lambdas hold the documents by reference, so
    // those have to outlive this vector, as they do by being declared before it.
    std::vector<std::pair<const char *, std::function<int()>>> ops = {
        {"clear_white_list", [&] { return km_portal_clear_white_list(white.get()); }},
        {"add_white_list", [&] { return km_portal_add_white_list(white.get()); }},
        {"add_auth_user", [&] { return km_portal_add_auth_user(user.get()); }},
        {"del_auth_user", [&] { return km_portal_del_auth_user(user.get()); }},
        {"clear_auth_user", [] { return km_portal_clear_auth_user(); }},
        {"enable", [] { return km_portal_enable(); }},
        {"disable", [] { return km_portal_disable(); }},
        {"ap_enable", [] { return km_portal_accesspoint_auth_enable(); }},
        {"ap_disable", [] { return km_portal_accesspoint_auth_disable(); }},
        {"set_expire_time", [&] { return km_portal_set_expire_time(global.get()); }},
        {"set_aging_time", [&] { return km_portal_set_aging_time(global.get()); }},
        {"clear_interface", [] { return km_portal_clear_interface_auth_info(); }},
        {"add_interface", [&] { return km_portal_add_interface_auth_info(iface.get()); }},
        {"send_event", [] { return km_sim_send_event("{}", 2); }},
        {"offline", [] { return km_sim_offline("10.0.0.1"); }},
    };
    // Taken after the unload, not before: unloading itself empties the tables that arrange()
    // filled, and only the failing calls are to be measured.
    std::string before = state_file();
    for (auto &[name, op] : ops) {
        EXPECT_EQ(KM_PORTAL_ERR_ABSENT, op()) << name;
        EXPECT_EQ(ENODEV, errno) << name;
    }
    // Opening the event socket reports absence in another way than the operations above: it
    // returns -1 with EPROTONOSUPPORT, not ENODEV. The listener prints this errno as 93 when it
    // retries.
    errno = 0;
    EXPECT_EQ(-1, km_portal_user_rcv_msg_init());
    EXPECT_EQ(EPROTONOSUPPORT, errno);
    EXPECT_EQ(before, state_file());
    EXPECT_EQ(kEmpty, summary()) << "an unloaded module keeps nothing";

    ASSERT_EQ(KM_PORTAL_OK, km_sim_set_present(1));
    Json st = state();
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(st.get(), "Present")));
    // One unload and one load after fresh_module() bring the generation to 2, which tells the new
    // instance of the module from the one before it.
    EXPECT_EQ(2, cJSON_GetObjectItem(st.get(), "Generation")->valueint);
    EXPECT_EQ(KM_PORTAL_OK, km_portal_enable());
}

TEST_F(ModuleTest, AnAddressIsToldAdmittedWithItsDeviceAndNothingIsWritten)
{
    arrange(); // 10.0.0.1 admitted alone, 10.0.0.2 passed for a while
    ASSERT_EQ(
        0, km_portal_add_auth_user(
               parse(R"({"Ip":"10.0.0.5","Temp":false,"ExpireTime":0,"Mac":"AA-BB-CC-DD-EE-01"})")
                   .get()));
    struct {
        const char *ip;
        int rc, admitted;
        const char *mac;
    } cases[] = {
        {"10.0.0.5", KM_PORTAL_OK, 1, "aa:bb:cc:dd:ee:01"},
        {"10.0.0.1", KM_PORTAL_OK, 1, ""},
        {"10.0.0.2", KM_PORTAL_OK, 0, ""}, // a temporary pass is no admission
        {"10.0.0.9", KM_PORTAL_OK, 0, ""},
        {"10.0.0.5 ", KM_PORTAL_ERR_INVALID, 0, ""},
        {"fd00::5", KM_PORTAL_ERR_INVALID, 0, ""},
    };
    std::string before = state_file();
    for (auto &c : cases) {
        // Neither -1 nor "x" is expected by any case, so the checks below pass only if the call
        // has written both results, for a refused address too.
        int admitted = -1;
        char mac[18] = "x";
        EXPECT_EQ(c.rc, km_portal_auth_user_query(c.ip, &admitted, mac, sizeof(mac))) << c.ip;
        EXPECT_EQ(c.admitted, admitted) << c.ip;
        EXPECT_STREQ(c.mac, mac) << c.ip;
    }
    EXPECT_EQ(before, state_file()) << "a question is no change";
    int admitted = -1;
    char mac[18];
    // A device address such as aa:bb:cc:dd:ee:01 has 17 characters and needs an 18th byte for the
    // terminating zero. A buffer of 17 is refused rather than filled with a cut text.
    EXPECT_EQ(KM_PORTAL_ERR_INVALID, km_portal_auth_user_query("10.0.0.5", &admitted, mac, 17));
    ASSERT_EQ(KM_PORTAL_OK, km_sim_set_present(0));
    EXPECT_EQ(KM_PORTAL_ERR_ABSENT, km_portal_auth_user_query("10.0.0.5", &admitted, mac, 18));
    // The variable started at -1, so 0 shows that a query that fails reports "not admitted" and
    // does not leave the caller's old value standing.
    EXPECT_EQ(0, admitted);
}

// Sets faults on two operations by name and checks that they fail with EIO while a third still
// works, then heals them, first one by its name and then the rest with a null name.
TEST_F(ModuleTest, OperationMadeToFailFailsAloneUntilHealed)
{
    ASSERT_EQ(KM_PORTAL_OK, km_sim_set_fault("enable", 1));
    ASSERT_EQ(KM_PORTAL_OK, km_sim_set_fault("user_rcv_msg_init", 1));
    EXPECT_EQ(KM_PORTAL_ERR_FAULT, km_portal_enable());
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(-1, km_portal_user_rcv_msg_init());
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(KM_PORTAL_OK, km_portal_accesspoint_auth_enable());
    ASSERT_EQ(KM_PORTAL_OK, km_sim_reload());
    EXPECT_EQ(KM_PORTAL_ERR_FAULT, km_portal_enable()) << "faults outlast a reload";
    EXPECT_EQ(KM_PORTAL_OK, km_sim_set_fault("enable", 0));
    EXPECT_EQ(KM_PORTAL_OK, km_portal_enable());
    // The fault on user_rcv_msg_init is still set at this point; a null name clears it without
    // naming it, which is why the socket can be opened on the next line.
    EXPECT_EQ(KM_PORTAL_OK, km_sim_set_fault(nullptr, 0));
    int fd = km_portal_user_rcv_msg_init();
    EXPECT_GE(fd, 0);
    km_netlink_user_socket_deinit(fd);
    // A name that is no operation of the module is refused, so a misspelt fault in a test fails at
    // once and does not silently do nothing.
    EXPECT_EQ(KM_PORTAL_ERR_INVALID, km_sim_set_fault("reboot", 1));
    // ap is 0 although the access point switch was turned on above: the reload in between forgot
    // it. on is 1 because enable succeeded after the reload.
    EXPECT_EQ("on=1 ap=0 etime=0 aging=0 mac=[] ip=[] url=[] users=[] temps=[] ifaces=[]",
              summary());
}

// The state file is cut off in the middle of a word, as JSON no reader can take. The calls here
// and portalmod, which ends with status 4, must report that and leave the bytes as they are;
// starting again from an empty state would destroy what could still be looked at.
TEST_F(ModuleTest, UnreadableStateIsNeverOverwritten)
{
    root().write(kStateRel, "{\"Present\": tr");
    EXPECT_EQ(KM_PORTAL_ERR_STATE, km_portal_enable());
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(-1, km_portal_user_rcv_msg_init());
    EXPECT_EQ(4,
              harness::sh(harness::bin("portalmod") + " show 2>/dev/null", nullptr, root().path()));
    EXPECT_EQ("{\"Present\": tr", root().read(kStateRel));
}

// Guards the copy of the state that a process keeps in memory. After the admission this process
// knows the module as present with one user; the file put in its place says the opposite under an
// equal Serial. A check of the serial alone would take the old copy for current, let enable
// succeed and write the old user back.
TEST_F(ModuleTest, AStateFileWrittenAgainWithTheSameSerialIsReadAgain)
{
    ASSERT_EQ(0, km_portal_add_auth_user(
                     parse(R"({"Ip":"10.0.0.7","Temp":false,"ExpireTime":0})").get()));
    // another file takes the state file's place, with the same serial: the
    // module was unloaded meanwhile
    Json st = parse(state_file());
    ASSERT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(st.get(), "Serial")));
    cJSON_ReplaceItemInObject(st.get(), "Present", cJSON_CreateFalse());
    cJSON_ReplaceItemInObject(st.get(), "AuthUsers", cJSON_CreateArray());
    char *text = cJSON_Print(st.get());
    ASSERT_NE(text, nullptr);
    root().write("/var/run/portal-module.json.new", text);
    free(text);
    // The rename puts a complete new file in place in one step, so no reader can meet a
    // half-written one, and the path now leads to another inode.
    ASSERT_EQ(0, rename(root().file("/var/run/portal-module.json.new").c_str(),
                        root().file(kStateRel).c_str()));

    EXPECT_EQ(KM_PORTAL_ERR_ABSENT, km_portal_enable());
    Json now = parse(state_file());
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(now.get(), "Present"))) << "nothing written back";
    EXPECT_EQ(0, cJSON_GetArraySize(cJSON_GetObjectItem(now.get(), "AuthUsers")));
}

TEST_F(ModuleTest, AdmissionIsDroppedWhenItsTimeRunsOut)
{
    ASSERT_EQ(0, km_portal_add_auth_user(
                     parse(R"({"Ip":"10.0.0.7","Temp":false,"ExpireTime":1})").get()));
    ASSERT_EQ(0, km_portal_add_auth_user(
                     parse(R"({"Ip":"10.0.0.8","Temp":false,"ExpireTime":0})").get()));
    ASSERT_EQ(0, km_portal_add_auth_user(parse(R"({"Ip":"10.0.0.9","Temp":true})").get()));
    EXPECT_TRUE(harness::wait_until(
        [] { return summary().find("users=[10.0.0.8/0] temps=[10.0.0.9]") != std::string::npos; },
        5000))
        << summary();
}

// Reads valuedouble because cJSON's valueint is an int and is held at the int limits, while a
// double keeps whole numbers exactly far beyond the range of times in seconds. A key that is
// missing or not a number gives -1.
long long num_of(const cJSON *o, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsNumber(v) ? (long long)v->valuedouble : -1;
}

// The admission of ip as the module shows it, or null.
const cJSON *admission(const cJSON *st, const char *ip)
{
    // The pointer returned leads into st and is good only as long as st lives, so the caller has
    // to keep the document in a variable. If AuthUsers is missing the loop runs zero times and the
    // result is null.
    const cJSON *u;
    cJSON_ArrayForEach(u, cJSON_GetObjectItemCaseSensitive(st, "AuthUsers"))
    {
        if (strcmp(cJSON_GetString(u, "Ip", ""), ip) == 0)
            return u;
    }
    return nullptr;
}

// "ExpireTime" 0 is the module's online time; no limit only when that is 0 too.
TEST_F(ModuleTest, AnAdmissionWithoutItsOwnTimeLastsTheOnlineTime)
{
    struct Case {
        int online_time, expire_time;
        long long lasts; // Until - Since; 0: no limit
    };
    // With an online time of 600 and ExpireTime 0, Until is Since + 600; with ExpireTime 30 the
    // admission's own time wins and Until is Since + 30. With no online time, 45 still counts by
    // itself, and only 0 with 0 gives no limit, shown as Until 0.
    const Case cases[] = {{0, 0, 0}, {600, 0, 600}, {600, 30, 30}, {0, 45, 45}};
    for (const Case &c : cases) {
        // The online time is module state and would carry over into the next case, so each one
        // starts from a fresh module.
        fresh_module();
        std::string global = "{\"ExpireTime\":" + std::to_string(c.online_time) + "}";
        ASSERT_EQ(0, km_portal_set_expire_time(parse(global).get()));
        std::string doc =
            R"({"Ip":"10.0.0.7","Temp":false,"ExpireTime":)" + std::to_string(c.expire_time) + "}";
        ASSERT_EQ(0, km_portal_add_auth_user(parse(doc).get()));
        Json st = state();
        const cJSON *u = admission(st.get(), "10.0.0.7");
        ASSERT_TRUE(u) << summary(st.get());
        long long until = num_of(u, "Until");
        EXPECT_EQ(c.lasts, until == 0 ? 0 : until - num_of(u, "Since"))
            << "online time " << c.online_time << ", ExpireTime " << c.expire_time;
        // An ExpireTime of 0 stays 0 in the state even when the online time sets the limit: in the
        // case {600, 0, 600} the 600 shows only in Until.
        EXPECT_EQ(c.expire_time, num_of(u, "ExpireTime")) << "shown as sent";
    }
}

// A re-application (a clear and the re-adds in one batch) renews each
// admission's time but keeps the idle time of a device admitted again; another
// device on the address starts afresh.
TEST_F(ModuleTest, ReapplyingInABatchKeepsTheIdleTimeOfTheSameDevice)
{
    // Admits ip bound to the device mac for secs seconds and returns the module's code. The Json
    // made by parse() lives to the end of the full expression, so the pointer is valid during the
    // call.
    auto admit = [](const char *ip, const char *mac, int secs) {
        std::string doc = std::string(R"({"Ip":")") + ip + R"(","Temp":false,"ExpireTime":)" +
                          std::to_string(secs) + R"(,"Mac":")" + mac + "\"}";
        return km_portal_add_auth_user(parse(doc).get());
    };
    ASSERT_EQ(0, admit("10.0.0.7", "02:aa:00:00:00:07", 600));
    ASSERT_EQ(0, admit("10.0.0.8", "02:aa:00:00:00:08", 600));
    ASSERT_EQ(0, admit("10.0.0.9", "02:aa:00:00:00:09", 600));
    Json first = state();
    long long first_since = num_of(admission(first.get(), "10.0.0.7"), "Since");
    ASSERT_GT(first_since, 0);
    // the module's clock moves on (a pass shows it): a renewed idle time would show it
    ASSERT_TRUE(harness::wait_until(
        [&] {
            // Each poll grants the same pass again and reads its Since, relying on a repeated
            // grant to take the current time. It is the only pass in the module, so the first
            // child of TempUsers is the right entry. Until that time is later than first_since,
            // old and new times could be equal and the checks below would prove nothing.
            km_portal_add_auth_user(parse(R"({"Ip":"10.9.0.1","Temp":true})").get());
            Json probe = state();
            return num_of(cJSON_GetObjectItem(probe.get(), "TempUsers")->child, "Since") >
                   first_since;
        },
        5000));

    // Covers a device admitted again without a clear first. Its idle time has to survive this step
    // and then the clear and re-add in the batch as well.
    ASSERT_EQ(0, admit("10.0.0.9", "02:aa:00:00:00:09", 300)); // held: admitted again
    ASSERT_EQ(KM_PORTAL_OK, km_portal_batch_begin());
    // The clear removes the entries that carry the idle times, so these must be remembered until
    // the batch ends. The re-adds have to come inside the same batch for a device to be recognised
    // as the one that was there before.
    ASSERT_EQ(KM_PORTAL_OK, km_portal_clear_auth_user());
    ASSERT_EQ(0, admit("10.0.0.7", "02:aa:00:00:00:07", 300));
    ASSERT_EQ(0, admit("10.0.0.8", "02:bb:00:00:00:08", 300));
    ASSERT_EQ(0, admit("10.0.0.9", "02:aa:00:00:00:09", 300));
    ASSERT_EQ(KM_PORTAL_OK, km_portal_batch_end());

    Json st = state();
    struct Case {
        const char *ip;
        bool kept; // the idle time still counts from the first admission
    };
    const Case cases[] = {{"10.0.0.7", true}, {"10.0.0.8", false}, {"10.0.0.9", true}};
    for (const Case &c : cases) {
        const cJSON *u = admission(st.get(), c.ip);
        ASSERT_TRUE(u) << c.ip << " " << summary(st.get());
        long long since = num_of(u, "Since");
        EXPECT_GT(since, first_since) << c.ip << ": the new time counts from now";
        EXPECT_EQ(since + 300, num_of(u, "Until")) << c.ip;
        EXPECT_EQ(c.kept ? first_since : since, num_of(u, "Active")) << c.ip;
    }
}

// Checks the sharing in three ways: another process shows the same state, four processes writing
// at once lose nothing, and an unload done by another process is noticed by the next call here.
TEST_F(ModuleTest, StateIsSharedByTheProcessesOfOneRoot)
{
    ASSERT_EQ(0, km_portal_add_auth_user(
                     parse(R"({"Ip":"10.0.0.7","Temp":false,"ExpireTime":3600})").get()));
    std::string out;
    ASSERT_EQ(0, harness::sh(harness::bin("portalmod") + " show", &out, root().path()));
    Json shown = parse(out);
    EXPECT_EQ(summary(), summary(shown.get()));

    // four processes add their own entries at once: none is lost
    std::vector<pid_t> kids;
    for (int k = 0; k < 4; k++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A failed assertion in a child would not reach the parent's test result, so the child
            // counts its failures and hands them over as its exit status. At most 20 are possible,
            // which fits the 8 bits a status has.
            int bad = 0;
            for (int i = 0; i < 20; i++) {
                std::string doc = R"({"Type":["Ip"],"Ip":["10.)" + std::to_string(k) + ".0." +
                                  std::to_string(i) + "\"]}";
                bad += km_portal_add_white_list(parse(doc).get()) != 0;
            }
            // _exit() ends the child without static destructors or exit handlers; those belong to
            // the parent, which still needs what they would tear down, and buffered output would
            // be written twice.
            _exit(bad);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int st = 0;
        ASSERT_EQ(pid, waitpid(pid, &st, 0));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    Json st = state();
    cJSON *ips = cJSON_GetObjectItem(cJSON_GetObjectItem(st.get(), "WhiteList"), "Ip");
    // Process k adds 10.k.0.0 to 10.k.0.19, so no two entries are alike and 4 times 20 makes 80.
    // Fewer would mean that one process wrote over the change of another.
    EXPECT_EQ(80, cJSON_GetArraySize(ips));

    ASSERT_EQ(0, harness::sh(harness::bin("portalmod") + " absent", nullptr, root().path()));
    EXPECT_NE(0, km_portal_enable());
    ASSERT_EQ(0, harness::sh(harness::bin("portalmod") + " present", nullptr, root().path()));
    EXPECT_EQ(0, km_portal_enable());
}

// Puts ip into the document unchecked, so a test can also build a refused one with 10.0.0.300.
// ExpireTime 0 keeps the admissions from running out during a test as long as no online time is
// set.
Json admit_doc(const std::string &ip)
{
    return parse(R"({"Ip":")" + ip + R"(","Temp":false,"ExpireTime":0})");
}

std::string users_in(const std::string &state_text)
{
    Json st = parse(state_text);
    std::string s = summary(st.get());
    size_t at = s.find("users=");
    return at == std::string::npos ? s : s.substr(at, s.find(" temps=") - at);
}

// A batch is one change: the file shows the state from before it until the
// outermost end, then the whole batch; each call keeps its own result.
TEST_F(ModuleTest, ABatchIsWrittenWholeAtItsEnd)
{
    ASSERT_EQ(0, km_portal_add_auth_user(admit_doc("10.0.0.1").get()));
    std::string before = state_file();
    ASSERT_EQ(KM_PORTAL_OK, km_portal_batch_begin());
    EXPECT_EQ(KM_PORTAL_OK, km_portal_clear_auth_user());
    EXPECT_EQ(KM_PORTAL_OK, km_portal_add_auth_user(admit_doc("10.0.0.2").get()));
    EXPECT_EQ(KM_PORTAL_ERR_INVALID, km_portal_add_auth_user(admit_doc("10.0.0.300").get()));
    ASSERT_EQ(KM_PORTAL_OK, km_portal_batch_begin());
    EXPECT_EQ(KM_PORTAL_OK, km_portal_add_auth_user(admit_doc("10.0.0.3").get()));
    // Ends only the inner batch. Begins and ends are counted, so this returns OK but writes
    // nothing; the file changes with the second end below.
    EXPECT_EQ(KM_PORTAL_OK, km_portal_batch_end());
    EXPECT_EQ(before, state_file()) << "nothing is written before the outermost end";
    EXPECT_EQ(KM_PORTAL_OK, km_portal_batch_end());
    EXPECT_EQ("users=[10.0.0.2/0,10.0.0.3/0]", users_in(state_file()));
    EXPECT_EQ(KM_PORTAL_ERR_INVALID, km_portal_batch_end()) << "an end without a begin";
    EXPECT_EQ(EINVAL, errno);
}

// A batch whose state cannot be written is not held, whatever its calls
// returned: the module keeps what it held before, and says so.
TEST_F(ModuleTest, ABatchThatCannotBeWrittenLeavesTheModuleAsItWas)
{
    // Makes the end of a batch fail in two ways, first by a fault set on batch_end and then by a
    // state file that cannot be replaced. In both the calls inside the batch return OK, so only
    // the result of km_portal_batch_end() tells a caller whether its changes are held.
    ASSERT_EQ(0, km_portal_add_auth_user(admit_doc("10.0.0.1").get()));
    ASSERT_EQ(KM_PORTAL_OK, km_sim_set_fault("batch_end", 1));
    std::string before = summary();
    ASSERT_EQ(KM_PORTAL_OK, km_portal_batch_begin());
    ASSERT_EQ(KM_PORTAL_OK, km_portal_clear_auth_user());
    ASSERT_EQ(KM_PORTAL_OK, km_portal_add_auth_user(admit_doc("10.0.0.2").get()));
    EXPECT_EQ(KM_PORTAL_ERR_FAULT, km_portal_batch_end());
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(before, summary());
    ASSERT_EQ(KM_PORTAL_OK, km_sim_set_fault("batch_end", 0));

    // the file cannot be replaced: a directory has taken its place
    ASSERT_EQ(KM_PORTAL_OK, km_portal_batch_begin());
    ASSERT_EQ(KM_PORTAL_OK, km_portal_add_auth_user(admit_doc("10.0.0.3").get()));
    std::string saved = state_file();
    // A file cannot be renamed over a directory, and the x inside keeps this one from being
    // removed as an empty one.
    ASSERT_EQ(0, harness::sh("rm " + root().file(kStateRel) + " && mkdir -p " +
                             root().file(kStateRel) + "/x"));
    EXPECT_EQ(KM_PORTAL_ERR_STATE, km_portal_batch_end());
    EXPECT_EQ(EIO, errno);
    ASSERT_EQ(0, harness::sh("rm -r " + root().file(kStateRel)));
    root().write(kStateRel, saved);
    EXPECT_EQ(KM_PORTAL_OK, km_portal_add_auth_user(admit_doc("10.0.0.4").get()));
    EXPECT_EQ("users=[10.0.0.1/0,10.0.0.4/0]", users_in(state_file()))
        << "the next call starts from the file, not from the lost batch";
}

// While a batch is open, a call of another process waits for its end, and
// then sees the whole batch.
TEST_F(ModuleTest, CallsOfOtherProcessesWaitForTheBatch)
{
    // The batch is held open while portalmod is started, and it stays open until the lock table
    // shows that portalmod is blocked. Only then does the later result prove waiting and not just
    // a slow start.
    ASSERT_EQ(KM_PORTAL_OK, km_portal_batch_begin());
    ASSERT_EQ(KM_PORTAL_OK, km_portal_add_auth_user(admit_doc("10.0.0.5").get()));
    ASSERT_EQ(KM_PORTAL_OK, km_portal_add_auth_user(admit_doc("10.0.0.6").get()));
    harness::Process other({harness::bin("portalmod"), "offline", "10.0.0.5"}, root().path());
    // In /proc/locks the arrow marks a process that waits for a lock held by another. The space
    // after the process number keeps 123 from matching 1234.
    std::string waiter = "-> FLOCK  ADVISORY  WRITE " + std::to_string(other.pid()) + " ";
    bool waits = harness::wait_until([&] {
        std::string locks;
        harness::sh("cat /proc/locks", &locks);
        return locks.find(waiter) != std::string::npos;
    });
    EXPECT_TRUE(waits) << "portalmod waits for the module lock";
    EXPECT_TRUE(other.running());
    ASSERT_EQ(KM_PORTAL_OK, km_portal_batch_end());
    EXPECT_EQ(3, other.wait()) << "dropped; no listener took the event";
    EXPECT_EQ("users=[10.0.0.6/0]", users_in(state_file()));
}

// The snapshot's identity: a file rewritten and renamed into place has
// another inode; one left alone keeps its inode and modification time.
std::string snapshot_id()
{
    struct stat sb;
    if (stat(root().file(kStateRel).c_str(), &sb) != 0)
        return "none";
    // The modification time is taken with its nanoseconds, so a write in place within the same
    // second is noticed as well.
    return std::to_string(sb.st_ino) + "/" + std::to_string(sb.st_mtim.tv_sec) + "." +
           std::to_string(sb.st_mtim.tv_nsec);
}

// What portalmod, another process, shows.
std::string users_shown()
{
    std::string out;
    harness::sh(harness::bin("portalmod") + " show", &out, root().path());
    return users_in(out);
}

// change makes one change, which may take several calls, and returns the module's code, or -1 when
// a step of its own went wrong; the test does not accept -1.
struct AppendCase {
    const char *name;
    std::function<int()> change;
    const char *users; // after 10.0.0.1 and 10.0.0.2 were admitted
};

const AppendCase kAppended[] = {
    {"admission", [] { return km_portal_add_auth_user(admit_doc("10.0.0.3").get()); },
     "users=[10.0.0.1/0,10.0.0.2/0,10.0.0.3/0]"},
    {"admitted again",
     [] {
         return km_portal_add_auth_user(
             parse(R"({"Ip":"10.0.0.1","Temp":false,"ExpireTime":60})").get());
     },
     "users=[10.0.0.1/60,10.0.0.2/0]"},
    {"withdrawal",
     [] { return km_portal_del_auth_user(parse(R"({"Ip":"10.0.0.1","Temp":false})").get()); },
     "users=[10.0.0.2/0]"},
    {"clear", [] { return km_portal_clear_auth_user(); }, "users=[]"},
    {"offline", [] { return km_sim_offline("10.0.0.2"); }, "users=[10.0.0.1/0]"},
    {"offline in another process",
     [] {
         // exit status 3: dropped, and no listener took the event
         return harness::sh(harness::bin("portalmod") + " offline 10.0.0.1", nullptr,
                            root().path()) == 3
                    ? (int)KM_PORTAL_OK
                    : -1;
     },
     "users=[10.0.0.2/0]"},
    {"re-application",
     [] {
         if (km_portal_batch_begin() != KM_PORTAL_OK)
             return -1;
         // The results of these three calls are not looked at one by one; if one of them failed,
         // the users text of the case would not match.
         km_portal_clear_auth_user();
         km_portal_add_auth_user(admit_doc("10.0.0.2").get());
         km_portal_add_auth_user(admit_doc("10.0.0.4").get());
         return km_portal_batch_end();
     },
     "users=[10.0.0.2/0,10.0.0.4/0]"},
};

class Appended : public ModuleTest, public ::testing::WithParamInterface<AppendCase>
{
};

// An admission costs an append to the journal, not a write of the whole
// state: the snapshot stays as it was, and every reader sees the change.
TEST_P(Appended, ChangeGoesToTheJournal)
{
    // Both admissions come before the snapshot's identity is taken, so only the change under test
    // lies between the two readings of it.
    ASSERT_EQ(0, km_portal_add_auth_user(admit_doc("10.0.0.1").get()));
    ASSERT_EQ(0, km_portal_add_auth_user(admit_doc("10.0.0.2").get()));
    std::string before = snapshot_id();
    int rc = GetParam().change();
    // ERR_NO_LISTENER is accepted because the offline case drops its client even though no event
    // socket is open to take the event.
    EXPECT_TRUE(rc == KM_PORTAL_OK || rc == KM_PORTAL_ERR_NO_LISTENER) << rc;
    EXPECT_EQ(before, snapshot_id()) << "the snapshot is not rewritten";
    EXPECT_EQ(GetParam().users, users_in(state_file()));
    EXPECT_EQ(GetParam().users, users_shown());
    std::string own = summary(); // this process's copy, brought up to the files
    size_t at = own.find("users=");
    EXPECT_EQ(GetParam().users, own.substr(at, own.find(" temps=") - at));
}

// Google Test allows only letters, digits and underscores in a case name, so "admitted again"
// becomes admitted_again; the names must still differ after that. The cast is needed because
// isalnum() is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Module, Appended, ::testing::ValuesIn(kAppended), [](const auto &info) {
    std::string n = info.param.name;
    std::replace_if(
        n.begin(), n.end(), [](char c) { return !isalnum((unsigned char)c); }, '_');
    return n;
});

// A journal that has grown past the snapshot is folded into a new one, which
// then holds the whole state by itself.
TEST_F(ModuleTest, AGrownJournalIsFoldedIntoTheSnapshot)
{
    ASSERT_EQ(0, km_portal_add_auth_user(admit_doc("10.0.0.1").get()));
    std::string first = snapshot_id();
    // The batch turns the 4000 admissions into one change that is written at the end, instead of
    // 4000 writes.
    ASSERT_EQ(KM_PORTAL_OK, km_portal_batch_begin());
    for (int i = 0; i < 4000; i++)
        ASSERT_EQ(KM_PORTAL_OK,
                  km_portal_add_auth_user(
                      admit_doc("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250))
                          .get()));
    ASSERT_EQ(KM_PORTAL_OK, km_portal_batch_end());
    EXPECT_NE(first, snapshot_id());
    Json snap = parse(root().read(kStateRel));
    EXPECT_EQ(4001, cJSON_GetArraySize(cJSON_GetObjectItem(snap.get(), "AuthUsers")));
    EXPECT_EQ(std::string::npos, root().read(kJournalRel).find("\n= ")) << "no change left in it";
    EXPECT_EQ(state_file(), root().read(kStateRel));
}

// A change cut off before its commit line (a writer that died in the middle)
// is not read, and the next change does not build on it.
TEST_F(ModuleTest, AnUnfinishedChangeIsNotRead)
{
    ASSERT_EQ(0, km_portal_add_auth_user(admit_doc("10.0.0.1").get()));
    ASSERT_EQ(0, km_portal_add_auth_user(admit_doc("10.0.0.2").get()));
    std::string journal = root().read(kJournalRel);
    // Makes sure that the journal does hold a committed change, a line starting with "= ", before
    // the test adds to it; otherwise the comparisons below could pass without a journal being
    // read.
    ASSERT_NE(std::string::npos, journal.find("\n= ")) << journal;
    // The record is complete and ends with a newline, but no "= " line follows it. What makes it
    // count is the commit line and not its own form.
    root().write(kJournalRel, journal +
                                  "A { \"Ip\": \"10.0.0.9\", \"Mac\": \"\", \"ExpireTime\": 0, "
                                  "\"Since\": 1, \"Until\": 0, \"Active\": 1 }\n");
    EXPECT_EQ("users=[10.0.0.1/0,10.0.0.2/0]", users_in(state_file()));
    EXPECT_EQ("users=[10.0.0.1/0,10.0.0.2/0]", users_shown());
    ASSERT_EQ(0, km_portal_add_auth_user(admit_doc("10.0.0.3").get()));
    EXPECT_EQ("users=[10.0.0.1/0,10.0.0.2/0,10.0.0.3/0]", users_in(state_file()));
    EXPECT_EQ("users=[10.0.0.1/0,10.0.0.2/0,10.0.0.3/0]", users_shown());
}

// An event socket with a short receive time-out, so that waits end quickly.
int open_listener()
{
    int fd = km_portal_user_rcv_msg_init();
    if (fd >= 0) {
        // 200 * 1000 microseconds are 0.2 seconds. After that a receive with nothing to read fails
        // with EAGAIN. The caller owns the descriptor and gives it back with
        // km_netlink_user_socket_deinit().
        struct timeval tv = {0, 200 * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    return fd;
}

// Follows one event socket through its life: it registers its path with the module, times out when
// nothing comes, takes an offline event, rejects bad datagrams without breaking, and on closing
// removes both its file and its registration.
TEST_F(ModuleTest, EventSocketDeliversEventsAndDropsBadDatagrams)
{
    ASSERT_EQ(0, km_portal_add_auth_user(
                     parse(R"({"Ip":"10.0.0.7","Temp":false,"ExpireTime":0})").get()));
    int fd = open_listener();
    ASSERT_GE(fd, 0) << strerror(errno);
    Json st = state();
    std::string listener = cJSON_GetObjectItem(st.get(), "EventListener")->valuestring;
    // A find() result of 0 means that the path starts with this text, so the socket lies inside
    // the test's own root.
    EXPECT_EQ(0u, listener.find(root().path() + "/var/run/portal-module/"));

    Json doc(cJSON_CreateObject());
    errno = 0;
    EXPECT_EQ(-1, km_portal_user_rcv_msg(fd, doc.get()));
    EXPECT_EQ(EAGAIN, errno);

    // the offline event drops the client from the module and reaches the socket
    ASSERT_EQ(KM_PORTAL_OK, km_sim_offline("10.0.0.7"));
    ASSERT_EQ(0, km_portal_user_rcv_msg(fd, doc.get()));
    EXPECT_STREQ("10.0.0.7", cJSON_GetString(doc.get(), "Ip", ""));
    EXPECT_STREQ("offline", cJSON_GetString(doc.get(), "Type", ""));
    EXPECT_EQ(kEmpty, summary());

    struct Bad {
        std::string data;
        int err;
    };
    // The second and third entries are valid JSON but not objects, so they count as bad messages
    // like the first. The last is a proper object, but its padding alone is KM_PORTAL_EVENT_MAX
    // long, so the datagram is too large whatever it contains.
    const Bad bad[] = {
        {"not json", EBADMSG},
        {"[\"10.0.0.7\"]", EBADMSG},
        {"\"10.0.0.7\"", EBADMSG},
        {"{\"Ip\":\"10.0.0.7\",\"Pad\":\"" + std::string(KM_PORTAL_EVENT_MAX, 'x') + "\"}",
         EMSGSIZE},
    };
    for (const Bad &b : bad) {
        Json fresh(cJSON_CreateObject());
        // Sending a bad datagram succeeds; the module passes the bytes on unread, and the
        // rejection happens at the receiving end.
        ASSERT_EQ(KM_PORTAL_OK, km_sim_send_event(b.data.data(), b.data.size()));
        errno = 0;
        EXPECT_EQ(-1, km_portal_user_rcv_msg(fd, fresh.get())) << b.data.substr(0, 40);
        EXPECT_EQ(b.err, errno) << b.data.substr(0, 40);
        EXPECT_EQ(nullptr, fresh->child) << "a dropped datagram adds nothing";
    }
    // and the socket goes on
    const char ok[] = "{\"Ip\":\"10.0.0.8\"}";
    // The terminating zero of the array is left out, so the receiver gets just the JSON text.
    ASSERT_EQ(KM_PORTAL_OK, km_sim_send_event(ok, sizeof(ok) - 1));
    Json next(cJSON_CreateObject());
    ASSERT_EQ(0, km_portal_user_rcv_msg(fd, next.get()));
    EXPECT_STREQ("10.0.0.8", cJSON_GetString(next.get(), "Ip", ""));

    EXPECT_EQ(0, km_netlink_user_socket_deinit(fd));
    // listener is an absolute path. Cutting off the length of the root's path gives the form that
    // root().exists() takes.
    EXPECT_FALSE(root().exists(listener.substr(root().path().size())));
    EXPECT_EQ(KM_PORTAL_ERR_NO_LISTENER, km_sim_send_event(ok, sizeof(ok) - 1));
    errno = 0;
    EXPECT_EQ(-1, km_portal_user_rcv_msg(-1, next.get()));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, km_netlink_user_socket_deinit(-1));
}

// After a reload the old descriptor is still open, but the module no longer knows it: the event is
// not sent, and a receive on it just times out with EAGAIN. The owner gets no error that tells it
// of the reload, so it has to open a new socket, as fd2 does here.
TEST_F(ModuleTest, ReloadForgetsTheListener)
{
    int fd = open_listener();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(KM_PORTAL_OK, km_sim_reload());
    EXPECT_EQ(KM_PORTAL_ERR_NO_LISTENER, km_sim_offline("10.0.0.7"));
    Json doc(cJSON_CreateObject());
    EXPECT_EQ(-1, km_portal_user_rcv_msg(fd, doc.get()));
    EXPECT_EQ(EAGAIN, errno);
    int fd2 = open_listener();
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(KM_PORTAL_OK, km_sim_offline("10.0.0.7"));
    EXPECT_EQ(0, km_portal_user_rcv_msg(fd2, doc.get()));
    // closing the stale socket does not unregister the new one
    EXPECT_EQ(0, km_netlink_user_socket_deinit(fd));
    // Still delivered after the old socket was closed, because closing fd may take back only its
    // own registration and the module now holds that of fd2.
    EXPECT_EQ(KM_PORTAL_OK, km_sim_offline("10.0.0.8"));
    EXPECT_EQ(0, km_netlink_user_socket_deinit(fd2));
}

// The source text is changed after the call; if the array kept the pointer, the entry would read
// X0.0.0.7. An object as target, a null text and a null array each give null, and the final size
// of 1 shows that the refused calls added nothing.
TEST(CjsonExtras, AddStringToArrayCopiesTheText)
{
    Json arr(cJSON_CreateArray());
    char text[] = "10.0.0.7";
    ASSERT_NE(nullptr, cJSON_AddStringToArray(arr.get(), text));
    text[0] = 'X';
    EXPECT_STREQ("10.0.0.7", cJSON_GetArrayItem(arr.get(), 0)->valuestring);
    Json obj(cJSON_CreateObject());
    EXPECT_EQ(nullptr, cJSON_AddStringToArray(obj.get(), "x"));
    EXPECT_EQ(nullptr, cJSON_AddStringToArray(arr.get(), nullptr));
    EXPECT_EQ(nullptr, cJSON_AddStringToArray(nullptr, "x"));
    EXPECT_EQ(1, cJSON_GetArraySize(arr.get()));
}

// The fallback stands in for a missing key, a number and a JSON null, but not for an empty string,
// which is a value of its own. A null document gives the fallback too, and as that may itself be
// null, a caller that passes null has to check the result.
TEST(CjsonExtras, GetStringFallsBackUnlessTheValueIsAString)
{
    Json doc = parse(R"({"Ip":"10.0.0.7","Num":7,"Null":null,"Empty":""})");
    struct {
        const char *key;
        const char *want;
    } cases[] = {
        {"Ip", "10.0.0.7"}, {"Num", "fb"}, {"Null", "fb"}, {"Empty", ""}, {"Missing", "fb"}};
    for (auto &c : cases)
        EXPECT_STREQ(c.want, cJSON_GetString(doc.get(), c.key, "fb")) << c.key;
    EXPECT_EQ(nullptr, cJSON_GetString(nullptr, "Ip", nullptr));
}

} // namespace
