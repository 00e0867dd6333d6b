// Percent-decoding of query and form texts.
#include "sys.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(UrlDecode, DecodesWhatIsEncodedAndKeepsWhatIsNot)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"portal.auth.result", "portal.auth.result"},
        {"0~a%7Eb~3", "0~a~b~3"},
        {"%e4%B8%AD", "\xe4\xb8\xad"}, // either case of hex digits
        {"a+b%20c", "a b c"},
        {"%2B", "+"},
        {"100%", "100%"}, // a '%' without two hex digits after it stays
        {"%4", "%4"},
        {"%zz%4g", "%zz%4g"},
        {"%%41", "%A"},
        {std::string("%00x", 4), std::string("\0x", 2)},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(url_decode(c.in), c.out) << c.in;
}

} // namespace
