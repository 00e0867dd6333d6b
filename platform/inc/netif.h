/* Interfaces and addresses of the router: the portal alias's address over
 * rtnetlink, interface addresses read with getifaddrs, and the gratuitous
 * ARP sent through a packet socket. No shell and no program is run.
 *
 * Everything acts on the network namespace of the calling process (on the
 * router, the router's own; in tests, a namespace the test made). Changing
 * addresses and sending raw packets need CAP_NET_ADMIN and CAP_NET_RAW.
 * Thread-safe: every call opens and closes its own socket.
 *
 * An alias is named as ifconfig names it, "<device>:<label>" ("br0:pt"): its
 * addresses are addresses of the device carrying the alias name as their
 * label, which is also the name getifaddrs reports them under. */
#ifndef PLATFORM_NETIF_H
#define PLATFORM_NETIF_H

#ifdef __cplusplus
extern "C" {
#endif

/* The first IPv4 address that getifaddrs reports under the name (a device or
 * an alias such as "br0:pt"), in network byte order; 0 when it has none. */
unsigned int ifaddrs_get_interface_addr(const char *ifname);

/* Gives the alias the IPv4 address (dotted text) as a /32 of its device,
 * after removing the addresses the alias held: "ifconfig br0:pt ADDRESS".
 * The device's link state is left as it is. 0 on success, or a negative
 * errno: -EINVAL for a name that is no alias or a text that is no address,
 * -ENODEV when the device does not exist, the kernel's error otherwise. */
int netif_alias_set(const char *alias, const char *ip);

/* Removes every address of the alias: "ifconfig br0:pt down". 0 also when it
 * had none; negative errno as above. */
int netif_alias_down(const char *alias);

/* Sends one gratuitous ARP for the IPv4 address on the device: an ARP reply
 * from the device's MAC whose sender and target address are both ip, to the
 * Ethernet broadcast address, so that every neighbour updates its cache. 0
 * when it was sent, or a negative errno (-ENODEV without the device,
 * -ENETDOWN when it is down). */
int netif_send_gratuitous_arp(const char *dev, const char *ip);

#ifdef __cplusplus
}
#endif

#endif
