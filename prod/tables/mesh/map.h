/* The mesh nodes ("map" in the kept database "mesh"), one row a node, kept
 * by the mesh management and only read here. */
#ifndef PROD_TABLES_MESH_MAP_H
#define PROD_TABLES_MESH_MAP_H

#include "db.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MAP_COL_SN = 0,
    MAP_COL_MAC,
    MAP_COL_IP,
    MAP_COL_STATUS,
    MAP_COL_NAME,
    MAP_COL_REMARK,
    MAP_COL_VER,
    MAP_COL_LED,
    MAP_COL_WIRED_MESH,
    MAP_COL_UPTIME,
    MAP_COL_SSID_ISO,
    MAP_COL_24G_MAC,
    MAP_COL_5G1_MAC,
    MAP_COL_5G2_MAC,
    MAP_COL_24G_MESH_MAC,
    MAP_COL_5G1_MESH_MAC,
    MAP_COL_5G2_MESH_MAC,
    MAP_COL_REMOTE_ADDR,
    MAP_COL_BIND_IP,
    MAP_COL_ENABLED_SSIDS,
    MAP_COL_NUM
};

db_table_t *get_mesh_map_table(void);

#ifdef __cplusplus
}
#endif

#endif
