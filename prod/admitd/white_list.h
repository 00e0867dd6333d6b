/* The kernel module's white lists, rebuilt from "auth-white" (IP and MAC
 * entries, and host-name entries matched against the client table), and
 * the host-name changes that can alter them. Bus thread only. */
#ifndef ADMITD_WHITE_LIST_H
#define ADMITD_WHITE_LIST_H

#include "db.h"

#ifdef __cplusplus
#include <string>
#include <vector>

/* The lists being built; their texts stay valid until both are pushed.
 * failed: a read of the store failed while building, so the lists are not
 * whole and must not replace the module's. */
struct white_lists_t {
    std::vector<std::string> ips;
    std::vector<std::string> macs;
    bool failed = false;
};

/* Appends the MACs of the clients whose host name, then whose remark, equals
 * the entry's address (a client matched both ways is listed twice); sets
 * failed when the client table cannot be read. */
void auth_upd_hostname_white(white_lists_t *lists, const db_row_t *row);

extern "C" {
#endif

/* "auth.update.white" (payload ignored); also called with no message. When
 * the store cannot be read the module keeps its lists (an error line says
 * so). */
void auth_upd_white(char *type, void *data, unsigned int len);
/* "auth.update.hostname": "MAC~host name". */
void upd_hostname(char *type, void *data, unsigned int len);

#ifdef __cplusplus
}
#endif

#endif
