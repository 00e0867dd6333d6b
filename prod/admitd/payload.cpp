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

int payload_speed(const char *text, speed_msg_t *msg)
{
    memset(msg, 0, sizeof(*msg));
    if (!text || sscanf(text, "%17[^~]~%d~%d", msg->mac, &msg->up, &msg->down) != 3)
        return 0;
    str_to_upper(msg->mac);
    return 1;
}

int payload_speed_all(const char *text, int *up, int *down)
{
    *up = *down = 0;
    return text && sscanf(text, "%d~%d", up, down) == 2;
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
        errno = 0;
        long id = strtol(p, nullptr, 10);
        /* atoi's reading, without its undefined result out of range: such
         * a number could otherwise land on some other account's id */
        if (errno == ERANGE || id < INT_MIN || id > INT_MAX)
            id = 0;
        ids.push_back((int)id);
        const char *next = strchr(p, '~');
        if (!next)
            break;
        p = next + 1;
    }
    return ids;
}
