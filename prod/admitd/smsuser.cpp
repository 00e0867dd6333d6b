#include "smsuser.h"

#include "table_def.h"

namespace {

constexpr db_col_t kSmsUserCols[] = {
    {SMSUSER_COL_PHONE, "phone", DB_COL_STR, 1, 16},
    {SMSUSER_COL_CODE, "code", DB_COL_STR, 0, 4},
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
