// The stand-in for https_post of the code senders' fuzz targets (linked with
// -Wl,--wrap=https_post): nothing goes to the network; and the steps both
// targets share (verify_stubs.h).
#include "verify_stubs.h"

#include <stdlib.h>
#include <string.h>

#include "cfm.h"
#include "fuzz_check.h"
#include "portal_auth.h"

namespace fuzz
{

std::vector<std::string> posted;
const char *report_answer;
const char *gateway_answer;

namespace
{

// This prefix sorts every posted URL into exactly one of two groups: reports() takes those that
// start with it and others() the rest. The stub for https_post picks its answer by the same test.
const char kFormHandler[] = "http://127.0.0.1/goform/localMsg?";

bool starts_with(const std::string &s, const std::string &head)
{
    return s.compare(0, head.size(), head) == 0;
}

} // namespace

void set_setting(const char *key, const char *value)
{
    FUZZ_CHECK(__wrap_SetValue(key, value) == 0);
}

int add_policy(const char *name, int auth_type, const std::function<void(db_val_t *)> &fill)
{
    db_table_t *tb = get_portal_auth_table();
    FUZZ_CHECK(tb);
    db_val_t v[PORTAL_COL_NUM];
    // Columns that fill leaves alone stay 0 or null. fill runs last, so it may also replace the
    // name, type and expiry set here.
    memset(v, 0, sizeof(v));
    v[PORTAL_COL_NAME].s = (char *)name;
    v[PORTAL_COL_AUTH_TYPE].i = auth_type;
    v[PORTAL_COL_EXPIRE_TIME].i = 1;
    fill(v);
    int id = tb->add(tb, v);
    FUZZ_CHECK(id > 0);
    return id;
}

std::string queued_request(const uint8_t *data, size_t size)
{
    // size must be at least 1, or size - 1 would wrap around; sms_request returns early on an
    // empty input.
    std::string text((const char *)data + 1, size - 1);
    return text.c_str(); /* a queued request ends at its first NUL */
}

void clear_posted()
{
    // Needed before each input's run: a report left from the run before would make two, and
    // report_result accepts exactly one.
    posted.clear();
}

std::string percent_encoded(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: as a negative char, 0xE9 would index hex below its start. Here it
    // gives "%E9", and "&" gives "%26".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::vector<Report> reports(const char *msg)
{
    std::vector<Report> out;
    const std::string head = std::string(kFormHandler) + "msg=" + msg + "&data=";
    for (const std::string &url : posted) {
        if (!starts_with(url, kFormHandler))
            continue;
        FUZZ_CHECK(starts_with(url, head));
        // Starting with one empty part keeps empty fields: "0~138~1~" still yields four parts, the
        // last one empty.
        std::vector<std::string> parts(1);
        for (size_t i = head.size(); i < url.size(); i++) {
            if (url[i] == '~')
                parts.emplace_back();
            else
                parts.back() += url[i];
        }
        /* a key or an extra info holding "~" would shift the fields */
        FUZZ_CHECK(parts.size() == 4);
        out.push_back({parts[0], parts[1], parts[2], parts[3]});
    }
    return out;
}

std::vector<std::string> others()
{
    std::vector<std::string> out;
    for (const std::string &url : posted)
        if (!starts_with(url, kFormHandler))
            out.push_back(url);
    return out;
}

RequestText read_request(const std::string &text, size_t key_width)
{
    // An early return leaves key empty and id 0, so id 0 means a policy only when whole is true.
    RequestText r;
    size_t t1 = text.find('~');
    // Without any "~", t1 is npos and the whole text becomes the first field, so extra_read is
    // filled even then.
    std::string first = text.substr(0, t1);
    r.extra_read = first.substr(0, 99);
    if (first.empty() || first.size() > 99 || t1 == std::string::npos)
        return r;
    size_t t2 = text.find('~', t1 + 1);
    std::string key =
        text.substr(t1 + 1, t2 == std::string::npos ? std::string::npos : t2 - t1 - 1);
    if (key.empty() || key.size() > key_width || t2 == std::string::npos)
        return r;
    size_t at = t2 + 1;
    // strchr also finds the terminating NUL of its set, so without the test of text[at] a NUL byte
    // would pass as a blank.
    while (at < text.size() && text[at] && strchr(" \t\n\v\f\r", text[at]))
        at++;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        negative = text[at++] == '-';
    long long value = 0;
    size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; at++, digits++) {
        // Growth stops above 10000000000, so a long run of digits can't overflow: fourteen nines
        // stop at 99999999999, still too large for an int. The remaining digits are only skipped.
        if (value <= 10000000000LL)
            value = value * 10 + (text[at] - '0');
    }
    if (negative)
        value = -value;
    // Checked after the sign is applied, so -2147483648 fits while 2147483648 does not.
    if (digits == 0 || value < -2147483648LL || value > 2147483647LL)
        return r;
    r.whole = true;
    r.key = key;
    r.id = (int)value;
    return r;
}

int report_result(const std::vector<Report> &reports, bool test, const RequestText &says)
{
    FUZZ_CHECK(reports.size() == 1);
    const Report &rep = reports[0];
    FUZZ_CHECK(rep.test == (test ? "1" : "0"));
    FUZZ_CHECK(rep.key == percent_encoded(says.key));
    FUZZ_CHECK(rep.extra == percent_encoded(says.extra_read));
    FUZZ_CHECK(rep.result.size() == 1);
    return rep.result[0] - '0';
}

} // namespace fuzz

extern "C" char *__wrap_https_post(const char *url)
{
    FUZZ_CHECK(url);
    fuzz::posted.push_back(url);
    const char *answer = strncmp(url, fuzz::kFormHandler, strlen(fuzz::kFormHandler)) == 0
                             ? fuzz::report_answer
                             : fuzz::gateway_answer;
    // The caller gets its own heap copy, so cutting or freeing it leaves the shared answer intact;
    // strdup must not be given null.
    return answer ? strdup(answer) : nullptr;
}
