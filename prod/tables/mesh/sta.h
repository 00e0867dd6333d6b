/* The mesh's client stations ("mesh-sta" in the file /var/mesh.db), kept by
 * the mesh management and only read here. */
#ifndef PROD_TABLES_MESH_STA_H
#define PROD_TABLES_MESH_STA_H

#include "db.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MESH_STA_COL_MAC = 0,
    MESH_STA_COL_IP,
    MESH_STA_COL_HOSTNAME,
    MESH_STA_COL_MAP,
    MESH_STA_COL_FREQ_BAND,
    MESH_STA_COL_SSID,
    MESH_STA_COL_LAST_UPD,
    MESH_STA_COL_RSSI,
    MESH_STA_COL_IFNAME,
    MESH_STA_COL_NUM
};

db_table_t *get_mesh_sta_table(void);

#ifdef __cplusplus
}
#endif

#endif
