/* Interface addresses over rtnetlink and getifaddrs, and the gratuitous ARP
 * over a packet socket (netif.h). */
#include "netif.h"

#include "bounded_str.h"
#include "unique_fd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/if_ether.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace
{

/* "br0:pt" into the device "br0"; false when the name is no alias that fits
 * an interface name. */
bool netif_split_alias(const char *alias, char (&dev)[IFNAMSIZ])
{
    if (!alias)
        return false;
    size_t len = strlen(alias);
    const char *colon = strchr(alias, ':');
    // The whole alias must fit, not just the device part, because it is sent as the address label,
    // which has the same size limit. For "br0:pt" the colon is at offset 3, so three bytes are
    // copied and the zeroed rest ends the string.
    if (len >= IFNAMSIZ || !colon || colon == alias || colon[1] == '\0')
        return false;
    memset(dev, 0, sizeof(dev));
    memcpy(dev, alias, (size_t)(colon - alias));
    return true;
}

/* A netlink request with room for a few attributes. */
struct NlRequest {
    // The three members lie back to back as the kernel expects: 16 bytes of header, 8 of
    // ifaddrmsg, then the attributes from offset 24.
    struct nlmsghdr hdr;
    struct ifaddrmsg ifa;
    char attrs[128];
};

// Appends at the aligned end of the message, so nlmsg_len must already cover the header and
// ifaddrmsg. A 4-byte address takes 8 bytes with its header and moves the length from 24 to 32.
// The caller keeps the total within attrs; two addresses and the longest label need 36 of the 128
// bytes.
void nl_add_attr(NlRequest &req, unsigned short type, const void *data, size_t len)
{
    struct rtattr *rta = (struct rtattr *)((char *)&req + NLMSG_ALIGN(req.hdr.nlmsg_len));
    rta->rta_type = type;
    rta->rta_len = (unsigned short)RTA_LENGTH(len);
    memcpy(RTA_DATA(rta), data, len);
    req.hdr.nlmsg_len = NLMSG_ALIGN(req.hdr.nlmsg_len) + RTA_ALIGN(rta->rta_len);
}

// Returns the socket or a negative errno. Binding with a port id of zero lets the kernel pick a
// unique one.
int nl_open(void)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -errno;
    struct sockaddr_nl local = {};
    local.nl_family = AF_NETLINK;
    if (bind(fd, (struct sockaddr *)&local, sizeof(local)) != 0) {
        // Kept before close, which may overwrite errno.
        int err = errno;
        close(fd);
        return -err;
    }
    // a reply that does not come in time is an error, not a hang
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

int nl_send(int fd, struct nlmsghdr *msg)
{
    struct sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, msg, msg->nlmsg_len, 0, (struct sockaddr *)&kernel, sizeof(kernel)) < 0)
        return -errno;
    return 0;
}

/* Reads the answers to the request with sequence number seq until the ack or
 * the end of a dump; each RTM_NEWADDR goes to on_addr. 0 or negative errno. */
template <typename F>
int nl_read(int fd, unsigned seq, F on_addr)
{
    // Aligned because the bytes are read in place as message headers.
    alignas(struct nlmsghdr) char buf[16384];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        int left = (int)n;
        // One datagram can carry several messages and a dump can span several datagrams, so only
        // NLMSG_DONE or NLMSG_ERROR ends the outer loop.
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            // Leftovers of an earlier request on the same socket are skipped, which is why each
            // request takes a new number.
            if (h->nlmsg_seq != seq)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const struct nlmsgerr *e = (const struct nlmsgerr *)NLMSG_DATA(h);
                return e->error; // 0 is the ack
            }
            if (h->nlmsg_type == RTM_NEWADDR)
                on_addr(h);
        }
    }
}

unsigned nl_next_seq(void)
{
    static std::atomic<unsigned> seq{1};
    return seq++;
}

// An address as the kernel reported it. The flags record which attributes were present, so that a
// delete request repeats just those.
struct AliasAddr {
    unsigned char prefixlen;
    bool has_local, has_address;
    struct in_addr local, address;
};

