/* The router's known client devices ("client" in the kept database
 * "client"), kept by another process; only MAC, hostname and remark are
 * read here. */
#ifndef PROD_NETCTRL_USERMGR_H
#define PROD_NETCTRL_USERMGR_H

#include "db.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    USERMGR_COL_MAC = 0,
    USERMGR_COL_IP,
    USERMGR_COL_HOSTNAME,
    USERMGR_COL_REMARK,
    USERMGR_COL_BLACK,
    USERMGR_COL_CONN_TYPE,
    USERMGR_COL_ONLINE,
    USERMGR_COL_DOWN_LMT,
    USERMGR_COL_UP_LMT,
    USERMGR_COL_DOWN_BYTES,
    USERMGR_COL_ON_TIME,
    USERMGR_COL_OFF_TIME,
    USERMGR_COL_NODE,
    USERMGR_COL_SSID,
    USERMGR_COL_NUM
};

db_table_t *get_usermgr_table(void);

#ifdef __cplusplus
}
#endif

#endif
