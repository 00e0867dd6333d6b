// The network of the nftables tests, all of it in namespaces the test makes:
//
//   guest ns (eth0 192.168.0.10, fd00::10)
//      |  veth, a port of br0
//   router ns = the test process's own (br0 192.168.0.1/24 and fd00::1/64,
//      the portal address; up0 10.9.0.1/24 and fd09::1/64; forwarding on)
//      |  veth
//   outside ns (eth0 10.9.0.2, fd09::2): web servers on ports 80 and 8081
//
// More guests can be hung on br0. Every command of a guest runs through
// nsenter in the guest's namespace; nothing here touches the host's network.
#ifndef TESTS_NFT_NET_RIG_H
#define TESTS_NFT_NET_RIG_H

#include "harness.h"

#include <memory>
#include <string>
#include <vector>

namespace rig
{

// The addresses of the topology.
extern const char *const kPortalIp;  // 192.168.0.1, on br0
extern const char *const kOutsideIp; // 10.9.0.2
extern const char *const kOutsideIp6;
// The web servers' answers.
extern const char *const kPage80;
extern const char *const kPage8081;

// Moves the calling process into a network namespace and a mount namespace
// of its own (the mount namespace lets the test put its own /etc/hosts in
// place: "outside.test" is 10.9.0.2 there). Call at the top of main.
void enter_router_namespaces();

// Settings of the root that put the portal on the nftables backend, with
// the guests' SSID "Guest" on br0 and the portal at portal_ip (the alias
// admitd adds, or br0's own address); false when the settings tool failed.
bool use_nft_backend(const std::string &root, const std::string &portal_ip);

// A network namespace held open by a sleeping process.
class Netns
{
  public:
    Netns();
    // The command line prefix that runs a program in it.
    std::string enter() const;
    pid_t pid() const { return holder_->pid(); }

  private:
    std::unique_ptr<harness::Process> holder_;
};

// One HTTP answer as curl saw it; code "000" when none came.
struct Answer {
    std::string code, location, body;
};

struct Guest {
    std::string name, ip, mac;
    Netns ns;
    // Runs a shell command in the guest's namespace; its exit status.
    int sh(const std::string &cmd, std::string *out = nullptr) const;
    // One plain HTTP request from the guest (curl follows no redirect;
    // "outside" is the outside host's name for it).
    Answer http(const std::string &url) const;
    // Whether a TCP connection to ip:port is made within a couple of
    // seconds (a held client's SYN is dropped, so it never is).
    bool connects(const std::string &ip, int port) const;
};

class Net
{
  public:
    // Builds the router's side, the outside and its web servers (serving
    // files from dir, which must exist), and one guest.
    explicit Net(const std::string &dir);
    ~Net();
    Net(const Net &) = delete;
    Net &operator=(const Net &) = delete;

    // Hangs another guest on br0 (10 to 99 give 192.168.0.N).
    Guest &add_guest(int n);
    Guest &guest(size_t i = 0) { return *guests_.at(i); }
    // The process that holds the outside host's namespace.
    pid_t outside_pid() const { return outside_.pid(); }
    // The access log of the outside web server on port 80 or 8081: one line
    // a request, beginning with the peer's address (an IPv4 peer as
    // "::ffff:a.b.c.d", since the servers listen on "::").
    std::string web_log(int port) const;

  private:
    Netns outside_;
    std::vector<std::unique_ptr<Guest>> guests_;
    std::vector<std::unique_ptr<harness::Process>> servers_;
};

// The router's DNS as the product runs it: a dnsmasq in the router's
// namespace on 192.168.0.1, daemonized, with --conf-dir and --pid-file below
// the root (admitd's walled garden goes there), forwarding to an upstream
// dnsmasq on the outside host, whose answers the test sets from a hosts file
// (each good for a second; it runs as root to read the file again). The outside host gets a second address,
// 10.9.0.3 and fd09::3, where its web servers answer too.
class Dns
{
  public:
    Dns(Net &net, const std::string &root);
    ~Dns();
    // The upstream's hosts file becomes text ("10.9.0.2 a.test" lines).
    void answer(const std::string &text);
    // A lookup from the guest through the router: the addresses, one a line.
    std::string lookup(const Guest &g, const std::string &name, const char *type = "A") const;

  private:
    std::string root_, hosts_;
    std::unique_ptr<harness::Process> upstream_;
};

// Runs a command in the router's namespace (the test's own); throws when it
// fails.
void must(const std::string &cmd);

// What a held guest sees and what a released one sees (see way_out).
extern const char *const kHeld;
extern const char *const kReleased;

// A guest's way out: its web request to the outside host is "redirected"
// (a 302 whose Location begins with login, followed by the requested URL
// and the redirect count) or "reached" (the outside server's page) or
// "answer CODE", and a connection to another port of the outside host
// "connects" or is "blocked": "redirected/blocked" for a held guest.
std::string way_out(const Guest &g, const std::string &login);

// A guest's way out over IPv6, to fd09::2: its web request is "diverted" (a
// 302; with login given, "redirected" when its Location begins with login,
// followed by the requested URL and the redirect count, otherwise "302 to
// LOCATION"), "reached" or "answer CODE" (000: none), a TCP connection to port
// 8081 "connects", is "reset" or "times out" (after 1 s), and a datagram
// "answers" (the outside host's port unreachable), is "prohibited" (ICMPv6
// administratively prohibited) or meets "silent" (1 s).
std::string way_out6(const Guest &g, const std::string &login = "");

// Keeps a guest busy while it lives: a datagram to the outside host every
// 0.3 seconds.
std::unique_ptr<harness::Process> keep_busy(const Guest &g);

} // namespace rig

#endif
