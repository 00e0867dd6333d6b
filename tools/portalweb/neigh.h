/* The MAC address of a client on the local network, as the kernel's
 * neighbour table of this network namespace knows it. */
#ifndef PORTALWEB_NEIGH_H
#define PORTALWEB_NEIGH_H

#include <string>

namespace web
{

/* "aa:bb:cc:dd:ee:ff" of the complete IPv4 neighbour entry for the dotted
 * address, read from the table text (the format of /proc/net/arp); empty
 * when it holds none. */
std::string neigh_mac_in(const std::string &table, const std::string &ip);

/* The same from /proc/net/arp. */
std::string neigh_mac(const std::string &ip);

} // namespace web

#endif
