#include "roaming.h"

#include "bounded_str.h"
#include "db.h"
#include "mesh/sta.h"
#include "ravmsg.h"

#include <stdlib.h>
#include <string.h>

namespace
{

/* The mesh management's station row of ip (the caller frees it), or null. */
db_row_t *station_of(const char *ip)
{
    db_table_t *sta = get_mesh_sta_table();
    if (!ip || !*ip || !sta)
        return nullptr;
    return sta->find(sta, MESH_STA_COL_IP, db_str(ip));
}

} // namespace

int online_roamed_away(const char *ip, char *node, size_t node_size)
{
    db_row_t *row = station_of(ip);
    if (!row)
        return 0;
    const char *map = row->values[MESH_STA_COL_MAP].s;
    const char *self = mesh_node_id();
    int away = map && *map && *self && strcmp(map, self) != 0;
    if (away && node && node_size)
        str_copy(node, node_size, map);
    free(row);
    return away;
}

int online_station_mac(const char *ip, char *mac, size_t mac_size)
{
    if (!mac || !mac_size)
        return 0;
    mac[0] = '\0';
    db_row_t *row = station_of(ip);
    if (!row)
        return 0;
    const char *found = row->values[MESH_STA_COL_MAC].s;
    int ok = found && *found && str_copy(mac, mac_size, found) == 0;
    if (!ok)
        mac[0] = '\0';
    free(row);
    return ok;
}
