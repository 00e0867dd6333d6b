#include "smsuser.h"

#include "table_def.h"

namespace
{

constexpr db_col_t kSmsUserCols[] = {
    /* "+" and 15 digits, the longest E.164 number, and the NUL: a width of
     * 16 would cut two such numbers to one row */
    {SMSUSER_COL_PHONE, "phone", DB_COL_STR, 1, 17},
    /* room for the 4-digit code and its NUL: a width of 4 would cut every
     * code to 3 digits, and no SMS login could ever match */
    {SMSUSER_COL_CODE, "code", DB_COL_STR, 0, 5},
    {SMSUSER_COL_START_TIME, "start-time", DB_COL_INT, 0, 0},
};
TABLE_COLS_CHECK(kSmsUserCols, SMSUSER_COL_NUM);

db_table_t g_smsuser_record;

} // namespace

db_table_t *get_smsuser_table(void)
{
    return table_open(&g_smsuser_record, "/var/mem.db", "auth-smsuser", kSmsUserCols,
                      SMSUSER_COL_NUM, {});
}
