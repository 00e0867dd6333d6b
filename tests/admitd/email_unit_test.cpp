// In-process pieces of the e-mail codes: the platform's Base64 and the
// maintenance sweep of expired codes, on a scratch root.
#include "admitd.h"
#include "email.h"
#include "email_send.h"
#include "harness.h"
#include "sys.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

namespace
{

TEST(Base64, EncodesTheStandardVectorsWithinTheRoom)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\x10", 3), "AP8Q"},
    };
    for (auto &c : cases) {
        char exact[16];
        ASSERT_LT(c.out.size(), sizeof(exact));
        // The room counts the terminating NUL, so "Zg==" needs 5 bytes while the return value is
        // 4. Passing exactly length plus one shows that a tight fit is accepted.
        EXPECT_EQ(b64_encode(exact, c.out.size() + 1, c.in.data(), c.in.size()), (int)c.out.size());
        EXPECT_EQ(std::string(exact), c.out);
        // The empty text is left out because its room would be 0, with no byte to hold even a
        // terminator.
        if (!c.out.empty()) {
            // Filled beforehand so that the empty string checked below can only come from
            // b64_encode itself, which clears the buffer when it returns -1.
            char small[16] = "junk";
            EXPECT_EQ(b64_encode(small, c.out.size(), c.in.data(), c.in.size()), -1) << c.out;
            EXPECT_EQ(std::string(small), "") << "a Base64 text is never cut";
        }
    }
}

TEST(Base64, LongTextsHaveNoLineBreaks)
{
    // 255 bytes are 85 groups of three, so 85 * 4 = 340 characters without padding, well past the
    // 76 at which MIME encoders break lines.
    std::string in(255, 'x');
    char out[400];
    ASSERT_EQ(b64_encode(out, sizeof(out), in.data(), in.size()), 340);
    EXPECT_EQ(std::string(out).find('\n'), std::string::npos);
}

// Returns what the table's add returns, which the sweep test uses as the key to read the row back.
int add_code(const char *address, int delete_time)
{
    db_val_t v[EMAIL_COL_NUM] = {};
    v[EMAIL_COL_ACCOUNT].s = const_cast<char *>(address);
    v[EMAIL_COL_CODE].s = const_cast<char *>("123456");
    v[EMAIL_COL_SHARE_COUNT].i = 1;
    v[EMAIL_COL_DELETE_TIME].i = delete_time;
    return g_emailuser_tb->add(g_emailuser_tb, v);
}

// Rows whose delete-time has passed go; the others stay as they are.
TEST(EmailSweep, RemovesOnlyExpiredCodes)
{
    harness::TempRoot root;
    g_emailuser_tb = get_email_table();
    ASSERT_NE(g_emailuser_tb, nullptr);
    // Delete-times are on the uptime clock, not the date. The margins of 2 and 60 seconds keep a
    // tick during the test from changing which rows count as expired.
    int now = get_sys_uptime();
    add_code("gone1@example.org", now - 3600);
    add_code("gone2@example.org", now - 2);
    int kept = add_code("kept@example.org", now + 60);
    EXPECT_EQ(email_sweep_expired_codes(), 2);
    EXPECT_EQ(g_emailuser_tb->count(g_emailuser_tb), 1);
    db_row_t *row = g_emailuser_tb->get(g_emailuser_tb, kept);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->values[EMAIL_COL_DELETE_TIME].i, now + 60);
    free(row);
    EXPECT_EQ(email_sweep_expired_codes(), 0);
}

} // namespace
