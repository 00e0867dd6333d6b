/* The admitted users ("auth-online" in the file /var/mem.db), one row a
 * user, and the broadcast of the table to the other mesh nodes.
 *
 * "end time" is the admission's absolute end in UTC seconds (time(2)), set
 * at the login from its policy's hours; 0 when the admission has no limit
 * of its own (the module's online time applies), and in rows written by
 * nodes that did not store it. A file made before the column existed gains
 * it when the table is opened. */
#ifndef ADMITD_ONLINE_H
#define ADMITD_ONLINE_H

#include "db.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    AUTH_OL_COL_TYPE = 0,
    AUTH_OL_COL_USER_ID,
    AUTH_OL_COL_USERNAME,
    AUTH_OL_COL_MAC,
    AUTH_OL_COL_IP,
    AUTH_OL_COL_INTF,
    AUTH_OL_COL_START_TIME,
    AUTH_OL_COL_LAST_CHECK,
    AUTH_OL_COL_PPP_NOTIFY,
    AUTH_OL_COL_WEB_AUTH_ID,
    AUTH_OL_COL_END_TIME,
    OL_COL_NUM
};

db_table_t *get_auth_ol_table(void);

/* Publishes "mesh.sync.table" with "/var/mem.db~auth-online": the table
 * changed, copy it to the other nodes (they re-apply it once it is in). */
void sync_online_table(void);
/* Publishes "mesh.sync.rejoin" with "/var/mem.db~auth-online": this node
 * emptied its table at start-up; its rows are to come back from the mesh,
 * and the other nodes keep theirs. Published before any handler runs. */
void sync_online_rejoin(void);

#ifdef __cplusplus
}
#endif

#endif