/* The IPv4 addresses of device index idx labelled alias. */
int netif_alias_addrs(int fd, int idx, const char *alias, std::vector<AliasAddr> &out)
{
    NlRequest req = {};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
    req.hdr.nlmsg_type = RTM_GETADDR;
    // The dump covers the IPv4 addresses of all devices; device and label are picked out below.
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.hdr.nlmsg_seq = nl_next_seq();
    req.ifa.ifa_family = AF_INET;
    int rc = nl_send(fd, &req.hdr);
    if (rc != 0)
        return rc;
    return nl_read(fd, req.hdr.nlmsg_seq, [&](struct nlmsghdr *h) {
        const struct ifaddrmsg *ifa = (const struct ifaddrmsg *)NLMSG_DATA(h);
        if ((int)ifa->ifa_index != idx || ifa->ifa_family != AF_INET)
            return;
        AliasAddr a = {};
        a.prefixlen = ifa->ifa_prefixlen;
        bool labelled = false;
        int len = (int)IFA_PAYLOAD(h);
        for (struct rtattr *rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
            if (rta->rta_type == IFA_LABEL) {
                const char *label = (const char *)RTA_DATA(rta);
                size_t room = RTA_PAYLOAD(rta);
                // The label must end within its attribute before strcmp may read it.
                labelled = strnlen(label, room) < room && strcmp(label, alias) == 0;
            } else if (rta->rta_type == IFA_LOCAL && RTA_PAYLOAD(rta) == 4) {
                a.has_local = true;
                memcpy(&a.local, RTA_DATA(rta), 4);
            } else if (rta->rta_type == IFA_ADDRESS && RTA_PAYLOAD(rta) == 4) {
                a.has_address = true;
                memcpy(&a.address, RTA_DATA(rta), 4);
            }
        }
        // Decided after the loop, since the label may come before or after the addresses.
        if (labelled)
            out.push_back(a);
    });
}

int netif_addr_request(int fd, unsigned short type, unsigned short flags, int idx,
                       const char *alias, const AliasAddr &a)
{
    NlRequest req = {};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
    req.hdr.nlmsg_type = type;
    // The ack is what ends nl_read for a request that has no other answer; without it the call
    // would wait until the receive timeout.
    req.hdr.nlmsg_flags = (unsigned short)(NLM_F_REQUEST | NLM_F_ACK | flags);
    req.hdr.nlmsg_seq = nl_next_seq();
    req.ifa.ifa_family = AF_INET;
    req.ifa.ifa_prefixlen = a.prefixlen;
    req.ifa.ifa_scope = RT_SCOPE_UNIVERSE;
    req.ifa.ifa_index = (unsigned)idx;
    if (a.has_local)
        nl_add_attr(req, IFA_LOCAL, &a.local, 4);
    if (a.has_address)
        nl_add_attr(req, IFA_ADDRESS, &a.address, 4);
    nl_add_attr(req, IFA_LABEL, alias, strlen(alias) + 1);
    int rc = nl_send(fd, &req.hdr);
    return rc != 0 ? rc : nl_read(fd, req.hdr.nlmsg_seq, [](struct nlmsghdr *) {});
}

/* Removes the alias's addresses on the open netlink socket. */
int netif_alias_clear(int fd, int idx, const char *alias)
{
    // The list is collected in full before the first delete, because both use the same socket and
    // the deletes' answers must not mix with the dump.
    std::vector<AliasAddr> addrs;
    int rc = netif_alias_addrs(fd, idx, alias, addrs);
    for (const AliasAddr &a : addrs) {
        if (rc != 0)
            break;
        rc = netif_addr_request(fd, RTM_DELADDR, 0, idx, alias, a);
        if (rc == -EADDRNOTAVAIL) // gone meanwhile
            rc = 0;
    }
    return rc;
}

} // namespace

