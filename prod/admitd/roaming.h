/* Guests that moved to another node of the mesh. A guest admitted on one
 * node is admitted on all of them (the online table is copied), so when the
 * module of the node it left reports it gone, that is no reason to withdraw
 * it from the mesh. Where a station is attached is the mesh management's
 * station table ("mesh-sta", column "map": the node id, as the setting
 * "mesh.node.id" names each node). */
#ifndef ADMITD_ROAMING_H
#define ADMITD_ROAMING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the station table puts the client with this IPv4 address on a
 * node other than this one; that node's id is then in node (cut to
 * node_size - 1). 0 when it is here, unknown, or the table cannot be read. */
int online_roamed_away(const char *ip, char *node, size_t node_size);

/* The MAC of the station with this IPv4 address as the station table has
 * it, into mac (cut to mac_size - 1): 1, or 0 with mac empty when the table
 * knows no such station or cannot be read. */
int online_station_mac(const char *ip, char *mac, size_t mac_size);

#ifdef __cplusplus
}
#endif

#endif
