// The readers of the core's bus payloads, as tables of texts and what the
// handlers get from them.
#include "payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Literal texts go straight into the readers, with no bus or process, and both the return value
// and the filled-in fields are checked. Fields are separated by "~". The account-list reader keeps
// one entry for each piece and puts 0 for an unusable one, while the rate readers accept or refuse
// both numbers together.
TEST(Payload, AccountIdListReadsEveryPiece)
{
    // A piece counts only if it consists of digits, so "12abc", " 5", "-3" and "+4" give 0, while
    // "007" gives 7.
    const struct {
        const char *text;
        std::vector<int> ids;
    } cases[] = {
        {"4~7", {4, 7}},
        {"", {0}},
        {"~", {0, 0}},
        {"12abc~x~ 5~-3~+4~0~007", {0, 0, 0, 0, 0, 0, 7}},
        {"2147483647~-2147483648", {2147483647, 0}},
        // out of an int's range: no id, rather than some other account's
        {"4294967297~2147483648~-2147483649~99999999999999999999", {0, 0, 0, 0}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(payload_acct_ids(c.text), c.ids) << c.text;
    EXPECT_EQ(payload_acct_ids(nullptr), std::vector<int>{0});
}

TEST(Payload, RatesAreWholeNumbersInAnIntsRange)
{
    const struct {
        const char *speed; // after the MAC
        bool read;
        int up, down;
    } cases[] = {
        {"2147483647~-2147483648", true, 2147483647, -2147483648},
        {"0~-1", true, 0, -1},
        {"99999999999~1", false, 0, 0}, // would wrap to 1215752191
        {"2junk~1", false, 0, 0},
        {"1~-2147483649", false, 0, 0}, // would saturate to 2147483647
        {"1~2~3", false, 0, 0},
        {" 1~2", false, 0, 0},
        {"+1~2", false, 0, 0},
        {"-~2", false, 0, 0},
        {"~2", false, 0, 0},
        {"1~", false, 0, 0},
    };
    for (const auto &c : cases) {
        speed_msg_t sp;
        // The same rates go through both readers, once behind a MAC and once alone, so the two
        // must agree on what they accept.
        std::string text = std::string("aa:bb:cc:dd:ee:ff~") + c.speed;
        EXPECT_EQ(payload_speed(text.c_str(), &sp), c.read) << text;
        // The start value -7 appears in no case, so the zeros expected after a refusal must have
        // been written by the reader.
        int up = -7, down = -7;
        EXPECT_EQ(payload_speed_all(c.speed, &up, &down), c.read) << c.speed;
        EXPECT_EQ(up, c.up) << c.speed;
        EXPECT_EQ(down, c.down) << c.speed;
    }
}

TEST(Payload, ReportsAndUpdatesFieldByField)
{
    user_online_msg_t on;
    EXPECT_EQ(payload_user_online("Web~alice~10.0.0.9~aa:bb:cc:dd:ee:ff", &on), 4);
    EXPECT_STREQ(on.type, "Web");
    EXPECT_STREQ(on.username, "alice");
    EXPECT_STREQ(on.ip, "10.0.0.9");
    EXPECT_STREQ(on.mac, "AA:BB:CC:DD:EE:FF");
    // Reading stops at the empty name, so only the type is counted although two more fields
    // follow.
    EXPECT_EQ(payload_user_online("Web~~10.0.0.9~aa", &on), 1);
    EXPECT_EQ(payload_user_online("", &on), -1);

    user_offline_msg_t off;
    EXPECT_EQ(payload_user_offline("PPPoE~bob~aa:bb:cc:dd:ee:ff~10.0.0.10", &off), 4);
    EXPECT_STREQ(off.mac, "aa:bb:cc:dd:ee:ff"); // only logged: kept as sent
    EXPECT_STREQ(off.ip, "10.0.0.10");

    speed_msg_t sp;
    ASSERT_TRUE(payload_speed("aa:bb:cc:dd:ee:ff~1024~-1", &sp));
    EXPECT_STREQ(sp.mac, "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(sp.up, 1024);
    EXPECT_EQ(sp.down, -1);
    EXPECT_FALSE(payload_speed("aa:bb:cc:dd:ee:ff~1024", &sp));

    int up, down;
    EXPECT_TRUE(payload_speed_all("512~2048", &up, &down));
    EXPECT_EQ(up, 512);
    EXPECT_EQ(down, 2048);
    EXPECT_FALSE(payload_speed_all("512", &up, &down));

    userip_msg_t ip;
    // The line end is stripped from the last field. In the host-name case below nothing is left
    // after that, so the message is refused.
    ASSERT_TRUE(payload_userip("aa:bb:cc:dd:ee:ff~10.0.0.11\r\n", &ip));
    EXPECT_STREQ(ip.mac, "AA:BB:CC:DD:EE:FF");
    EXPECT_STREQ(ip.ip, "10.0.0.11");
    EXPECT_FALSE(payload_userip("aa:bb:cc:dd:ee:ff~", &ip));

    hostname_msg_t host;
    EXPECT_TRUE(payload_hostname("aa:bb:cc:dd:ee:ff~laptop\n", &host));
    EXPECT_STREQ(host.name, "laptop");
    EXPECT_FALSE(payload_hostname("aa:bb:cc:dd:ee:ff~\r\n", &host));

    int id = 0;
    const int seven = 7;
    EXPECT_TRUE(payload_acct_id(&seven, sizeof(seven), &id));
    EXPECT_EQ(id, 7);
    id = 5;
    // Three bytes are too few for an int: the reader refuses and leaves the caller's value alone.
    EXPECT_FALSE(payload_acct_id(&seven, 3, &id));
    EXPECT_EQ(id, 5);
}

} // namespace
