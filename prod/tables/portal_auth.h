/* Portal policies ("portal-auth"), their bindings to interfaces
 * ("portal-interface") and their login pages ("portal-board"), all in the
 * kept database "default" and shared with the web interface. A policy's row
 * id is its auth id. */
#ifndef PROD_TABLES_PORTAL_AUTH_H
#define PROD_TABLES_PORTAL_AUTH_H

#include "db.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    WEB_AUTH_TYPE_MIN = 0,
    WEB_AUTH_TYPE_PASSWORD = 1,    /* account and password */
    WEB_AUTH_TYPE_NO_PASSWORD = 2, /* one-key access */
    WEB_AUTH_TYPE_SMS = 3,
    WEB_AUTH_TYPE_EMAIL = 4,
    WEB_AUTH_TYPE_MAX = 5,
} web_auth_type_t;

enum {
    PORTAL_COL_NAME = 0,
    PORTAL_COL_AUTH_TYPE,
    PORTAL_COL_PAGE_NAME,
    PORTAL_COL_EXPIRE_TIME,
    PORTAL_COL_SMS_PROVIDER,
    PORTAL_COL_SMS_NAME,
    PORTAL_COL_SMS_PWD,
    PORTAL_COL_SMS_KEY,
    PORTAL_COL_SMS_SECERCT,
    PORTAL_COL_SMS_CODE_TYPE,
    PORTAL_COL_SMS_URL,
    PORTAL_COL_SMS_CONTENT,
    PORTAL_COL_SMS_FAIL_CODE,
    PORTAL_COL_EMAIL_MAX_USER,
    PORTAL_COL_EMAIL_ACCOUNT,
    PORTAL_COL_EMAIL_PWD,
    PORTAL_COL_EMAIL_SERVER,
    PORTAL_COL_EMAIL_SSL,
    PORTAL_COL_EMAIL_PORT,
    PORTAL_COL_EMAIL_CONTENT,
    PORTAL_COL_NUM
};

enum {
    PORTAL_INF_COL_INF = 0, /* a VLAN name (wired) or an SSID name (wireless) */
    PORTAL_INF_COL_WIRELESS,
    PORTAL_INF_COL_AUTHID,
    PORTAL_INF_COL_NUM
};

enum {
    PORTAL_COL_BORD_NAME = 0,
    PORTAL_COL_AUTH_TITLE,
    PORTAL_COL_PIC_LINK1,
    PORTAL_COL_PIC_LINK2,
    PORTAL_COL_PIC_LINK3,
    PORTAL_COL_REDIRECT_TYPE,
    PORTAL_COL_REDIRECT_URL,
    PORTAL_COL_BOARD_CONTENT,
    PORTAL_BOARD_COL_NUM
};

/* The table records, or null when the store cannot open them. */
db_table_t *get_portal_auth_table(void);
db_table_t *get_portal_interface_table(void);
db_table_t *get_portal_board_table(void);

/* Nonzero when the portal is on: with "portal.auth.init" set, the setting
 * "portal.en"; otherwise whether any portal policy exists, and on when the
 * policies cannot be counted (logged). */
int portal_is_enable(void);

/* Nonzero when the picture exists: the logo of board id (type 1) or picture
 * num of board id (any other type), under /cfg/webpush. */
int pic_is_exit(int type, int id, int num);

/* The login page of a policy type: a constant text, empty for unknown types. */
const char *get_portal_rd_url(int auth_type);

#ifdef __cplusplus
}
#endif

#endif
