// Log lines and console traces carry outside text with its control bytes
// escaped: one message stays one line and sends no terminal escapes, while
// the traces keep their own colours.
#include "bounded_str.h"
#include "print.h"
#include "prod_common_debug.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace
{

TEST(Escape, ControlBytesBecomeText)
{
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text ~ [x] \\n", "plain text ~ [x] \\n"},
        {"a\nb\r\n", "a\\nb\\r\\n"},
        {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
        {std::string("\t\x01\x1f\x7f", 4), "\\x09\\x01\\x1f\\x7f"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"}, // UTF-8 and high bytes stay
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_EQ(str_copy_escaped(out, sizeof(out), c.in.c_str()), 0) << c.in;
        EXPECT_EQ(std::string(out), c.out) << c.in;
    }
    // An escape that does not fit is left out whole.
    char small[6];
    EXPECT_EQ(str_copy_escaped(small, sizeof(small),
                               "ab\x1b"
                               "c"),
              -1);
    EXPECT_STREQ(small, "ab");
    EXPECT_EQ(str_copy_escaped(small, sizeof(small), "abcd\n"), -1);
    EXPECT_STREQ(small, "abcd");
}

// What the call writes to fd (1 or 2) while it runs.
template <typename F>
std::string captured(int fd, F call)
{
    char path[] = "/tmp/log-test-XXXXXX";
    int file = mkstemp(path);
    fflush(nullptr);
    int saved = dup(fd);
    dup2(file, fd);
    call();
    fflush(nullptr);
    dup2(saved, fd);
    close(saved);
    std::string text;
    char buf[4096];
    lseek(file, 0, SEEK_SET);
    for (ssize_t n; (n = read(file, buf, sizeof(buf))) > 0;)
        text.append(buf, (size_t)n);
    close(file);
    unlink(path);
    return text;
}

const char kForged[] = "evil\n12-21 00:00:00.000 admitd ERROR x:1: forged\x1b[2J";
const char kShown[] = "evil\\n12-21 00:00:00.000 admitd ERROR x:1: forged\\x1b[2J";

TEST(Escape, LogLinesAndTracesKeepOutsideTextOnOneLine)
{
    std::string log = captured(2, [] { PROD_DBG_ERR("test", "payload `%s`", kForged); });
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    ASSERT_EQ(log.find('\n'), log.size() - 1) << log;
    EXPECT_NE(log.find(std::string("payload `") + kShown + "`"), std::string::npos) << log;

    std::string trace = captured(1, [] { console_trace(40, 31, 42, "fn", "got %s", kForged); });
    EXPECT_EQ(trace.substr(trace.find("\x1b[1;")),
              std::string("\x1b[1;40;31m0042 fn                  : got ") + kShown + "\n\x1b[0m");
    std::string pname = captured(1, [] { console_trace_pname(40, 33, 7, "fn", "%s", kForged); });
    EXPECT_NE(pname.find(std::string(">>>> ") + kShown + " <<<<\n\x1b[0m"), std::string::npos)
        << pname;
}

} // namespace
