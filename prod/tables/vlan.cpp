/*
 * Lays out the columns of the vlan table and hands callers one shared handle to it, opened through
 * table_open.
 */
#include "vlan.h"

#include "table_def.h"

namespace
{

// Rows follow the VLAN_COL_ enum, so VLAN_COL_PORTS, 5, is the sixth.
constexpr db_col_t kVlanCols[] = {
    {VLAN_COL_VID, "vid", DB_COL_INT, 1, 0},
    {VLAN_COL_NAME, "name", DB_COL_STR, 0, 100},
    {VLAN_COL_IP, "ip", DB_COL_STR, 0, 16},
    {VLAN_COL_MASK, "mask", DB_COL_STR, 0, 16},
    {VLAN_COL_WIRELESSNAMES, "ssid", DB_COL_STR, 0, 500},
    {VLAN_COL_PORTS, "lan_ports", DB_COL_STR, 0, 100},
    {VLAN_COL_REMARK, "remark", DB_COL_STR, 0, 100},
};
TABLE_COLS_CHECK(kVlanCols, VLAN_COL_NUM);

db_table_t g_vlan_tb;

} // namespace

db_table_t *get_vlan_table(void)
{
    return table_open(&g_vlan_tb, "default", "vlan", kVlanCols, VLAN_COL_NUM, {VLAN_COL_NAME});
}

int vlan_vid_to_name(int vid, char *name)
{
    (void)vid;
    (void)name;
    return 0;
}
