/* The router's VLANs ("vlan" in the kept database "default"), kept by
 * another process and only read here. */
#ifndef PROD_TABLES_VLAN_H
#define PROD_TABLES_VLAN_H

#include "db.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VLAN_COL_VID = 0,
    VLAN_COL_NAME,
    VLAN_COL_IP,
    VLAN_COL_MASK,
    VLAN_COL_WIRELESSNAMES,
    VLAN_COL_PORTS,
    VLAN_COL_REMARK,
    VLAN_COL_NUM
};

db_table_t *get_vlan_table(void);

/* Leaves name as it was and returns 0: no lookup is made. */
int vlan_vid_to_name(int vid, char *name);

#ifdef __cplusplus
}
#endif

#endif