// The first IPv4 address under that name, in network byte order; 0 when there is none or the
// look-up fails.
unsigned int ifaddrs_get_interface_addr(const char *ifname)
{
    struct ifaddrs *list = nullptr;
    if (!ifname || getifaddrs(&list) != 0)
        return 0;
    unsigned int addr = 0;
    for (struct ifaddrs *i = list; i && !addr; i = i->ifa_next) {
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && i->ifa_name &&
            strcmp(i->ifa_name, ifname) == 0)
            addr = ((const struct sockaddr_in *)i->ifa_addr)->sin_addr.s_addr;
    }
    freeifaddrs(list);
    return addr;
}

int netif_alias_set(const char *alias, const char *ip)
{
    char dev[IFNAMSIZ];
    AliasAddr a = {};
    if (!netif_split_alias(alias, dev) || !ip || inet_pton(AF_INET, ip, &a.local) != 1)
        return -EINVAL;
    a.address = a.local;
    // Local and peer address are the same, as for an ordinary interface that is not
    // point-to-point, and /32 adds no subnet route.
    a.has_local = a.has_address = true;
    a.prefixlen = 32;
    int idx = (int)if_nametoindex(dev);
    if (idx == 0)
        return -ENODEV;
    unique_fd nl(nl_open());
    if (nl.fd < 0)
        return nl.fd;
    // Old addresses go first so that the alias ends up with just the new one. If the add then
    // fails, the alias is left without an address.
    int rc = netif_alias_clear(nl.fd, idx, alias);
    if (rc == 0)
        rc = netif_addr_request(nl.fd, RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, idx, alias, a);
    return rc;
}

// An alias that has no address is a success, as there is nothing to remove.
int netif_alias_down(const char *alias)
{
    char dev[IFNAMSIZ];
    if (!netif_split_alias(alias, dev))
        return -EINVAL;
    int idx = (int)if_nametoindex(dev);
    if (idx == 0)
        return -ENODEV;
    unique_fd nl(nl_open());
    if (nl.fd < 0)
        return nl.fd;
    return netif_alias_clear(nl.fd, idx, alias);
}

int netif_send_gratuitous_arp(const char *dev, const char *ip)
{
    struct in_addr addr;
    if (!dev || !ip || strlen(dev) >= IFNAMSIZ || inet_pton(AF_INET, ip, &addr) != 1)
        return -EINVAL;
    int idx = (int)if_nametoindex(dev);
    if (idx == 0)
        return -ENODEV;
    // With SOCK_DGRAM the kernel builds the Ethernet header from the address given to sendto, so
    // only the ARP body is made here.
    unique_fd s(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP)));
    if (s.fd < 0)
        return -errno;
    struct ifreq ifr = {};
    str_copy(ifr.ifr_name, sizeof(ifr.ifr_name), dev);
    if (ioctl(s.fd, SIOCGIFHWADDR, &ifr) != 0)
        return -errno;
    // The body below has room for 6-byte Ethernet addresses only.
    if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER)
        return -EOPNOTSUPP;

    struct ether_arp arp = {};
    arp.arp_hrd = htons(ARPHRD_ETHER);
    arp.arp_pro = htons(ETHERTYPE_IP);
    arp.arp_hln = ETH_ALEN;
    arp.arp_pln = 4;
    arp.arp_op = htons(ARPOP_REPLY);
    memcpy(arp.arp_sha, ifr.ifr_hwaddr.sa_data, ETH_ALEN);
    // Sender and target IP are both the announced address, which makes the ARP gratuitous:
    // neighbours that hold an entry for it update the MAC. inet_pton already gave network byte
    // order.
    memcpy(arp.arp_spa, &addr, 4);
    memcpy(arp.arp_tha, ifr.ifr_hwaddr.sa_data, ETH_ALEN);
    memcpy(arp.arp_tpa, &addr, 4);

    struct sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    to.sll_ifindex = idx;
    to.sll_halen = ETH_ALEN;
    // Broadcast, to reach every host on the segment.
    memset(to.sll_addr, 0xff, ETH_ALEN);
    if (sendto(s.fd, &arp, sizeof(arp), 0, (struct sockaddr *)&to, sizeof(to)) < 0)
        return -errno;
    return 0;
}
