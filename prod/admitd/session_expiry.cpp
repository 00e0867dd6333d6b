#include "session_expiry.h"

#include "admitd.h"
#include "events.h"
#include "kick.h"
#include "online.h"
#include "online_user.h"
#include "prod_common_debug.h"

#include <string.h>
#include <strings.h>
#include <time.h>

void kick_expired_sessions(void)
{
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
    online_admit_begin(); // the policies' hours as they are now
    long long now = (long long)time(nullptr);
    int removed = 0;
    struct list_head *pos;
    list_for_each(pos, &users.rows)
    {
        const db_row_t *user = list_entry(pos, db_row_t, link);
        const db_val_t *v = user->values;
        if (v[AUTH_OL_COL_TYPE].s && strcasecmp(v[AUTH_OL_COL_TYPE].s, "PPPoE") == 0)
            continue;
        /* a policy that cannot be read, or is gone (its sweep is the
         * portal's), ends nobody's time here: no end of its own */
        if (online_seconds_left(v, now) >= 0)
            continue;
        /* a row whose delete failed still has its time up: the next
         * maintenance run withdraws it again (kick_online_user logs it) */
        kick_online_user(user);
        removed++;
    }
    users.free(&users);
    if (removed)
        sync_online_table();
}
