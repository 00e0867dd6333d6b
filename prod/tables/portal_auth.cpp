/*
 * Opens the three portal tables of "default" and answers questions about the portal's state,
 * pictures and login page. Each getter hands its own static record to table_open and returns that
 * record or null. portal_is_enable builds on the policy getter, but counts policies only while
 * "portal.auth.init" reads as zero. The picture and page helpers use no table.
 */
#include "portal_auth.h"

#include "bounded_str.h"
#include "cfm.h"
#include "prod_common_debug.h"
#include "sys.h"
#include "table_def.h"

namespace
{

// The texts are the column names as the store knows them, "expeire-time" and "sms-porvider"
// included; a changed spelling here would name a different column.
constexpr db_col_t kPortalCols[] = {
    {PORTAL_COL_NAME, "name", DB_COL_STR, 0, 256},
    {PORTAL_COL_AUTH_TYPE, "portal-type", DB_COL_INT, 0, 0},
    {PORTAL_COL_PAGE_NAME, "page-name", DB_COL_STR, 0, 256},
    {PORTAL_COL_EXPIRE_TIME, "expeire-time", DB_COL_INT, 0, 0},
    {PORTAL_COL_SMS_PROVIDER, "sms-porvider", DB_COL_INT, 0, 0},
    {PORTAL_COL_SMS_NAME, "sms-name", DB_COL_STR, 0, 256},
    {PORTAL_COL_SMS_PWD, "sms-pwd", DB_COL_STR, 0, 256},
    {PORTAL_COL_SMS_KEY, "sms-key", DB_COL_STR, 0, 256},
    {PORTAL_COL_SMS_SECERCT, "sms-sercet", DB_COL_STR, 0, 256},
    {PORTAL_COL_SMS_CODE_TYPE, "sms-code", DB_COL_STR, 0, 256},
    {PORTAL_COL_SMS_URL, "sms-url", DB_COL_STR, 0, 256},
    {PORTAL_COL_SMS_CONTENT, "sms-content", DB_COL_STR, 0, 256},
    {PORTAL_COL_SMS_FAIL_CODE, "sms-fail-code", DB_COL_STR, 0, 256},
    {PORTAL_COL_EMAIL_MAX_USER, "email-max-user", DB_COL_INT, 0, 0},
    {PORTAL_COL_EMAIL_ACCOUNT, "email-account", DB_COL_STR, 0, 256},
    {PORTAL_COL_EMAIL_PWD, "email-pwd", DB_COL_STR, 0, 256},
    {PORTAL_COL_EMAIL_SERVER, "email-server", DB_COL_STR, 0, 256},
    {PORTAL_COL_EMAIL_SSL, "email-ssl", DB_COL_INT, 0, 0},
    {PORTAL_COL_EMAIL_PORT, "email-port", DB_COL_INT, 0, 0},
    {PORTAL_COL_EMAIL_CONTENT, "email-content", DB_COL_STR, 0, 256},
};
TABLE_COLS_CHECK(kPortalCols, PORTAL_COL_NUM);

constexpr db_col_t kPortalInfCols[] = {
    {PORTAL_INF_COL_INF, "interface", DB_COL_STR, 0, 256},
    {PORTAL_INF_COL_WIRELESS, "wireless", DB_COL_INT, 0, 0},
    {PORTAL_INF_COL_AUTHID, "authid", DB_COL_INT, 0, 0},
};
TABLE_COLS_CHECK(kPortalInfCols, PORTAL_INF_COL_NUM);

constexpr db_col_t kPortalBoardCols[] = {
    {PORTAL_COL_BORD_NAME, "name", DB_COL_STR, 1, 256},
    {PORTAL_COL_AUTH_TITLE, "title", DB_COL_STR, 0, 256},
    {PORTAL_COL_PIC_LINK1, "pic-link1", DB_COL_STR, 0, 257},
    {PORTAL_COL_PIC_LINK2, "pic-link2", DB_COL_STR, 0, 257},
    {PORTAL_COL_PIC_LINK3, "pic-link3", DB_COL_STR, 0, 257},
    {PORTAL_COL_REDIRECT_TYPE, "redirect-type", DB_COL_INT, 0, 0},
    {PORTAL_COL_REDIRECT_URL, "redirect-url", DB_COL_STR, 0, 257},
    {PORTAL_COL_BOARD_CONTENT, "content", DB_COL_STR, 0, 257},
};
TABLE_COLS_CHECK(kPortalBoardCols, PORTAL_BOARD_COL_NUM);

db_table_t g_portal_auth_tb;
db_table_t g_portal_inf_tb;
db_table_t g_portal_board_tb;

} // namespace

db_table_t *get_portal_auth_table(void)
{
    return table_open(&g_portal_auth_tb, "default", "portal-auth", kPortalCols, PORTAL_COL_NUM, {});
}

db_table_t *get_portal_interface_table(void)
{
    // Both sides of a binding are indexed, so it can be looked up by interface name or by the
    // policy's auth id.
    return table_open(&g_portal_inf_tb, "default", "portal-interface", kPortalInfCols,
                      PORTAL_INF_COL_NUM, {PORTAL_INF_COL_INF, PORTAL_INF_COL_AUTHID});
}

db_table_t *get_portal_board_table(void)
{
    return table_open(&g_portal_board_tb, "default", "portal-board", kPortalBoardCols,
                      PORTAL_BOARD_COL_NUM, {});
}

int portal_is_enable(void)
{
    db_table_t *tb = get_portal_auth_table();
    if (!tb)
        return 0;
    // Once this setting is nonzero, "portal.en" alone decides and stored policies no longer count.
    if (prod_cfm_get_int_val("portal.auth.init"))
        return prod_cfm_get_int_val("portal.en");
    // Only a count above zero settles the answer here; an empty table and a failed count both fall
    // through, and db_last_error tells them apart.
    if (tb->count(tb) > 0)
        return 1;
    /* policies that cannot be counted are no proof that none exist: a portal
     * switched off on that would let every guest through */
    if (db_last_error()) {
        PROD_DBG_ERR("portal", "Cannot count the portal policies: the portal stays on.");
        return 1;
    }
    return 0;
}

int pic_is_exit(int type, int id, int num)
{
    char dir[200];
    root_path(dir, sizeof(dir), "/cfg/webpush");
    char path[256];
    // Type 1 with id 3 gives "webAuthLogo3.jpg" and ignores num; any other type with id 3 and num
    // 2 gives "webAuthPic32.jpg".
    int cut = type == 1 ? str_fmt(path, sizeof(path), "%s/webAuthLogo%d.jpg", dir, id)
                        : str_fmt(path, sizeof(path), "%s/webAuthPic%d%d.jpg", dir, id, num);
    // A path that was cut could name some other file, so the picture is reported as absent without
    // a look at the disk.
    if (cut != 0)
        return 0;
    return file_check_exist_or_not(path);
}

const char *get_portal_rd_url(int auth_type)
{
    // The range test relies on the four known types being consecutive, 1 to 4, which leaves 0 and
    // 5 outside. A type added after WEB_AUTH_TYPE_EMAIL gets the empty text until the upper bound
    // is moved.
    if (auth_type >= WEB_AUTH_TYPE_PASSWORD && auth_type <= WEB_AUTH_TYPE_EMAIL)
        return "authManage/webpage_showpic.html";
    return "";
}
