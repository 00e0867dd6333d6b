/*
 * Describes the "mesh-sta" columns and opens the table by a file path rather than a database name,
 * through one static record shared by its callers.
 */
#include "sta.h"

#include "../table_def.h"

namespace
{

constexpr db_col_t kStaCols[] = {
    {MESH_STA_COL_MAC, "mac", DB_COL_STR, 1, 18},
    {MESH_STA_COL_IP, "ip", DB_COL_STR, 0, 16},
    {MESH_STA_COL_HOSTNAME, "hostname", DB_COL_STR, 0, 64},
    {MESH_STA_COL_MAP, "map", DB_COL_STR, 0, 32},
    {MESH_STA_COL_FREQ_BAND, "freq band", DB_COL_INT, 0, 0},
    {MESH_STA_COL_SSID, "ssid", DB_COL_STR, 0, 33},
    {MESH_STA_COL_LAST_UPD, "last update", DB_COL_INT, 0, 0},
    {MESH_STA_COL_RSSI, "rssi", DB_COL_STR, 0, 8},
    {MESH_STA_COL_IFNAME, "ifname", DB_COL_STR, 0, 8},
};
TABLE_COLS_CHECK(kStaCols, MESH_STA_COL_NUM);

db_table_t g_sta_tb;

} // namespace

db_table_t *get_mesh_sta_table(void)
{
    // The IP column gets a lookup index, requested once per process after the first successful
    // open.
    return table_open(&g_sta_tb, "/var/mesh.db", "mesh-sta", kStaCols, MESH_STA_COL_NUM,
                      {MESH_STA_COL_IP});
}
