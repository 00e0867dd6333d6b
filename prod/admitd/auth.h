/* The login decision: a login record from the web server (through the
 * portal service, with the login type in front) is parsed, checked, and an
 * accepted guest is recorded, admitted and limited; the result goes back to
 * the web server's form handler in every case. Bus thread only. */
#ifndef ADMITD_AUTH_H
#define ADMITD_AUTH_H

#include "db.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One parsed login. */
typedef struct {
    char type[15];
    char username[33];
    char password[33];
    unsigned char mac_bin[6];
    char mac_str[18];
    char ip_str[16];
    int ip_bin;      /* host byte order */
    int expire_time; /* seconds the admission lasts */
    char extra_info[100];
    db_row_t *acct; /* the matching row of the account cache; not owned */
    int auth_id;
} auth_info_t;

/* "auth.request.auth": "type~username~password~MAC~IP~extra~auth id". */
void req_auth(char *type, void *data, unsigned int len);

/* Tells the web server's form handler the result of a login of the client
 * ip: "portal.auth.result" with the data "res~extra~auth id", the extra
 * information percent-encoded. Queued (auth_report.h): it goes after the
 * callbacks queued before it for the same ip. */
void report_auth_result(const char *ip, int res, const char *extra_info, int auth_id);

/* 1 when the text is a complete, valid login (its policy exists, its auth
 * id is digits alone to the end of the text); 0 otherwise, with info filled
 * as far as the reading got. */
int parse_auth_info(const char *string, auth_info_t *info);

/* The account checks of a password login, as an auth_res_type_t. */
int check_acct_pwd(auth_info_t *info);
/* 1 when name and password match an enabled account (info->acct is then
 * set), 0 otherwise. */
int check_password(auth_info_t *info);
int acct_is_enabled(const db_row_t *row);
/* Nonzero when the account's online limit (0: none) is reached, and also
 * when its users cannot be counted (the store failed): no login may pass
 * a limit that nobody could check. */
int acct_reaches_online_limit(const db_row_t *row);
/* The number of online rows with that IP. */
int user_is_online(const char *ip);
/* Writes "br0" (cut to ifname_size - 1 characters). */
void guess_ifname_by_ip(int ip, char *ifname, int ifname_size);

/* What a code check used up, for verify_give_back. */
typedef enum { VERIFY_TAKEN_NONE = 0, VERIFY_TAKEN_SMS, VERIFY_TAKEN_MAIL } verify_taken_kind_t;
typedef struct {
    int kind;        /* verify_taken_kind_t */
    char key[33];    /* SMS: the phone number */
    char code[8];    /* SMS: the code */
    int start_time;  /* SMS: when the code was stored */
    int row_id;      /* e-mail: the code's row */
    int shares;      /* e-mail: its share count before the login */
    int delete_time; /* e-mail: its delete-time before the login */
} verify_taken_t;

/* Verification codes of SMS and e-mail logins (username: phone number or
 * address; password: the code), as an auth_res_type_t: AUTH_RES_OK with
 * the code used up and *taken saying what was taken;
 * AUTH_RES_VERIFY_CODE_ERR for a wrong, expired or missing code (the
 * "auth.code.max_wrong"-th wrong code in a row, default 5, deletes the stored
 * one, with one log line); AUTH_RES_REACH_OL_LIMIT for an e-mail code
 * without shares left; AUTH_RES_INTERNEL when the code cannot be read or
 * used up (nobody may be admitted by it then). *taken is cleared first and
 * stays so unless something was taken. Bus thread only. */
int check_phone_code(auth_info_t *info, verify_taken_t *taken);
int check_mail_code(auth_info_t *info, verify_taken_t *taken);
/* Gives back what a check took, for a login that was not admitted after
 * all; a code stored since is kept. A failure is logged. */
void verify_give_back(const verify_taken_t *taken);

#ifdef __cplusplus
}
#endif

#endif
