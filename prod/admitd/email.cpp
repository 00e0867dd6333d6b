#include "email.h"

#include "table_def.h"

namespace
{

constexpr db_col_t kEmailCols[] = {
    {EMAIL_COL_ACCOUNT, "account", DB_COL_STR, 1, 64},
    /* room for the 6-digit code and its NUL (see the SMS code) */
    {EMAIL_COL_CODE, "code", DB_COL_STR, 0, 7},
    {EMAIL_COL_SHARE_COUNT, "share-count", DB_COL_INT, 0, 0},
    {EMAIL_COL_DELETE_TIME, "delete-time", DB_COL_INT, 0, 0},
};
TABLE_COLS_CHECK(kEmailCols, EMAIL_COL_NUM);

db_table_t g_email_record;

} // namespace

db_table_t *get_email_table(void)
{
    return table_open(&g_email_record, "/var/mem.db", "auth-email", kEmailCols, EMAIL_COL_NUM, {});
}
