// Helpers of the portal tests: the bridge "br0" with a client's veth in the
// test's private network namespace, a capture of the ARP packets the client
// sees, a real dnsmasq reading the DNS redirect folder, dig as the client's
// resolver, and the simulated module's state.
#ifndef TESTS_PORTAL_RIG_H
#define TESTS_PORTAL_RIG_H

#include "harness.h"

#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <vector>

namespace rig
{

// Makes "br0" (a bridge, up) with the veth pair veth-br (its port) and
// veth-cl (the client's end, up), in the calling process's namespace, which
// must be a private one. Throws when the commands fail.
void make_bridge();

// One gratuitous ARP as a client sees it.
struct Arp {
    int op = 0;                    // 1 request, 2 reply
    std::string eth_dst, sha, tha; // "ff:ff:ff:ff:ff:ff"
    std::string spa, tpa;          // dotted IPv4
};

// Collects the ARP packets that reach an interface, from construction on.
class ArpCapture
{
  public:
    explicit ArpCapture(const std::string &ifname);
    ~ArpCapture();
    ArpCapture(const ArpCapture &) = delete;
    ArpCapture &operator=(const ArpCapture &) = delete;
    // Waits for the next packet; false on time-out.
    bool next(Arp &out, int timeout_ms);

  private:
    int fd_ = -1;
};

// The MAC address of an interface as "aa:bb:cc:dd:ee:ff".
std::string mac_of(const std::string &ifname);

// A real dnsmasq answering on 127.0.0.1:53 from the hosts files of dir only
// (no upstream servers, no /etc/hosts), reloading them by itself.
class Dnsmasq
{
  public:
    explicit Dnsmasq(const std::string &dir);
    harness::Process proc;
};

// The A records dig gets for the name from 127.0.0.1:53, sorted, one a line
// ("" for none).
std::string dig(const std::string &name);

struct JsonDeleter {
    void operator()(cJSON *d) const { cJSON_Delete(d); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// The simulated module's state file of the root.
Json module_state(const harness::TempRoot &root);
// Its redirect settings as "Interface Ip Url" lines, in the module's order.
std::vector<std::string> module_ifaces(const harness::TempRoot &root);

} // namespace rig

#endif
