#include "portal_rig.h"
#include "module_file.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/if_ether.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>

namespace rig
{

void make_bridge()
{
    // The order matters: both links must exist before veth-br can become a port of br0. The loop
    // stops at the first failure and leaves the links made so far in place.
    const char *const cmds[] = {
        "ip link add br0 type bridge",    "ip link add veth-br type veth peer name veth-cl",
        "ip link set veth-br master br0", "ip link set br0 up",
        "ip link set veth-br up",         "ip link set veth-cl up",
    };
    for (const char *c : cmds) {
        if (harness::sh(c) != 0)
            throw std::runtime_error(std::string("failed: ") + c);
    }
}

static std::string hex_mac(const unsigned char *m)
{
    // Six hex pairs and five colons are 17 characters, plus the terminating NUL.
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
             m[5]);
    return text;
}

static std::string dotted(const unsigned char *a)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a, text, sizeof(text));
    return text;
}

ArpCapture::ArpCapture(const std::string &ifname)
{
    // Frames queue in the kernel from here on, so a packet that arrives between two next() calls
    // is still delivered.
    fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
    if (fd_ < 0)
        throw std::runtime_error(std::string("packet socket: ") + strerror(errno));
    struct sockaddr_ll at = {};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ARP);
    at.sll_ifindex = (int)if_nametoindex(ifname.c_str());
    if (at.sll_ifindex == 0 || bind(fd_, (struct sockaddr *)&at, sizeof(at)) != 0)
        throw std::runtime_error("cannot capture on " + ifname);
}

ArpCapture::~ArpCapture()
{
    close(fd_);
}

// The end time is fixed once, so skipped frames do not prolong the wait: with 300 ms given and a
// short frame after 100, the next poll gets about 200.
bool ArpCapture::next(Arp &out, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0)
            return false;
        struct pollfd p = {fd_, POLLIN, 0};
        // A time-out and an interrupted poll both go back to the deadline check, which alone
        // decides when to give up.
        if (poll(&p, 1, left) <= 0)
            continue;
        unsigned char frame[1600];
        ssize_t n = recv(fd_, frame, sizeof(frame), 0);
        // At least 14 bytes of Ethernet header and 28 of ARP are needed. The signed cast lets a
        // recv() result of -1 fail this check too.
        if (n < (ssize_t)(sizeof(struct ether_header) + sizeof(struct ether_arp)))
            continue;
        const struct ether_header *eth = (const struct ether_header *)frame;
        const struct ether_arp *arp = (const struct ether_arp *)(frame + sizeof(*eth));
        if (ntohs(eth->ether_type) != ETH_P_ARP)
            continue;
        out.op = ntohs(arp->arp_op);
        out.eth_dst = hex_mac(eth->ether_dhost);
        out.sha = hex_mac(arp->arp_sha);
        out.tha = hex_mac(arp->arp_tha);
        out.spa = dotted(arp->arp_spa);
        out.tpa = dotted(arp->arp_tpa);
        return true;
    }
}

std::string mac_of(const std::string &ifname)
{
    // sysfs shows the host's interfaces, not the namespace's: ask the kernel
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname.c_str());
    // An unknown interface yields "" and not an exception, so a comparison with a real address
    // simply fails.
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
    if (fd >= 0)
        close(fd);
    return ok ? hex_mac((const unsigned char *)ifr.ifr_hwaddr.sa_data) : "";
}

// Staying in the foreground keeps the started process the server itself, and logging to stderr
// lets a test wait for its "started" line.
Dnsmasq::Dnsmasq(const std::string &dir)
    : proc({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
            "--no-hosts", "--user=root", "--group=root", "--pid-file=", "--bind-interfaces",
            "--listen-address=127.0.0.1", "--port=53", "--log-facility=-", "--hostsdir=" + dir})
{
}

std::string dig(const std::string &name)
{
    std::string out;
    harness::sh("dig @127.0.0.1 -p 53 +short +time=1 +tries=1 A '" + name + "'", &out);
    std::istringstream in(out);
    std::vector<std::string> lines;
    // dig prints its own remarks, such as a time-out, with a leading ';'. They must not pass for
    // addresses.
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] != ';')
            lines.push_back(l);
    // The order of the records in an answer is not fixed, so sorting makes the result comparable.
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (auto &l : lines)
        joined += (joined.empty() ? "" : "\n") + l;
    return joined;
}

Json module_state(const harness::TempRoot &root)
{
    return Json(cJSON_Parse(harness::module_file(root).c_str()));
}

std::vector<std::string> module_ifaces(const harness::TempRoot &root)
{
    Json st = module_state(root);
    std::vector<std::string> out;
    const cJSON *i;
    cJSON_ArrayForEach(i, cJSON_GetObjectItem(st.get(), "Interfaces"))
    {
        // A missing or non-string field becomes "?", which keeps three fields in each line.
        auto s = [&](const char *k) {
            const cJSON *v = cJSON_GetObjectItem(i, k);
            return std::string(cJSON_IsString(v) ? v->valuestring : "?");
        };
        out.push_back(s("Interface") + " " + s("Ip") + " " + s("Url"));
    }
    return out;
}

} // namespace rig
