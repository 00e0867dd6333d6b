/* From a client's IPv4 address to the portal policy that governs it.
 *
 * A wireless station is looked up by the SSID it is associated with, a wired
 * one by the VLAN behind which it is reached; the portal-interface binding of
 * that name gives the auth id. Both functions only read (the mesh station
 * table, the bindings, the kernel's neighbour and bridge tables) and are safe
 * from any thread. */
#ifndef ADMITD_PORTAL_LOOKUP_H
#define ADMITD_PORTAL_LOOKUP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room for an interface name as get_ifname_by_mac writes it. */
#define PORTAL_IFNAME_LEN 64

/* The auth id bound to the interface the client at ip (dotted text, as
 * inet_ntoa gives it) is attached to, or 0 when there is none. Each reason
 * for 0 is a console trace, except a table that cannot be opened. */
int portal_find_auth_id(const char *ip);

/* What portal_find_auth_id found, without its trace written: the auth id
 * (0: none), whether the station is wired (the answer then depends on the
 * kernel's tables too, not only on the store's), and the console trace that
 * tells why there is none (empty when there is one, and for a table that
 * cannot be opened). */
typedef struct {
    int auth_id;
    int wired;
    int trace_line;
    char trace[192];
} portal_lookup_t;

/* portal_find_auth_id without the trace: the auth id, *out filled. */
int portal_lookup_auth_id(const char *ip, portal_lookup_t *out);
/* Writes the lookup's console trace, if it has one, as portal_find_auth_id
 * does. */
void portal_lookup_trace(const portal_lookup_t *lookup);

/* Writes into ifname (PORTAL_IFNAME_LEN bytes) the name of the network
 * interface behind which the station with the MAC address ("aa:bb:cc:dd:ee:ff",
 * any case, ":" or "-") is reached, and returns nonzero; 0 when the kernel
 * knows no such station or the text is not a MAC address.
 *
 * Read from the kernel over rtnetlink, never by running a command: first the
 * IPv4 neighbour table (the interface of the station's ARP entry, the most
 * alive entry winning), then the bridges' forwarding databases (the bridge
 * on one of whose ports the address was learned), for a station whose ARP
 * entry has gone. */
int get_ifname_by_mac(char *ifname, const char *mac);

/* Writes into mac (at least 18 bytes) the MAC address, "aa:bb:cc:dd:ee:ff" in
 * lower case, of the IPv4 neighbour entry of ip (dotted text) in this network
 * namespace, the most alive entry winning (complete ones only: reachable,
 * stale and the like, not incomplete or failed), and returns nonzero; 0 when
 * the kernel has no such entry. Read over rtnetlink, as above. */
int portal_neigh_mac(const char *ip, char *mac, size_t size);

/* portal_neigh_mac for an IPv4 or an IPv6 address (the IPv6 neighbour
 * table's entry for the latter); *ifindex, when given, is set to the
 * interface of the entry found. */
int portal_neigh_mac_if(const char *ip, char *mac, size_t size, int *ifindex);

/* Writes into ip (at least 16 bytes) the IPv4 address of the neighbour
 * entry with the MAC address, and returns nonzero; 0 when there is none.
 * An entry on the interface ifindex (0: any) wins over one elsewhere, then
 * the most alive one. Complete entries only, read as above. */
int portal_neigh_ipv4_of_mac(const char *mac, int ifindex, char *ip, size_t size);

/* A device found by one of its addresses. */
typedef struct {
    char mac[18];  /* "aa:bb:cc:dd:ee:ff", empty when unknown */
    char ipv4[16]; /* its IPv4 address, empty when unknown */
} portal_device_t;

/* The device that uses the IPv6 address ip6 (text): its MAC from the IPv6
 * neighbour table, and its IPv4 address from the mesh station row of that
 * MAC (lower or upper case) or, without one, from the IPv4 neighbour entry
 * of that MAC (on the same interface first). An IPv4-mapped address (::ffff:a.b.c.d) is that
 * IPv4 address. Returns nonzero when the IPv4 address was found; *out holds
 * what was found either way (the MAC alone, or nothing). */
int portal_device_of_ipv6(const char *ip6, portal_device_t *out);

#ifdef __cplusplus
}
#endif

#endif
