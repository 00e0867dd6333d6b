/* Declarations shared by the parts of admitd: the tables' global handles,
 * the login results and the PPPoE-server switch. */
#ifndef ADMITD_ADMITD_H
#define ADMITD_ADMITD_H

#include "db.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Logging module of the auth manager core, SMS and e-mail. */
#define ADMITD_LOG "admitd"

/* Set once during start-up, before the bus loop runs. */
extern db_table_t *g_acct_tb;      /* auth-account */
extern db_table_t *g_online_tb;    /* auth-online */
extern db_table_t *g_white_tb;     /* auth-white */
extern db_table_t *g_smsuser_tb;   /* auth-smsuser */
extern db_table_t *g_emailuser_tb; /* auth-email */

/* Result of a login, sent to the web server's form handler. */
typedef enum {
    AUTH_RES_OK = 0,
    AUTH_RES_TIEOUT = 1,
    AUTH_RES_INTERNEL = 2,
    AUTH_RES_PWD_ERR = 3,
    AUTH_RES_EXPIRED = 4,
    AUTH_RES_REACH_OL_LIMIT = 5,
    AUTH_RES_ONLINE = 6,
    AUTH_RES_VERIFY_CODE_ERR = 7,
    AUTH_RES_NUM = 8,
} auth_res_type_t;

/* Nonzero when the router's PPPoE server is on ("pppoeserver.info" starts
 * with '1'). */
int pppoes_is_enabled(void);

/* Start-up of the daemon: core dumps, signals, HTTP client, tables, white
 * lists, online reset, account cache, portal service. Nonzero on success. */
int initialize(void);

/* The 60-second maintenance tick (bus thread). */
void timer_handler(void *arg);

/* The first-start defaults: the default login page and, when
 * "portal.auth.init" is set, the default policy. */
void init_portal_board(void);
void init_portal_auth(void);

#ifdef __cplusplus
}
#endif

#endif
