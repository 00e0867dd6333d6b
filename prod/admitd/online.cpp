#include "online.h"

#include "bounded_str.h"
#include "ravmsg.h"
#include "table_def.h"

#include <string.h>

namespace
{

constexpr db_col_t kOnlineCols[] = {
    {AUTH_OL_COL_TYPE, "type", DB_COL_STR, 0, 15},
    {AUTH_OL_COL_USER_ID, "user id", DB_COL_INT, 0, 0},
    {AUTH_OL_COL_USERNAME, "username", DB_COL_STR, 0, 32},
    {AUTH_OL_COL_MAC, "mac", DB_COL_STR, 0, 18},
    {AUTH_OL_COL_IP, "ip", DB_COL_STR, 1, 16},
    {AUTH_OL_COL_INTF, "interface", DB_COL_STR, 0, 15},
    {AUTH_OL_COL_START_TIME, "start time", DB_COL_STR, 0, 20},
    {AUTH_OL_COL_LAST_CHECK, "last check", DB_COL_INT, 0, 0},
    {AUTH_OL_COL_PPP_NOTIFY, "ppp notify", DB_COL_INT, 0, 0},
    {AUTH_OL_COL_WEB_AUTH_ID, "web_auth_id", DB_COL_INT, 0, 0},
    {AUTH_OL_COL_END_TIME, "end time", DB_COL_BIGINT, 0, 0},
};
TABLE_COLS_CHECK(kOnlineCols, OL_COL_NUM);

db_table_t g_online_record;

} // namespace

/* Indexes on the columns that logins and account changes look users up by
 * (the ip is unique, so indexed already); every index is one more page
 * written by each login. The admin kicks by type or interface read the
 * table through. */
db_table_t *get_auth_ol_table(void)
{
    return table_open(&g_online_record, "/var/mem.db", "auth-online", kOnlineCols, OL_COL_NUM,
                      {AUTH_OL_COL_USER_ID, AUTH_OL_COL_USERNAME, AUTH_OL_COL_MAC});
}

namespace
{

void announce_online_table(const char *topic)
{
    char msg[1024];
    memset(msg, 0, sizeof(msg));
    str_fmt(msg, sizeof(msg), "%s~%s", "/var/mem.db", "auth-online");
    ravmsg_publish(topic, msg, (unsigned int)strlen(msg) + 1);
}

} // namespace

/* The other nodes re-apply the table once the copy is in: the copy's
 * receiving end asks its own admitd with "auth.update.online.users" after it
 * committed the rows. Relaying that topic from here would let it overtake
 * the copy (docs/mesh.md). */
void sync_online_table(void)
{
    announce_online_table("mesh.sync.table");
}

void sync_online_rejoin(void)
{
    announce_online_table("mesh.sync.rejoin");
}
