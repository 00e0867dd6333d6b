// Logins that wait behind each other are decided in one turn of the bus
// thread: their rows in one transaction, their admissions in one module
// batch. The test build's hold hook keeps the bus thread until the logins of
// a case all wait, so that they are taken together; each keeps the result
// and the effects it has alone, and the callbacks of one address keep the
// order of its logins.
#include "node.h"

#include "portal_auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace
{

node::Node *g;
std::string g_onekey;

void portalmod(const std::string &args)
{
    ASSERT_EQ(harness::sh(harness::bin("portalmod") + " " + args, nullptr, g->root.path()), 0)
        << args;
}

void sqlite(const std::string &sql)
{
    ASSERT_EQ(harness::sh("sqlite3 '" + g->root.file("/var/mem.db") + "' \"" + sql + "\""), 0)
        << sql;
}

size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

struct Guest {
    std::string ip, extra;
    std::string callback; // "RES~extra~id" the form handler gets
    long admitted;        // the module's ExpireTime, -1 for none
};

struct TurnCase {
    const char *name;
    const char *before; // portalmod arguments, or a trigger's SQL on the online table
    const char *after;
    bool together; // decided in one batch (false: one by one after it failed)
    std::vector<Guest> guests;
};

void PrintTo(const TurnCase &c, std::ostream *os)
{
    *os << c.name;
}

class Turn : public ::testing::TestWithParam<TurnCase>
{
};

TEST_P(Turn, EachLoginKeepsItsOwnResultAndOrder)
{
    const TurnCase &c = GetParam();
    std::string before = c.before ? c.before : "", after = c.after ? c.after : "";
    bool sql = before.rfind("CREATE", 0) == 0;
    if (!before.empty()) {
        if (sql)
            sqlite(before);
        else
            portalmod(before);
    }
    size_t seen = g->callbacks().size();
    std::string mark = c.together ? std::to_string(c.guests.size()) + " logins decided together"
                                  : "decided one by one";
    size_t marks = count(g->admitd->out() + g->admitd->err(), mark);
    g->pub("test.admitd.hold", std::to_string(c.guests.size()));
    for (const Guest &gu : c.guests)
        g->pub("auth.request.auth",
               "onekey~x~y~aa:bb:cc:00:00:01~" + gu.ip + "~" + gu.extra + "~" + g_onekey);
    ASSERT_TRUE(harness::wait_until([&] { return g->callbacks().size() >= seen + c.guests.size(); },
                                    10000));
    std::vector<std::string> got = g->callbacks();
    got.erase(got.begin(), got.begin() + (long)seen);
    std::vector<size_t> at(c.guests.size());
    for (size_t i = 0; i < c.guests.size(); i++) {
        const Guest &gu = c.guests[i];
        std::string want =
            "/goform/localMsg?msg=portal.auth.result&data=" + gu.callback + "~" + g_onekey;
        at[i] = (size_t)(std::find(got.begin(), got.end(), want) - got.begin());
        EXPECT_LT(at[i], got.size()) << want;
        // the callbacks of one address come in the order of its logins
        for (size_t k = 0; k < i; k++) {
            if (c.guests[k].ip == gu.ip) {
                EXPECT_LT(at[k], at[i]) << gu.ip;
            }
        }
        EXPECT_EQ(g->admitted(gu.ip), gu.admitted) << gu.ip;
        EXPECT_EQ(node::online(gu.ip).found, gu.admitted > 0) << gu.ip;
    }
    EXPECT_TRUE(harness::wait_until([&] {
        return count(g->admitd->out() + g->admitd->err(), mark) > marks;
    })) << mark;
    if (!after.empty()) {
        if (sql)
            sqlite(after);
        else
            portalmod(after);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Logins, Turn,
    ::testing::Values(
        TurnCase{"AllAdmitted",
                 nullptr,
                 nullptr,
                 true,
                 {{"10.0.2.1", "a", "0~a", 86400},
                  {"10.0.2.2", "b", "0~b", 86400},
                  {"10.0.2.3", "c", "0~c", 86400}}},
        // the module refuses the address it cannot hold; the others are in
        TurnCase{"OneRefusedByTheModule",
                 nullptr,
                 nullptr,
                 true,
                 {{"10.0.3.1", "a", "0~a", 86400},
                  {"10.0.3.300", "b", "2~b", -1},
                  {"10.0.3.3", "c", "0~c", 86400}}},
        // the store refuses one row: only that login is refused
        TurnCase{"OneRowRefusedByTheStore",
                 "CREATE TRIGGER refuse BEFORE INSERT ON \\\"auth-online\\\" WHEN NEW.ip = "
                 "'10.0.4.2' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                 "DROP TRIGGER refuse",
                 true,
                 {{"10.0.4.1", "a", "0~a", 86400},
                  {"10.0.4.2", "b", "2~b", -1},
                  {"10.0.4.3", "c", "0~c", 86400}}},
        // a batch the module does not keep: each login is decided alone
        TurnCase{"TheModuleRefusesTheBatch",
                 "fail batch_end",
                 "heal batch_end",
                 false,
                 {{"10.0.5.1", "a", "0~a", 86400},
                  {"10.0.5.2", "b", "0~b", 86400},
                  {"10.0.5.3", "c", "0~c", 86400}}},
        // two logins of one address: the second finds the first online, and
        // their callbacks come in their order
        TurnCase{
            "TwoLoginsOfOneAddress",
            nullptr,
            nullptr,
            true,
            {{"10.0.6.1", "first", "0~first", 86400}, {"10.0.6.1", "second", "6~second", 86400}}}),
    [](const ::testing::TestParamInfo<TurnCase> &i) { return std::string(i.param.name); });

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::enter_private_netns();
    node::Node n("turn-node", true);
    g = &n;
    g_onekey = std::to_string(node::add_policy(WEB_AUTH_TYPE_NO_PASSWORD, 24));
    n.start_admitd(true);
    return RUN_ALL_TESTS();
}
