// The network of the guest's journey, all of it in namespaces the test makes:
//
//   guest ns (eth0 192.168.0.10/24, MAC 02:00:00:00:00:10, default route
//      |      via 192.168.0.1)
//      |  veth, a port of br0
//   router ns = the test process's own (br0 192.168.0.1/24; up0 10.9.0.1/24;
//      |      forwarding on): broker, admitd, the web-server stand-in
//      |  veth
//   outside ns (eth0 10.9.0.2/24): a web server on port 80, "outside.test"
//
// The test process also gets a mount namespace of its own, in which
// /etc/hosts names outside.test, so that every program it starts (the guest's
// browser included) resolves it. Nothing here touches the host's network.
#ifndef TESTS_JOURNEY_RIG_H
#define TESTS_JOURNEY_RIG_H

#include "harness.h"

#include <memory>
#include <string>

namespace journey
{

extern const char *const kRouterIp;    // 192.168.0.1, on br0
extern const char *const kGuestIp;     // 192.168.0.10
extern const char *const kGuestMac;    // 02:00:00:00:00:10
extern const char *const kOutsideIp;   // 10.9.0.2
extern const char *const kOutsidePage; // text of the outside web server's page

// Moves the calling process into a network and a mount namespace of its own
// and puts the test's /etc/hosts in place. Call at the top of main, before
// any thread starts. Needs root.
void enter_router_namespaces();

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

class Net
{
  public:
    // Builds the three namespaces, their links and the outside web server.
    Net();
    // Runs a shell command in the guest's namespace; its exit status.
    int guest_sh(const std::string &cmd, std::string *out = nullptr) const;
    const Netns &guest() const { return guest_; }

  private:
    Netns guest_, outside_;
    std::unique_ptr<harness::Process> web_;
};

// Runs a shell command; throws with its output when it fails.
void must(const std::string &cmd);

// Single-quotes a text for the shell.
std::string shq(const std::string &s);

} // namespace journey

#endif
