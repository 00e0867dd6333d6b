// The readers of the code senders: the request texts of "auth.send.sms" and
// "auth.send.email", and the verdict on an SMS gateway's answer, as tables
// of texts and what the workers get from them.
#include "email_send.h"
#include "sms.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace
{

TEST(CodeRequest, FieldsArePreciselyTheTextBetweenSeparators)
{
    const struct {
        const char *text;
        int ok;
        const char *extra, *key; // key: the phone, or the address
        int id;
    } cases[] = {
        {"abc~13800000001~0~", 1, "abc", "13800000001", 0},
        {"abc~+86 138~12~", 1, "abc", "+86 138", 12},
        {"abc~138~ -7x", 1, "abc", "138", -7},
        {"abc~138~2147483647~", 1, "abc", "138", 2147483647},
        {"abc~138~-2147483648~", 1, "abc", "138", -2147483647 - 1},
        {"abc~138~", 0, "abc", "", 0},
        {"abc~138~x~", 0, "abc", "", 0},
        {"~138~1~", 0, "", "", 0},
        // found by the sms_request and email_request fuzz targets: "%d"
        // wrapped these into other policy ids, 4294967296 into 0 (a test
        // request, with the test settings and no interval)
        {"abc~138~4294967296~", 0, "abc", "", 0},
        {"abc~138~4294967297~", 0, "abc", "", 0},
        {"abc~138~2147483648~", 0, "abc", "", 0},
        {"abc~138~-2147483649~", 0, "abc", "", 0},
        {"abc~138~99999999999999999999~", 0, "abc", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        sms_request_t sms;
        EXPECT_EQ(sms_parse_request(c.text, &sms), c.ok);
        EXPECT_STREQ(sms.extra, c.extra);
        EXPECT_STREQ(sms.phone, c.key);
        EXPECT_EQ(sms.auth_id, c.id);
        EXPECT_EQ(sms.test, c.ok && c.id == 0);
        email_request_t mail;
        EXPECT_EQ(email_parse_request(c.text, &mail), c.ok);
        EXPECT_STREQ(mail.extra, c.extra);
        if (c.ok) {
            EXPECT_STREQ(mail.address, c.key);
            EXPECT_EQ(mail.policy_id, c.id);
            EXPECT_EQ(mail.test, c.id == 0);
        }
    }
    sms_request_t sms;
    EXPECT_EQ(sms_parse_request(nullptr, &sms), 0);
    EXPECT_STREQ(sms.extra, "");
    email_request_t mail;
    EXPECT_EQ(email_parse_request(nullptr, &mail), 0);

    // the widths: a phone of 17 characters, an address of 64
    const std::string address(63, 'a');
    EXPECT_EQ(sms_parse_request("abc~12345678901234567~1~", &sms), 0);
    EXPECT_STREQ(sms.phone, "");
    EXPECT_EQ(email_parse_request(("abc~" + address + "~1").c_str(), &mail), 1);
    EXPECT_EQ(mail.address, address);
    EXPECT_EQ(email_parse_request(("abc~" + address + "a~1").c_str(), &mail), 0);
}

sms_t gateway(int provider, const char *fail)
{
    sms_t sms;
    memset(&sms, 0, sizeof(sms));
    sms.provider = provider;
    strncpy(sms.fail_feature, fail, sizeof(sms.fail_feature) - 1);
    return sms;
}

TEST(SmsAnswer, TheStatusLineSaysTwoHundredOrNot)
{
    const sms_t custom = gateway(SMS_PROVIDER_CUSTOM, "ERR");
    const struct {
        const char *answer;
        int verdict;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\nqueued", SMS_SUCCESS},
        {"HTTP/1.1 200\r\n\r\nqueued", SMS_SUCCESS},
        {"HTTP/1.1 200 OK\r\n\r\nERR 1", SMS_FAILED},
        {"HTTP/1.1 200 OK\r\n\r\n", SMS_FAILED},
        {"HTTP/1.1 2000 OK\r\n\r\nqueued", SMS_TIMEOUT},
        {"HTTP/1.1 200OK\r\n\r\nqueued", SMS_TIMEOUT},
        {"HTTP/1.1 404 Not Found\r\n\r\nHTTP/1.1 200 OK\r\n", SMS_TIMEOUT},
        // found by the sms_answer fuzz target: a CR after the code, not
        // ending the line, was taken for the end of a status line of 200
        {"HTTP/ 200\r\r\n", SMS_TIMEOUT},
        {"HTTP/1.1 200\rX\r\n\r\nqueued", SMS_TIMEOUT},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check_sms_rsp(&custom, c.answer), c.verdict) << c.answer;
}

} // namespace
