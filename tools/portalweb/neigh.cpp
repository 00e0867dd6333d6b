/*
 * Looks up a client's MAC address by copying the kernel's ARP table into a string and scanning its
 * rows for the address; an unreadable table gives an empty result.
 */
#include "neigh.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace web
{

std::string neigh_mac_in(const std::string &table, const std::string &ip)
{
    std::istringstream in(table);
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string addr, hw_type, flags, mac;
        // Rows with fewer than four columns are skipped, as are those of other addresses.
        if (!(f >> addr >> hw_type >> flags >> mac) || addr != ip)
            continue;
        // ATF_COM: the entry is resolved; others carry no usable address
        unsigned long fl = strtoul(flags.c_str(), nullptr, 16);
        if ((fl & 0x2) && mac.size() == 17 && mac != "00:00:00:00:00:00")
            return mac;
    }
    return "";
}

std::string neigh_mac(const std::string &ip)
{
    std::ifstream in("/proc/net/arp");
    std::ostringstream table;
    table << in.rdbuf();
    return neigh_mac_in(table.str(), ip);
}

} // namespace web
