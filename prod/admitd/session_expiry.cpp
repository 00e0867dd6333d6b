#include "session_expiry.h"

#include "admitd.h"
#include "events.h"
#include "kick.h"
#include "online.h"
#include "portal_auth.h"
#include "prod_common_debug.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <unordered_map>

long long session_seconds_left(const char *start, int hours)
{
    if (!start)
        return -1;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    if (sscanf(start, "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec) != 6)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1; /* the start time is local time, as the clock had it then */
    time_t since = mktime(&tm);
    if (since == (time_t)-1)
        return -1;
    long long left = (long long)since + 3600LL * hours - (long long)time(nullptr);
    return left > 0 ? left : 0;
}

void kick_expired_sessions(void)
{
    db_table_t *policies = get_portal_auth_table();
    if (!policies)
        return;
    db_result_t users;
    db_result_init(&users);
    if (!g_online_tb->all(g_online_tb, &users)) {
        if (db_last_error())
            PROD_DBG_ERR(ADMITD_LOG, "Cannot read the online users: sessions whose time is up "
                                     "wait for the next maintenance run.");
        users.free(&users);
        return;
    }
    EventReason why(EVENT_REASON_EXPIRED, "maintenance");
    /* each policy read once a run; 0 hours: no end */
    std::unordered_map<int, int> hours;
    int removed = 0;
    struct list_head *pos;
    list_for_each(pos, &users.rows)
    {
        const db_row_t *user = list_entry(pos, db_row_t, link);
        const db_val_t *v = user->values;
        if (v[AUTH_OL_COL_TYPE].s && strcasecmp(v[AUTH_OL_COL_TYPE].s, "PPPoE") == 0)
            continue;
        int id = v[AUTH_OL_COL_WEB_AUTH_ID].i;
        auto it = hours.find(id);
        if (it == hours.end()) {
            db_row_t *policy = id > 0 ? policies->get(policies, id) : nullptr;
            /* a policy that cannot be read, or is gone (its sweep is the
             * portal's), ends nobody's time here */
            int h = policy ? policy->values[PORTAL_COL_EXPIRE_TIME].i : 0;
            free(policy);
            it = hours.emplace(id, h).first;
        }
        if (it->second <= 0 || session_seconds_left(v[AUTH_OL_COL_START_TIME].s, it->second) != 0)
            continue;
        kick_online_user(user);
        removed++;
    }
    users.free(&users);
    if (removed)
        sync_online_table();
}
