// Short, over-long, garbled and binary payloads on every topic admitd
// handles: it stays up, keeps answering and changes no row it should not.
#include "node.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace
{

const char *const kTopics[] = {
    "auth.update.account",      "auth.delete.account",
    "auth.reset.account.all",   "auth.update.white",
    "auth.update.hostname",     "auth.update.ip",
    "auth.update.speed",        "auth.update.speed.all",
    "auth.request.auth",        "auth.user.online",
    "auth.user.offline",        "auth.user.kick.id",
    "auth.user.kick.interface", "auth.user.kick.type",
    "auth.update.online.users", "portal.restart",
    "portal.ssid.change",       "portal.rule.change",
    "portal.reset.redirect",    "portal.request.auth",
    "portal.update.aging.time", "portal.update.online.time",
    "portal.temp.pass.ip",      "portal.user.kick.ip",
    "portal.update.white.url",
};

TEST(Garbage, AdmitdSurvivesAnyPayload)
{
    harness::enter_private_netns();
    node::Node n("node-junk", false);
    n.start_admitd();
    int acct = node::add_account({"keeper", "pw"});
    std::mt19937 rng(1234);
    std::vector<std::string> payloads = {
        "",
        "~",
        "~~~~~~~~",
        "%s%s%n%n",
        std::string(5000, 'A'),
        std::string(65536, '~'), // the largest payload the bus takes
        "Web~" + std::string(40, 'u') + "~p~aa:bb:cc:dd:ee:ff~10.0.0.1~x~1",
        "1~2~3~4~5~6~7~8~9",
        "\xff\xfe\x00\x01",
        "aa:bb:cc:dd:ee:ff~" + std::string(300, 'h'),
    };
    for (int i = 0; i < 20; i++) {
        std::string bytes(rng() % 64, '\0');
        for (char &c : bytes)
            c = (char)(rng() % 256);
        payloads.push_back(bytes);
    }
    for (const char *topic : kTopics) {
        if (std::string(topic) == "auth.reset.account.all")
            continue; // would withdraw everybody by design
        for (const std::string &p : payloads)
            n.pub_bytes(topic, p.data(), p.size());
    }
    n.reload(); // still answering, after every message before it was handled
    EXPECT_TRUE(n.admitd->running()) << n.admitd->err().substr(0, 2000);
    EXPECT_EQ(n.admitd->err().find("runtime error"), std::string::npos);
    EXPECT_EQ(node::account_col(acct, AUTH_ACCT_COL_ENABLED), 1);
}

// A payload field that admitd logs cannot forge a log line or send terminal
// escapes: its control bytes come out escaped, on the message's own line.
TEST(Garbage, LoggedPayloadsStayOnOneLine)
{
    node::Node n("node-logline", false, false, 0, false);
    n.start_admitd();
    n.pub("auth.user.kick.type", "evil\n12-21 00:00:00.000 admitd ERROR x:1: forged\x1b[2J");
    EXPECT_TRUE(n.admitd->wait_output(
        "Kick users by type `evil\\n12-21 00:00:00.000 admitd ERROR x:1: forged\\x1b[2J`"))
        << n.admitd->err().substr(0, 4000);
    std::string err = n.admitd->err();
    EXPECT_EQ(err.find("\n12-21 00:00:00.000 admitd ERROR x:1: forged"), std::string::npos);
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

} // namespace
