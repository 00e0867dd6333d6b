#include "portal_lookup.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <type_traits>

#include "bounded_str.h"
#include "db.h"
#include "mesh/sta.h"
#include "portal_auth.h"
#include "print.h"
#include "sys.h"
#include "unique_fd.h"
#include "vlan.h"

namespace
{

// Rows that find returns are released with plain free, so a unique_ptr with this deleter covers
// every early return of the lookup.
struct RowFree {
    void operator()(db_row_t *r) const { free(r); }
};
using Row = std::unique_ptr<db_row_t, RowFree>;

/* A link-layer address that names no device: all zeros (loopback's entries)
 * or a group address. */
bool no_device(const unsigned char *ll)
{
    static const unsigned char zero[6] = {0, 0, 0, 0, 0, 0};
    return memcmp(ll, zero, 6) == 0 || (ll[0] & 1) != 0;
}

/* How much a neighbour entry's state says that the station is there now. */
int neigh_rank(unsigned state)
{
    // The state is a set of bits, tested from the strongest evidence to the weakest, so the first
    // match decides.
    if (state & (NUD_PERMANENT | NUD_REACHABLE))
        return 3;
    if (state & (NUD_DELAY | NUD_PROBE | NUD_NOARP))
        return 2;
    if (state & NUD_STALE)
        return 1;
    // get_ifname_by_mac takes only ranks above its starting 0, so these entries can never be
    // chosen.
    return 0; /* incomplete, failed, none */
}

/* Dumps the neighbour entries of one family and calls back for each entry
 * with its header and link-layer address attribute (and NDA_MASTER, or 0);
 * the entry's address (NDA_DST) is given to a callback that takes a fourth
 * argument (null when the entry has none). */
template <typename F>
bool neigh_dump(unsigned char family, F &&each)
{
    unique_fd s(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (s.fd < 0)
        return false;
    struct timeval tv = {2, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct {
        struct nlmsghdr nh;
        struct ndmsg nd;
    } req;
    memset(&req, 0, sizeof(req));
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ndmsg));
    req.nh.nlmsg_type = RTM_GETNEIGH;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = 1;
    req.nd.ndm_family = family;
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(s.fd, &req, req.nh.nlmsg_len, 0, (struct sockaddr *)&kernel, sizeof(kernel)) < 0)
        return false;

    static constexpr size_t kBuf = 32768;
    std::unique_ptr<char[]> buf(new char[kBuf]);
    for (;;) {
        ssize_t got = recv(s.fd, buf.get(), kBuf, 0);
        if (got <= 0)
            return false;
        int n = (int)got;
        for (struct nlmsghdr *nh = (struct nlmsghdr *)buf.get(); NLMSG_OK(nh, n);
             nh = NLMSG_NEXT(nh, n)) {
            if (nh->nlmsg_type == NLMSG_DONE)
                return true;
            if (nh->nlmsg_type == NLMSG_ERROR)
                return false;
            if (nh->nlmsg_type != RTM_NEWNEIGH ||
                nh->nlmsg_len < NLMSG_LENGTH(sizeof(struct ndmsg)))
                continue;
            struct ndmsg *nd = (struct ndmsg *)NLMSG_DATA(nh);
            const unsigned char *lladdr = nullptr;
            const unsigned char *dst = nullptr;
            int master = 0;
            int alen = (int)(nh->nlmsg_len - NLMSG_LENGTH(sizeof(*nd)));
            for (struct rtattr *a = (struct rtattr *)((char *)nd + NLMSG_ALIGN(sizeof(*nd)));
                 RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
                if (a->rta_type == NDA_LLADDR && RTA_PAYLOAD(a) == 6)
                    lladdr = (const unsigned char *)RTA_DATA(a);
                else if (a->rta_type == NDA_DST &&
                         RTA_PAYLOAD(a) == (family == AF_INET6 ? 16u : 4u))
                    dst = (const unsigned char *)RTA_DATA(a);
                else if (a->rta_type == NDA_MASTER && RTA_PAYLOAD(a) >= sizeof(int))
                    memcpy(&master, RTA_DATA(a), sizeof(int));
            }
            if (lladdr) {
                if constexpr (std::is_invocable_v<F, const struct ndmsg *, const unsigned char *,
                                                  int, const unsigned char *>)
                    each(nd, lladdr, master, dst);
                else
                    each(nd, lladdr, master);
            }
        }
    }
}

} // namespace

