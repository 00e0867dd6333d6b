/*
 * Turns the raw text of a request into named fields, and checks or escapes guest text before it is
 * used elsewhere. parse_login_query normalises a login page's query and hands it to parse_fields,
 * which splits first and decodes afterwards. field_problem applies length, separator, byte and
 * per-kind checks in that order and reports the first one that fails. The functions keep no state
 * between calls.
 */
#include "form.h"

#include "sys.h"

#include <stdlib.h>

namespace web
{

namespace
{

bool is_utf8(const std::string &s)
{
    size_t i = 0;
    while (i < s.size()) {
        // n is the number of continuation bytes the lead byte announces, with 9 marking a byte
        // that cannot lead. For 0xC3 0xA9, 0xC3 >> 5 is 6, so n is 1; 0xA9 >> 6 is 2, and i moves
        // on by 2.
        unsigned char c = (unsigned char)s[i];
        size_t n = c < 0x80           ? 0
                   : (c >> 5) == 0x6  ? 1
                   : (c >> 4) == 0xe  ? 2
                   : (c >> 3) == 0x1e ? 3
                                      : 9;
        // Leads 0xC0 and 0xC1 could only encode ASCII in two bytes. The last test refuses a
        // sequence cut off by the end of the text and keeps the loop below within bounds.
        if (n == 9 || (n == 1 && c < 0xc2) || i + n >= s.size())
            return false;
        for (size_t k = 1; k <= n; k++)
            if (((unsigned char)s[i + k] >> 6) != 0x2)
                return false;
        i += n + 1;
    }
    return true;
}

bool has_control(const std::string &s)
{
    // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and count as
    // control bytes.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

} // namespace

std::map<std::string, std::string> parse_fields(const std::string &text, bool decode)
{
    std::map<std::string, std::string> fields;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('&', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(pos, end - pos);
        size_t eq = pair.find('=');
        // Decoding after the split keeps an encoded "%26" or "%3D" inside its field. Without '=',
        // the whole pair is the name and the value is empty.
        std::string name = url_decode(pair.substr(0, eq));
        std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
        if (decode)
            value = url_decode(value);
        // emplace leaves an existing entry alone: "a=1&&=x&a=2" yields just a = "1".
        if (!name.empty())
            fields.emplace(name, value);
        pos = end + 1;
    }
    return fields;
}

std::map<std::string, std::string> parse_login_query(const std::string &url)
{
    size_t q = url.find('?');
    if (q == std::string::npos)
        return {};
    std::string query = url.substr(q + 1);
    // Done before decoding, so a "%3F" inside a value survives while a bare '?' separates fields.
    for (char &c : query)
        if (c == '?')
            c = '&';
    return parse_fields(query);
}

int parse_id(const std::string &text)
{
    // Nine digits give at most 999999999, which fits a 32-bit int, so atoi cannot overflow.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return atoi(text.c_str());
}

std::string field_problem(field_kind_t kind, const std::string &text)
{
    // Indexed by field_kind_t, so the rows must stay in the order of that enum.
    static const struct {
        const char *what;
        size_t min, max;
    } rules[] = {
        {"The user name", 1, 32},      {"The password", 1, 32}, {"The phone number", 3, 16},
        {"The e-mail address", 3, 63}, {"The code", 1, 32},
    };
    const auto &r = rules[kind];
    std::string what = r.what;
    if (text.empty())
        return what + " is missing.";
    if (text.size() < r.min || text.size() > r.max)
        return what + " must have " + std::to_string(r.min) + " to " + std::to_string(r.max) +
               " characters.";
    if (text.find('~') != std::string::npos)
        return what + " must not contain the character ~.";
    if (has_control(text) || !is_utf8(text))
        return what + " holds characters that cannot be sent.";
    switch (kind) {
    case FIELD_PHONE:
        // The empty case has already returned, so text[0] is a real character. A leading '+' moves
        // the search to position 1: "+4912" passes, "49+12" does not.
        if (text.find_first_not_of("0123456789", text[0] == '+' ? 1 : 0) != std::string::npos)
            return what + " may hold only digits and a leading +.";
        break;
    case FIELD_EMAIL: {
        size_t at = text.find('@');
        if (at == 0 || at == std::string::npos || at + 1 == text.size() ||
            text.find('@', at + 1) != std::string::npos || text.find(' ') != std::string::npos)
            return what + " is not an e-mail address.";
        break;
    }
    case FIELD_CODE:
        if (text.find_first_not_of("0123456789") != std::string::npos)
            return what + " may hold only digits.";
        break;
    default:
        break;
    }
    return "";
}

std::string html_escape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the '&' of an entity just written is not escaped again.
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace web
