/*
 * Gives the column layout of "map" in the database "mesh" and opens the table through table_open,
 * with one static record shared by its callers.
 */
#include "map.h"

#include "../table_def.h"

namespace
{

// The number, not the text, ties a row to its enumerator: MAP_COL_ENABLED_SSIDS, for one, is
// stored under "map-ssids".
constexpr db_col_t kMapCols[] = {
    {MAP_COL_SN, "sn", DB_COL_STR, 1, 32},
    {MAP_COL_MAC, "mac", DB_COL_STR, 0, 18},
    {MAP_COL_IP, "ip", DB_COL_STR, 0, 16},
    {MAP_COL_STATUS, "status", DB_COL_INT, 0, 0},
    {MAP_COL_NAME, "name", DB_COL_STR, 0, 50},
    {MAP_COL_REMARK, "remark", DB_COL_STR, 0, 50},
    {MAP_COL_VER, "ver", DB_COL_STR, 0, 30},
    {MAP_COL_LED, "led", DB_COL_INT, 0, 0},
    {MAP_COL_WIRED_MESH, "wired mesh", DB_COL_INT, 0, 0},
    {MAP_COL_UPTIME, "uptime", DB_COL_INT, 0, 0},
    {MAP_COL_SSID_ISO, "ssid iso", DB_COL_STR, 0, 512},
    {MAP_COL_24G_MAC, "24G mac", DB_COL_STR, 0, 145},
    {MAP_COL_5G1_MAC, "5G1 mac", DB_COL_STR, 0, 145},
    {MAP_COL_5G2_MAC, "5G2 mac", DB_COL_STR, 0, 145},
    {MAP_COL_24G_MESH_MAC, "24G mesh mac", DB_COL_STR, 0, 18},
    {MAP_COL_5G1_MESH_MAC, "5G1 mesh mac", DB_COL_STR, 0, 18},
    {MAP_COL_5G2_MESH_MAC, "5G2 mesh mac", DB_COL_STR, 0, 18},
    {MAP_COL_REMOTE_ADDR, "remote addr", DB_COL_STR, 0, 64},
    {MAP_COL_BIND_IP, "bind ip", DB_COL_STR, 0, 16},
    {MAP_COL_ENABLED_SSIDS, "map-ssids", DB_COL_STR, 0, 512},
};
// The build fails unless row i carries index i, so MAP_COL_IP, which is 2, must stay the third
// row.
TABLE_COLS_CHECK(kMapCols, MAP_COL_NUM);

db_table_t g_map_tb;

} // namespace

db_table_t *get_mesh_map_table(void)
{
    // The empty list means that no lookup index is requested for this table.
    return table_open(&g_map_tb, "mesh", "map", kMapCols, MAP_COL_NUM, {});
}
