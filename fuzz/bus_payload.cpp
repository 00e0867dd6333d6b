// Fuzz target "bus_payload": the readers of the core's bus payloads
// (prod/admitd/payload.h) and of the login record (parse_auth_info).
//
// Fixture: a scratch root with three portal policies (ids 1 to 3), which
// parse_auth_info looks up. Input: byte 0 picks the reader, the rest is the
// payload, delivered as the bus does (one NUL after the bytes).
//
// Checks: what a reader accepts is what the text says, field by field (each
// field holds the text between its separators, within its width, MACs upper
// case where the handler wants them so, a login's MAC a valid address and its
// policy one that exists); what it refuses leaves nothing half-read that the
// handler would use.
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "auth.h"
#include "db.h"
#include "fuzz_check.h"
#include "fuzz_root.h"
#include "payload.h"
#include "portal_auth.h"
#include "sys.h"

namespace
{

const int kPolicyHours[] = {2, 0, 24}; /* policies 1, 2, 3 */

void setup()
{
    fuzz::scratch_root("fuzz-bus");
    db_table_t *tb = get_portal_auth_table();
    FUZZ_CHECK(tb);
    for (int hours : kPolicyHours) {
        db_val_t v[PORTAL_COL_NUM];
        memset(v, 0, sizeof(v));
        v[PORTAL_COL_NAME].s = (char *)"policy";
        v[PORTAL_COL_AUTH_TYPE].i = WEB_AUTH_TYPE_PASSWORD;
        v[PORTAL_COL_EXPIRE_TIME].i = hours;
        FUZZ_CHECK(tb->add(tb, v));
    }
}

/* A field read with "%N[^stop]": 1 to max characters, none of stop. */
bool field_ok(const char *f, size_t max, const char *stop)
{
    size_t n = strlen(f);
    return n >= 1 && n <= max && strpbrk(f, stop) == nullptr;
}

bool no_lower(const char *s)
{
    for (; *s; s++)
        if (*s >= 'a' && *s <= 'z')
            return false;
    return true;
}

/* The text starts with the fields joined by "~" (MACs compared without case). */
bool text_starts(const char *text, const std::vector<std::string> &fields, int mac_at = -1)
{
    size_t at = 0, len = strlen(text);
    for (size_t i = 0; i < fields.size(); i++) {
        const std::string &f = fields[i];
        if (len - at < f.size())
            return false;
        bool same = (int)i == mac_at ? strncasecmp(text + at, f.data(), f.size()) == 0
                                     : strncmp(text + at, f.data(), f.size()) == 0;
        if (!same)
            return false;
        at += f.size();
        if (i + 1 < fields.size()) {
            if (text[at] != '~')
                return false;
            at++;
        }
    }
    return true;
}

bool empty(const char *s)
{
    return s[0] == '\0';
}

void check_auth(const char *text)
{
    auth_info_t info;
    memset(&info, 0x5a, sizeof(info));
    int ok = parse_auth_info(text, &info);
    FUZZ_CHECK(ok == 0 || ok == 1);
    FUZZ_CHECK(info.acct == nullptr);
    if (!ok)
        return;
    FUZZ_CHECK(field_ok(info.type, 14, "~"));
    FUZZ_CHECK(field_ok(info.username, 32, "~") && field_ok(info.password, 32, "~"));
    FUZZ_CHECK(field_ok(info.mac_str, 17, "~") && field_ok(info.ip_str, 15, "~"));
    FUZZ_CHECK(field_ok(info.extra_info, 99, "~"));
    FUZZ_CHECK(text_starts(
        text,
        {info.type, info.username, info.password, info.mac_str, info.ip_str, info.extra_info, ""},
        3));
    unsigned char mac[6];
    FUZZ_CHECK(mac_str_to_bin(info.mac_str, mac) && memcmp(mac, info.mac_bin, 6) == 0);
    FUZZ_CHECK(no_lower(info.mac_str));
    FUZZ_CHECK(info.ip_bin == (int)ntohl(inet_addr(info.ip_str)));
    FUZZ_CHECK(info.auth_id >= 1 && info.auth_id <= 3);
    FUZZ_CHECK(info.expire_time == kPolicyHours[info.auth_id - 1] * 3600);
}

void check_online(const char *text)
{
    user_online_msg_t m;
    int n = payload_user_online(text, &m);
    FUZZ_CHECK(n >= -1 && n <= 4);
    FUZZ_CHECK(no_lower(m.mac));
    if (n != 4)
        return;
    FUZZ_CHECK(field_ok(m.type, 15, "~") && field_ok(m.username, 32, "~"));
    FUZZ_CHECK(field_ok(m.ip, 15, "~") && field_ok(m.mac, 17, "~"));
    FUZZ_CHECK(text_starts(text, {m.type, m.username, m.ip, m.mac}, 3));
}

void check_offline(const char *text)
{
    user_offline_msg_t m;
    int n = payload_user_offline(text, &m);
    FUZZ_CHECK(n >= -1 && n <= 4);
    if (n != 4)
        return;
    FUZZ_CHECK(field_ok(m.type, 15, "~") && field_ok(m.username, 31, "~"));
    FUZZ_CHECK(field_ok(m.mac, 17, "~") && field_ok(m.ip, 15, "~"));
    FUZZ_CHECK(text_starts(text, {m.type, m.username, m.mac, m.ip}));
}

void check_speed(const char *text)
{
    speed_msg_t m;
    if (!payload_speed(text, &m))
        return;
    FUZZ_CHECK(field_ok(m.mac, 17, "~") && no_lower(m.mac));
    FUZZ_CHECK(text_starts(text, {m.mac, ""}, 0));
}

void check_speed_all(const char *text)
{
    int up = 1, down = 1;
    if (!payload_speed_all(text, &up, &down))
        FUZZ_CHECK(up == 0 || down == 0);
}

void check_userip(const char *text)
{
    userip_msg_t m;
    if (!payload_userip(text, &m)) {
        FUZZ_CHECK(empty(m.mac) || empty(m.ip));
        return;
    }
    FUZZ_CHECK(field_ok(m.mac, 17, "~") && no_lower(m.mac) && field_ok(m.ip, 15, "\r\n"));
    FUZZ_CHECK(text_starts(text, {m.mac, m.ip}, 0));
}

void check_hostname(const char *text)
{
    hostname_msg_t m;
    int ok = payload_hostname(text, &m);
    FUZZ_CHECK(ok == !empty(m.name));
    if (ok) {
        FUZZ_CHECK(field_ok(m.mac, 17, "~") && field_ok(m.name, 63, "\r\n"));
        FUZZ_CHECK(text_starts(text, {m.mac, m.name}));
    }
}

void check_acct_id(const uint8_t *bytes, size_t n)
{
    int id = 0x5a5a5a5a;
    int ok = payload_acct_id(bytes, (unsigned int)n, &id);
    FUZZ_CHECK(ok == (n >= sizeof(int)));
    if (ok)
        FUZZ_CHECK(memcmp(&id, bytes, sizeof(int)) == 0);
    else
        FUZZ_CHECK(id == 0x5a5a5a5a);
}

/* The digits of a piece as a decimal number reads them: after blanks and one
 * sign. */
std::string leading_number(const char *piece)
{
    while (*piece == ' ' || (*piece >= '\t' && *piece <= '\r'))
        piece++;
    std::string out;
    if (*piece == '-' || *piece == '+')
        out += *piece++;
    while (*piece >= '0' && *piece <= '9')
        out += *piece++;
    return out;
}

void check_acct_ids(const char *text)
{
    std::vector<int> ids = payload_acct_ids(text);
    std::vector<const char *> pieces = {text};
    for (const char *p = strchr(text, '~'); p; p = strchr(p + 1, '~'))
        pieces.push_back(p + 1);
    FUZZ_CHECK(ids.size() == pieces.size());
    for (size_t i = 0; i < ids.size(); i++) {
        FUZZ_CHECK(ids[i] >= 0);
        if (ids[i] == 0)
            continue;
        /* a nonzero id is the whole piece, digits alone, never some other
         * account's id */
        const char *end = strchr(pieces[i], '~');
        std::string piece(pieces[i], end ? (size_t)(end - pieces[i]) : strlen(pieces[i]));
        FUZZ_CHECK(!piece.empty() && leading_number(piece.c_str()) == piece);
        while (piece.size() > 1 && piece[0] == '0')
            piece.erase(0, 1);
        FUZZ_CHECK(piece == std::to_string(ids[i]));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    /* the payload as a handler receives it: its bytes, then one NUL */
    std::vector<uint8_t> payload(data + 1, data + size);
    payload.push_back(0);
    const char *text = (const char *)payload.data();
    switch (data[0] % 9) {
    case 0:
        check_auth(text);
        break;
    case 1:
        check_online(text);
        break;
    case 2:
        check_offline(text);
        break;
    case 3:
        check_speed(text);
        break;
    case 4:
        check_speed_all(text);
        break;
    case 5:
        check_userip(text);
        break;
    case 6:
        check_hostname(text);
        break;
    case 7:
        check_acct_id(payload.data(), size - 1);
        break;
    default:
        check_acct_ids(text);
        break;
    }
    return 0;
}
