// What the SMS and e-mail senders share: codes, workers, the bounded request
// queues and the report to the form handler (a stand-in on 127.0.0.1:80 in
// a private network namespace). Also the platform's text and thread helpers
// they build on.
#include "harness.h"
#include "ipc/msg_queue.h"
#include "ravmsg.h"
#include "sys.h"
#include "verify_send.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace
{

harness::TempRoot *g_root;

// Takes ownership of a heap string and frees it. Null becomes "(null)", so that a table row can
// expect a failed call by text.
std::string take(char *p)
{
    std::string s = p ? p : "(null)";
    free(p);
    return s;
}

TEST(VerifyCode, DigitsOnlyOfTheAskedLengthAndTheBufferChecked)
{
    // strspn must cover the full length, so one character that is not a digit fails the check.
    for (int digits : {4, 6}) {
        char code[8];
        ASSERT_EQ(verify_gen_code(code, sizeof(code), digits), 1);
        EXPECT_EQ(strlen(code), (size_t)digits);
        EXPECT_EQ(strspn(code, "0123456789"), (size_t)digits) << code;
    }
    // Four digits need five bytes with the NUL. The refusal must also empty the buffer, so that
    // the old "xyz" cannot be taken for a code.
    char small[4] = "xyz";
    EXPECT_EQ(verify_gen_code(small, sizeof(small), 4), 0);
    EXPECT_STREQ(small, "");
}

TEST(VerifyQueue, RequestsUpToTheRoomPassAndLongerOnesAreRefused)
{
    // The room includes the NUL, and the length passed below is the text size plus one: 15
    // characters make 16 bytes and pass, 16 make 17 and are refused with 0.
    const size_t room = 16;
    struct {
        std::string text;
        int queued;
    } cases[] = {
        {"abc~123~0~", 1},
        {std::string(room - 1, 'x'), 1}, // fills the worker's buffer exactly
        {std::string(room, 'x'), 0},     // one more would not be terminated
        {std::string(5000, 'y'), 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(
            verify_enqueue(MQ_PORTAL_SEND_SMS, c.text.c_str(), (unsigned)c.text.size() + 1, room),
            c.queued)
            << c.text.size();
        if (!c.queued)
            continue;
        char buf[room];
        // Filled with 'Z' so that a terminator missing from the copy would show as extra
        // characters.
        memset(buf, 'Z', sizeof(buf));
        ASSERT_EQ(verify_dequeue(MQ_PORTAL_SEND_SMS, buf, sizeof(buf)), 1);
        EXPECT_EQ(std::string(buf), c.text);
    }
    char buf[room];
    // An empty queue answers 0 at once instead of waiting, and the refused texts have left nothing
    // behind.
    EXPECT_EQ(verify_dequeue(MQ_PORTAL_SEND_SMS, buf, sizeof(buf)), 0);
}

TEST(VerifyQueue, DequeueTerminatesWhateverTheQueueHolds)
{
    // a message put on the queue by other means, longer than the buffer and
    // without a NUL: the copy stops at the buffer's last byte
    std::string raw(40, 'q');
    // Puts 40 bytes on the queue directly, past the length check of verify_enqueue. With a 12-byte
    // buffer, 11 characters and the NUL must come out.
    ASSERT_TRUE(mq_put(MQ_PORTAL_SEND_EMAIL, raw.data(), (unsigned)raw.size(), 1));
    char buf[12];
    memset(buf, 'Z', sizeof(buf));
    ASSERT_EQ(verify_dequeue(MQ_PORTAL_SEND_EMAIL, buf, sizeof(buf)), 1);
    EXPECT_EQ(std::string(buf), std::string(11, 'q'));
}

TEST(VerifyQueue, AFullQueueRefusesAndTheRequestsBeforeStay)
{
    int queued = 0;
    // Fills the queue until a request is refused. The length 7 is the six characters and the NUL;
    // the upper bound ends the test if the queue should never fill.
    while (verify_enqueue(MQ_PORTAL_SEND_FACEBOOK, "r~1~0~", 7, 1024))
        ASSERT_LT(++queued, 100000);
    EXPECT_GT(queued, 0);
    char buf[64];
    // Exactly the accepted number comes out, so the refused request neither replaced an older one
    // nor was stored.
    for (int i = 0; i < queued; i++)
        ASSERT_EQ(verify_dequeue(MQ_PORTAL_SEND_FACEBOOK, buf, sizeof(buf)), 1);
    EXPECT_EQ(verify_dequeue(MQ_PORTAL_SEND_FACEBOOK, buf, sizeof(buf)), 0);
}

std::mutex g_seen_mu;
std::set<std::string> g_seen; // "n:name", guarded by g_seen_mu

// The worker number travels in the pointer argument itself. The name is read back from the running
// thread; 16 bytes is the Linux limit for a thread name with its NUL.
void *record_worker(void *arg)
{
    int n = (int)(intptr_t)arg;
    set_thread_name("sms.%d", n);
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> lock(g_seen_mu);
    g_seen.insert(std::to_string(n) + ":" + name);
    return nullptr;
}

TEST(VerifyWorkers, EachNumberStartsOnceAndIsNamed)
{
    // Counts the workers already started and is updated by the call, so the second call finds 4 of
    // 4 and creates none.
    int started = 0;
    verify_start_workers(&started, 4, record_worker);
    EXPECT_EQ(started, 4);
    verify_start_workers(&started, 4, record_worker); // nothing left to start
    EXPECT_EQ(started, 4);
    // Threads report in their own time, hence the polling. The lock lasts for one look only, so
    // that workers can insert between two looks.
    ASSERT_TRUE(harness::wait_until([] {
        std::lock_guard<std::mutex> lock(g_seen_mu);
        return g_seen.size() == 4;
    }));
    std::lock_guard<std::mutex> lock(g_seen_mu);
    EXPECT_EQ(g_seen, (std::set<std::string>{"0:sms.0", "1:sms.1", "2:sms.2", "3:sms.3"}));
}

// Reads the log afresh on each call; a file that does not exist yet gives an empty list.
std::vector<std::string> form_lines()
{
    std::ifstream in(g_root->file("/var/log/form.log"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

TEST(VerifyReport, KeyAndExtraArePercentEncodedAndNeverCut)
{
    harness::Process form({harness::bin("form_standin"), "80", g_root->file("/var/log/form.log")});
    std::string long_extra(400, 'e');
    // The expected targets show the encoding: '+' becomes %2B, a space %20, and '&' in the extra
    // text %26, so it cannot begin a new parameter. The '~' between fields stays as it is. A null
    // key leaves its field empty, as in "0~~2~", and the 400-character extra arrives whole.
    struct {
        const char *msg;
        int test;
        const char *key;
        int result;
        std::string extra;
        std::string target;
    } cases[] = {
        {"auth.sms.result", 1, "+86 138", 0, "a/b&c",
         "/goform/localMsg?msg=auth.sms.result&data=1~%2B86%20138~0~a%2Fb%26c"},
        {"auth.email.result", 0, "guest@example.org", 2, long_extra,
         "/goform/localMsg?msg=auth.email.result&data=0~guest%40example.org~2~" + long_extra},
        {"auth.sms.result", 0, nullptr, 2, "", "/goform/localMsg?msg=auth.sms.result&data=0~~2~"},
    };
    ASSERT_TRUE(harness::wait_until(
        [] { return harness::sh("curl -s -o /dev/null http://127.0.0.1/ping") == 0; }));
    // Counted after the probing, so that lines it may have left are not taken for reports.
    size_t before = form_lines().size();
    for (auto &c : cases) {
        verify_report(c.msg, c.test, c.key, c.result, c.extra.c_str());
        auto lines = form_lines();
        // Exactly one new line per report, and already there when verify_report returns.
        ASSERT_EQ(lines.size(), ++before) << c.target;
        EXPECT_EQ(lines.back(), c.target);
    }
}

TEST(PlatformText, ReplaceEveryPlaceholder)
{
    // Two placeholders side by side must both be replaced. An empty placeholder or a null text
    // yields null, shown as "(null)" by take.
    struct {
        const char *text, *placeholder, *value, *out;
    } cases[] = {
        {"code $$CODE$$.", "$$CODE$$", "1234", "code 1234."},
        {"$$X$$$$X$$", "$$X$$", "ab", "abab"},
        {"no placeholder", "$$CODE$$", "1", "no placeholder"},
        {"x", "", "1", "(null)"},
        {nullptr, "$$X$$", "1", "(null)"},
    };
    for (auto &c : cases)
        EXPECT_EQ(take(str_replace(c.text, c.placeholder, c.value)), c.out) << c.out;
}

TEST(PlatformText, ChineseToGb2312)
{
    // Each Chinese character becomes two bytes, d1e9 for the first, while ASCII keeps its one. A
    // null hex marks a conversion that must fail as a whole and return null.
    struct {
        const char *charset, *text, *hex;
    } cases[] = {
        {"gb2312", "验证码 1234", "d1e9d6a4c2eb2031323334"},
        {"gb2312", "plain", "706c61696e"},
        {"gb2312", "\xff\xfe", nullptr},         // not UTF-8
        {"gb2312", "\xf0\x9f\x98\x80", nullptr}, // a character GB2312 lacks
        {"no-such-set", "x", nullptr},
    };
    for (auto &c : cases) {
        char *out = encode_chinese(c.charset, c.text);
        if (!c.hex) {
            EXPECT_EQ(out, nullptr) << c.charset;
            free(out);
            continue;
        }
        ASSERT_NE(out, nullptr);
        std::string hex;
        for (const char *p = out; *p; p++) {
            char b[3];
            // Without the cast a byte such as d1 could be sign-extended and print as more than two
            // digits.
            snprintf(b, sizeof(b), "%02x", (unsigned char)*p);
            hex += b;
        }
        free(out);
        EXPECT_EQ(hex, c.hex);
    }
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::enter_private_netns();
    harness::TempRoot root;
    g_root = &root;
    return RUN_ALL_TESTS();
}