int get_ifname_by_mac(char *ifname, const char *mac)
{
    unsigned char want[6];
    if (!ifname || !mac_str_to_bin(mac, want))
        return 0;

    int best_if = 0, best_rank = 0;
    neigh_dump(AF_INET, [&](const struct ndmsg *nd, const unsigned char *ll, int) {
        int rank = neigh_rank(nd->ndm_state);
        // Strictly greater, so among entries of equal rank the first one stays.
        if (rank > best_rank && memcmp(ll, want, 6) == 0) {
            best_rank = rank;
            best_if = nd->ndm_ifindex;
        }
    });
    if (!best_if) {
        /* Addresses learned by a bridge; its own (local, permanent) ones are
         * not stations. */
        neigh_dump(AF_BRIDGE, [&](const struct ndmsg *nd, const unsigned char *ll, int master) {
            // Here ndm_ifindex would be the bridge port; the master is the bridge itself, the
            // interface the caller wants.
            if (!best_if && master > 0 && !(nd->ndm_state & NUD_PERMANENT) &&
                memcmp(ll, want, 6) == 0)
                best_if = master;
        });
    }
    char name[IF_NAMESIZE];
    // The interface may have vanished since the dump, in which case its index no longer has a
    // name.
    if (!best_if || !if_indextoname((unsigned)best_if, name))
        return 0;
    return str_copy(ifname, PORTAL_IFNAME_LEN, name) == 0 ? 1 : 0;
}

int portal_neigh_mac(const char *ip, char *mac, size_t size)
{
    return portal_neigh_mac_if(ip, mac, size, nullptr);
}

int portal_neigh_mac_if(const char *ip, char *mac, size_t size, int *ifindex)
{
    unsigned char want[16];
    unsigned char family = AF_INET;
    size_t alen = 4;
    if (!ip || !mac || size < 18)
        return 0;
    if (inet_pton(AF_INET, ip, want) != 1) {
        if (inet_pton(AF_INET6, ip, want) != 1)
            return 0;
        family = AF_INET6;
        alen = 16;
    }
    mac[0] = '\0';
    int best_rank = 0, best_if = 0;
    unsigned char best[6];
    neigh_dump(family,
               [&](const struct ndmsg *nd, const unsigned char *ll, int, const unsigned char *dst) {
                   int rank = neigh_rank(nd->ndm_state);
                   if (dst && memcmp(dst, want, alen) == 0 && rank > best_rank &&
                       !no_device(ll)) {
                       best_rank = rank;
                       best_if = nd->ndm_ifindex;
                       memcpy(best, ll, 6);
                   }
               });
    if (!best_rank)
        return 0;
    str_fmt(mac, size, "%02x:%02x:%02x:%02x:%02x:%02x", best[0], best[1], best[2], best[3], best[4],
            best[5]);
    if (ifindex)
        *ifindex = best_if;
    return 1;
}

int portal_neigh_ipv4_of_mac(const char *mac, int ifindex, char *ip, size_t size)
{
    unsigned char want[6];
    if (!mac || !ip || size < INET_ADDRSTRLEN || !mac_str_to_bin(mac, want) || no_device(want))
        return 0;
    ip[0] = '\0';
    /* the entry on the given interface first, then the most alive one */
    int best_rank = 0;
    unsigned char best[4];
    neigh_dump(AF_INET,
               [&](const struct ndmsg *nd, const unsigned char *ll, int, const unsigned char *dst) {
                   int rank = neigh_rank(nd->ndm_state);
                   if (!rank || !dst || memcmp(ll, want, 6) != 0)
                       return;
                   if (ifindex > 0 && nd->ndm_ifindex == ifindex)
                       rank += 4;
                   if (rank > best_rank) {
                       best_rank = rank;
                       memcpy(best, dst, 4);
                   }
               });
    if (!best_rank)
        return 0;
    return inet_ntop(AF_INET, best, ip, (socklen_t)size) ? 1 : 0;
}

