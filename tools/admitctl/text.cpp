/* Output of admitctl: JSON documents, errors, texts of the tables made safe
 * for a terminal and for JSON, and the checks of the command's words. */
#include "ctl.h"

#include "sys.h"

#include <arpa/inet.h>
#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace ctl
{

namespace
{

/* Length of the UTF-8 sequence at s (1 to 4), or 0 when it is not one. */
size_t utf8_seq(const unsigned char *s, size_t left)
{
    unsigned char c = s[0];
    size_t n;
    unsigned min;
    unsigned cp;
    if (c < 0x80)
        return 1;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2. The bytes
    // C3 A9 give cp = 3, then (3 << 6) | 0x29 = 0xE9.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (left < n)
        return 0;
    for (size_t i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // The minimum refuses overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates and
    // values above 0x10FFFF have no valid UTF-8 form either.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

bool valid_utf8(const std::string &s)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_seq(p + i, s.size() - i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

bool from_gb18030(const std::string &in, std::string *out)
{
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == (iconv_t)-1)
        return false;
    // A GB18030 character of one, two or four bytes needs at most four bytes in UTF-8, so four
    // times the input leaves enough room for the whole conversion in one call.
    std::string result(in.size() * 4 + 4, '\0');
    char *src = const_cast<char *>(in.data());
    size_t src_left = in.size();
    char *dst = result.data();
    size_t dst_left = result.size();
    size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    if (rc == (size_t)-1 || src_left != 0)
        return false;
    result.resize(result.size() - dst_left);
    *out = result;
    return valid_utf8(result);
}

// Counts code points by skipping continuation bytes (10xxxxxx), so a two-byte letter counts as
// one.
size_t display_width(const std::string &s)
{
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

} // namespace

// Takes ownership of doc and deletes it, so callers must not use it afterwards. A null doc prints
// the out of memory object, which keeps the output valid JSON.
void print_json(cJSON *doc)
{
    char *text = doc ? cJSON_Print(doc) : nullptr;
    if (text) {
        printf("%s\n", text);
        cJSON_free(text);
    } else {
        printf("{\"error\": \"out of memory\"}\n");
    }
    cJSON_Delete(doc);
}

// Gives code back so that a caller can report and return in one statement. The message goes to
// standard error in both modes; standard output gets only the JSON form.
int fail(const Options &o, int code, const std::string &text)
{
    fprintf(stderr, "admitctl: %s\n", text.c_str());
    if (o.json) {
        cJSON *doc = cJSON_CreateObject();
        cJSON_AddStringToObject(doc, "error", text.c_str());
        print_json(doc);
    }
    return code;
}

int usage_error(const Options &o, const std::string &text)
{
    fail(o, EXIT_USAGE, text);
    fprintf(stderr, "(admitctl --help shows the commands)\n");
    return EXIT_USAGE;
}

std::string utf8_text(const char *s)
{
    if (!s)
        return "";
    // UTF-8 is tried first because many valid UTF-8 texts would also convert as GB18030, into
    // other characters.
    std::string in(s);
    if (valid_utf8(in))
        return in;
    std::string out;
    if (from_gb18030(in, &out))
        return out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in.data());
    // A failed from_gb18030 may already have stored its result, so the repair starts from an empty
    // string.
    out.clear();
    for (size_t i = 0; i < in.size();) {
        size_t n = utf8_seq(p + i, in.size() - i);
        if (n == 0) {
            // U+FFFD stands for one bad byte, and decoding resumes at the next: 61 FF 62 becomes
            // a, U+FFFD, b.
            out += "\xEF\xBF\xBD";
            i++;
        } else {
            out.append(in, i, n);
            i += n;
        }
    }
    return out;
}

std::string plain_text(const std::string &s)
{
    if (s.empty())
        return "-";
    std::string out = utf8_text(s.c_str());
    // Bytes below 0x20 and 0x7F do not occur inside multibyte sequences, so replacing them one for
    // one keeps the text valid UTF-8 and a newline cannot split a table row.
    for (char &c : out) {
        if ((unsigned char)c < 0x20 || c == 0x7F)
            c = '?';
    }
    return out;
}

void print_table(const std::vector<std::vector<std::string>> &rows)
{
    std::vector<size_t> width;
    for (auto &row : rows) {
        if (width.size() < row.size())
            width.resize(row.size(), 0);
        for (size_t i = 0; i < row.size(); i++)
            width[i] = std::max(width[i], display_width(row[i]));
    }
    for (auto &row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); i++) {
            line += row[i];
            // The last cell gets no padding, so lines have no trailing blanks from it. In a column
            // of width 5, "ab" is followed by 5 - 2 + 2 = 5 spaces.
            if (i + 1 < row.size())
                line += std::string(width[i] - display_width(row[i]) + 2, ' ');
        }
        printf("%s\n", line.c_str());
    }
}

std::string plain_item(const cJSON *obj, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (cJSON_IsString(item))
        return plain_text(item->valuestring);
    if (cJSON_IsNumber(item))
        return std::to_string((long long)item->valuedouble);
    if (cJSON_IsBool(item))
        return cJSON_IsTrue(item) ? "yes" : "no";
    return "-";
}

// Takes decimal digits with an optional leading minus, no plus sign or blanks, and leaves *out
// alone on failure. The limit of 18 characters keeps the value within a 64-bit long, so strtol
// cannot overflow there.
bool parse_int(const std::string &text, long lo, long hi, long *out)
{
    if (text.empty() || text.size() > 18)
        return false;
    for (size_t i = 0; i < text.size(); i++) {
        if (!(isdigit((unsigned char)text[i]) || (i == 0 && text[i] == '-' && text.size() > 1)))
            return false;
    }
    long v = strtol(text.c_str(), nullptr, 10);
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool is_ipv4(const std::string &text)
{
    struct in_addr a;
    return text.size() <= 15 && inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool is_mac(const std::string &text)
{
    unsigned char mac[6];
    return mac_str_to_bin(text.c_str(), mac) != 0;
}

} // namespace ctl
