/*
 * Describes the columns of the "client" table and opens it through table_open, which returns the
 * one shared record or null.
 */
#include "usermgr.h"

#include "table_def.h"

namespace
{

constexpr db_col_t kClientCols[] = {
    {USERMGR_COL_MAC, "MAC", DB_COL_STR, 1, 18},
    {USERMGR_COL_IP, "IP", DB_COL_STR, 0, 16},
    {USERMGR_COL_HOSTNAME, "hostname", DB_COL_STR, 0, 64},
    {USERMGR_COL_REMARK, "remark", DB_COL_STR, 0, 64},
    {USERMGR_COL_BLACK, "black", DB_COL_INT, 0, 0},
    {USERMGR_COL_CONN_TYPE, "conn type", DB_COL_INT, 0, 0},
    {USERMGR_COL_ONLINE, "online", DB_COL_INT, 0, 0},
    {USERMGR_COL_DOWN_LMT, "down", DB_COL_INT, 0, 0},
    {USERMGR_COL_UP_LMT, "up", DB_COL_INT, 0, 0},
    {USERMGR_COL_DOWN_BYTES, "down bytes", DB_COL_INT, 0, 0},
    {USERMGR_COL_ON_TIME, "on-time", DB_COL_INT, 0, 0},
    {USERMGR_COL_OFF_TIME, "offline time", DB_COL_STR, 0, 32},
    {USERMGR_COL_NODE, "node", DB_COL_STR, 0, 50},
    {USERMGR_COL_SSID, "ssid", DB_COL_STR, 0, 64},
};
// Stops the build when an enumerator is added without its row or two rows are swapped; cells are
// read by these numbers.
TABLE_COLS_CHECK(kClientCols, USERMGR_COL_NUM);

db_table_t g_client_tb;

} // namespace

db_table_t *get_usermgr_table(void)
{
    // Host name and remark are indexed because host-name white list entries are matched against
    // both columns by value.
    return table_open(&g_client_tb, "client", "client", kClientCols, USERMGR_COL_NUM,
                      {USERMGR_COL_HOSTNAME, USERMGR_COL_REMARK});
}