int portal_device_of_ipv6(const char *ip6, portal_device_t *out)
{
    if (!out)
        return 0;
    memset(out, 0, sizeof(*out));
    struct in6_addr a;
    if (!ip6 || inet_pton(AF_INET6, ip6, &a) != 1)
        return 0;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        inet_ntop(AF_INET, a.s6_addr + 12, out->ipv4, sizeof(out->ipv4));
        return 1;
    }
    int ifindex = 0;
    if (!portal_neigh_mac_if(ip6, out->mac, sizeof(out->mac), &ifindex))
        return 0;
    /* the station the mesh knows by that MAC first: a device may have
     * several IPv4 neighbour entries (an address it used before, a second
     * one), and the station row names the one its policy and login go by */
    db_table_t *sta_tb = get_mesh_sta_table();
    char upper[sizeof(out->mac)];
    str_copy(upper, out->mac);
    for (char *p = upper; *p; p++)
        *p = (char)toupper((unsigned char)*p);
    for (const char *mac : {(const char *)out->mac, (const char *)upper}) {
        Row sta(sta_tb ? sta_tb->find(sta_tb, MESH_STA_COL_MAC, db_str(mac)) : nullptr);
        struct in_addr v4;
        if (sta && sta->values[MESH_STA_COL_IP].s &&
            inet_pton(AF_INET, sta->values[MESH_STA_COL_IP].s, &v4) == 1 &&
            inet_ntop(AF_INET, &v4, out->ipv4, sizeof(out->ipv4)))
            return 1;
    }
    /* no station row: the device's IPv4 neighbour entry */
    if (portal_neigh_ipv4_of_mac(out->mac, ifindex, out->ipv4, sizeof(out->ipv4)))
        return 1;
    out->ipv4[0] = '\0';
    return 0;
}

int portal_lookup_auth_id(const char *ip, portal_lookup_t *out)
{
    // Clears the trace as well: the return just below, for a table that cannot be opened, leaves
    // it empty and portal_lookup_trace then prints nothing.
    memset(out, 0, sizeof(*out));
    db_table_t *sta_tb = get_mesh_sta_table();
    db_table_t *inf_tb = get_portal_interface_table();
    if (!sta_tb || !inf_tb || !ip)
        return 0;

    Row sta(sta_tb->find(sta_tb, MESH_STA_COL_IP, db_str(ip)));
    if (!sta) {
        out->trace_line = __LINE__;
        str_copy(out->trace, "no sta found");
        return 0;
    }

    char key[128] = "";
    // A band of 0 marks a wired station; any other value means the SSID is the name to look up.
    if (sta->values[MESH_STA_COL_FREQ_BAND].i != 0) {
        str_copy(key, sta->values[MESH_STA_COL_SSID].s);
    } else {
        out->wired = 1;
        const char *mac = sta->values[MESH_STA_COL_MAC].s;
        char ifname[PORTAL_IFNAME_LEN] = "";
        if (!get_ifname_by_mac(ifname, mac)) {
            out->trace_line = __LINE__;
            str_fmt(out->trace, sizeof(out->trace), "not find mac %s", mac ? mac : "");
            return 0;
        }
        int vid = 0;
        // "vlan12" gives 12 and goes on to that VLAN's name; "br0" does not match and ends the
        // lookup with a trace.
        if (sscanf(ifname, "vlan%d", &vid) != 1) {
            out->trace_line = __LINE__;
            str_fmt(out->trace, sizeof(out->trace), "not find vlanid from '%s'", ifname);
            return 0;
        }
        key[0] = '\0';
        vlan_vid_to_name(vid, key);
    }
    // The station row is not needed once key is filled, and is released before the next query.
    sta.reset();

    Row inf(inf_tb->find(inf_tb, PORTAL_INF_COL_INF, db_str(key)));
    if (!inf) {
        out->trace_line = __LINE__;
        str_fmt(out->trace, sizeof(out->trace), "not find authinf for '%s'", key);
        return 0;
    }
    out->auth_id = inf->values[PORTAL_INF_COL_AUTHID].i;
    return out->auth_id;
}

void portal_lookup_trace(const portal_lookup_t *lookup)
{
    if (lookup && lookup->trace[0])
        console_trace_pname(PRINT_BG_BLACK, PRINT_FG_PURPLE, lookup->trace_line,
                            "portal_find_auth_id", "%s", lookup->trace);
}

int portal_find_auth_id(const char *ip)
{
    portal_lookup_t lookup;
    int auth_id = portal_lookup_auth_id(ip, &lookup);
    portal_lookup_trace(&lookup);
    return auth_id;
}
