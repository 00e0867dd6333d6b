/*
 * Turns the text or bytes of a bus message into a fixed-size struct, an int or a list of ids,
 * keeping no state between calls. The struct readers zero their output first, so a field the scan
 * does not reach is an empty string. Rates go through payload_int, which is stricter than sscanf
 * about spaces, signs and range.
 */
#include "payload.h"

#include "sys.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int payload_user_online(const char *text, user_online_msg_t *msg)
{
    memset(msg, 0, sizeof(*msg));
    // A "~" must follow each of the first three fields at once, so a 16-character type stops the
    // scan with a count of 1. An empty field stops it too. An overlong MAC, being last, is cut and
    // still counts 4.
    int n = sscanf(text ? text : "", "%15[^~]~%32[^~]~%15[^~]~%17[^~]", msg->type, msg->username,
                   msg->ip, msg->mac);
    str_to_upper(msg->mac);
    return n;
}

int payload_user_offline(const char *text, user_offline_msg_t *msg)
{
    memset(msg, 0, sizeof(*msg));
    int n = sscanf(text ? text : "", "%15[^~]~%31[^~]~%17[^~]~%15[^~]", msg->type, msg->username,
                   msg->mac, msg->ip);
    return n;
}

int payload_int(const char *text, size_t n, int *value)
{
    if (!text)
        return 0;
    size_t i = 0;
    bool negative = n > 0 && text[0] == '-';
    if (negative)
        i++;
    // Refuses an empty range and a lone "-", where i and n are both 1.
    if (i == n)
        return 0;
    /* INT_MIN's magnitude is one more than INT_MAX's */
    long long limit = negative ? -(long long)INT_MIN : INT_MAX;
    long long v = 0;
    for (; i < n; i++) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        v = v * 10 + (text[i] - '0');
        // Tested after each digit, so v cannot overflow: "2147483648" is refused, "-2147483648"
        // passes.
        if (v > limit)
            return 0;
    }
    *value = (int)(negative ? -v : v);
    return 1;
}

int payload_speed(const char *text, speed_msg_t *msg)
{
    memset(msg, 0, sizeof(*msg));
    const char *up = text ? strchr(text, '~') : nullptr;
    const char *down = up ? strchr(up + 1, '~') : nullptr;
    // At most 17 bytes may be copied, so that the zeroed last byte ends the string.
    if (!down || up == text || (size_t)(up - text) >= sizeof(msg->mac))
        return 0;
    if (!payload_int(up + 1, (size_t)(down - up - 1), &msg->up) ||
        !payload_int(down + 1, strlen(down + 1), &msg->down)) {
        // The first rate may be stored already, as with "M~5~x".
        msg->up = msg->down = 0;
        return 0;
    }
    memcpy(msg->mac, text, (size_t)(up - text));
    str_to_upper(msg->mac);
    return 1;
}

int payload_speed_all(const char *text, int *up, int *down)
{
    *up = *down = 0;
    // Split at the first "~": "1~2~3" leaves "2~3" as the second rate, which is refused.
    const char *sep = text ? strchr(text, '~') : nullptr;
    int u, d;
    if (!sep || !payload_int(text, (size_t)(sep - text), &u) ||
        !payload_int(sep + 1, strlen(sep + 1), &d))
        return 0;
    *up = u;
    *down = d;
    return 1;
}

int payload_userip(const char *text, userip_msg_t *msg)
{
    memset(msg, 0, sizeof(*msg));
    if (!text || sscanf(text, "%17[^~]~%15[^\r\n]", msg->mac, msg->ip) != 2)
        return 0;
    str_to_upper(msg->mac);
    return 1;
}

int payload_hostname(const char *text, hostname_msg_t *msg)
{
    memset(msg, 0, sizeof(*msg));
    // The count is not needed, since name stays empty unless the scan reaches it.
    if (text)
        sscanf(text, "%17[^~]~%63[^\r\n]", msg->mac, msg->name);
    return msg->name[0] != '\0';
}

int payload_acct_id(const void *data, unsigned int len, int *id)
{
    if (!data || len < sizeof(int))
        return 0;
    memcpy(id, data, sizeof(int));
    return 1;
}

std::vector<int> payload_acct_ids(const char *text)
{
    std::vector<int> ids;
    for (const char *p = text ? text : "";;) {
        const char *next = strchr(p, '~');
        size_t n = next ? (size_t)(next - p) : strlen(p);
        /* decimal digits only, 1 to INT_MAX: signs, spaces, junk or a number
         * out of range would otherwise land on 0, the "user id" of every
         * guest without an account, or on some other account's id */
        long long id = n ? 0 : -1;
        // A -1 ends the loop: "12~x~7" gives 12, 0, 7.
        for (size_t i = 0; i < n && id >= 0; i++) {
            if (p[i] < '0' || p[i] > '9')
                id = -1;
            else if ((id = id * 10 + (p[i] - '0')) > INT_MAX)
                id = -1;
        }
        ids.push_back(id > 0 ? (int)id : 0);
        if (!next)
            break;
        p = next + 1;
    }
    return ids;
}
