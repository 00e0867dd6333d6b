/*
 * Defines the column layout of "auth-white" and opens that table on request, with a lookup index
 * on the type column; every caller shares the one static record.
 */
#include "white.h"

#include "table_def.h"

namespace
{

constexpr db_col_t kWhiteCols[] = {
    {AUTH_WHITE_COL_ENABLED, "enabled", DB_COL_INT, 0, 0},
    {AUTH_WHITE_COL_TYPE, "type", DB_COL_INT, 0, 0},
    {AUTH_WHITE_COL_ADDR, "address", DB_COL_STR, 0, 64},
    {AUTH_WHITE_COL_REMARK, "remark", DB_COL_STR, 0, 100},
};
TABLE_COLS_CHECK(kWhiteCols, AUTH_WHITE_COL_NUM);

db_table_t g_white_record;

} // namespace

db_table_t *get_auth_white_table(void)
{
    return table_open(&g_white_record, "default", "auth-white", kWhiteCols, AUTH_WHITE_COL_NUM,
                      {AUTH_WHITE_COL_TYPE});
}
