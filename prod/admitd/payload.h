/* Readers of the core's bus payloads: from the bytes a handler receives to
 * the fields it works with, and nothing else (no table, no bus, no log), so
 * that they can be tested and fuzzed on their own. The login record has its
 * own reader, parse_auth_info (auth.h), because it also looks up the policy.
 *
 * Texts are read as the bus delivers them: a NUL follows the payload's bytes,
 * so a text ends at the first NUL inside the payload or at that one. Every
 * field is cut to its width by the reading pattern, never written past it;
 * fields of a reading that failed hold what the reading got as far as it got
 * (empty when nothing). Safe from any thread. */
#ifndef ADMITD_PAYLOAD_H
#define ADMITD_PAYLOAD_H

#include <stddef.h>

#ifdef __cplusplus
#include <vector>

extern "C" {
#endif

/* "auth.user.online": "type~username~IP~MAC". */
typedef struct {
    char type[16];
    char username[33];
    char ip[16];
    char mac[18]; /* upper case */
} user_online_msg_t;

/* "auth.user.offline": "type~username~MAC~IP" (MAC before IP). */
typedef struct {
    char type[16];
    char username[32];
    char mac[18]; /* as received */
    char ip[16];
} user_offline_msg_t;

/* "auth.update.speed": "MAC~up~down". */
typedef struct {
    char mac[18]; /* upper case */
    int up;
    int down;
} speed_msg_t;

/* "auth.update.ip": "MAC~IP". */
typedef struct {
    char mac[18]; /* upper case */
    char ip[16];
} userip_msg_t;

/* "auth.update.hostname": "MAC~host name". */
typedef struct {
    char mac[18];
    char name[64];
} hostname_msg_t;

/* The count sscanf gives for "%15[^~]~%32[^~]~%15[^~]~%17[^~]": 4 when the
 * report is whole, -1 for an empty text. */
int payload_user_online(const char *text, user_online_msg_t *msg);

/* The count sscanf gives for "%15[^~]~%31[^~]~%17[^~]~%15[^~]": 4 when the
 * report is whole, -1 for an empty text. */
int payload_user_offline(const char *text, user_offline_msg_t *msg);

/* A number read strictly: the n bytes at text are an optional "-" and
 * decimal digits alone, within an int's range. 1 with *value set; 0 (with
 * *value untouched) for anything else: empty, junk before or after the
 * digits, spaces, "+", a number out of range. */
int payload_int(const char *text, size_t n, int *value);

/* 1 when the text is "MAC~up~down" with a MAC field of 1 to 17 bytes and
 * both rates read strictly (payload_int) to the end of the text; 0
 * otherwise. */
int payload_speed(const char *text, speed_msg_t *msg);

/* "auth.update.speed.all": 1 when the text is "up~down" with both rates
 * read strictly (payload_int), 0 otherwise. */
int payload_speed_all(const char *text, int *up, int *down);

/* 1 when "%17[^~]~%15[^\r\n]" reads both fields, 0 otherwise. */
int payload_userip(const char *text, userip_msg_t *msg);

/* Reads "%17[^~]~%63[^\r\n]"; 1 when it yields a host name, 0 otherwise. */
int payload_hostname(const char *text, hostname_msg_t *msg);

/* "auth.update.account", "auth.user.kick.id": the account id, a 4-byte int
 * in host byte order. 1 with *id set when data holds at least 4 bytes; 0
 * (nothing read) for fewer. */
int payload_acct_id(const void *data, unsigned int len, int *id);

#ifdef __cplusplus
}

/* "auth.delete.account": the ids of the "~"-separated pieces, in list order,
 * one for each piece (an empty text is one piece). Only a piece of decimal
 * digits alone whose number is 1 to INT_MAX names an account; any other
 * piece (empty, signs, spaces, junk, out of range) reads as 0, which the
 * handler skips: 0 is the "user id" of every guest without an account. */
std::vector<int> payload_acct_ids(const char *text);
#endif

#endif
