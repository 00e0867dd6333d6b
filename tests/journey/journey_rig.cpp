/*
 * Builds the test network by running ip and nsenter commands through the shell.
 * enter_router_namespaces has to come before a Net is made, because Net configures whatever
 * network namespace the process is in. Net's two Netns members are constructed before its
 * constructor body, so their pids are ready when the veth peers are handed over.
 */
#include "journey_rig.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#ifndef JOURNEY_DIR
#error "JOURNEY_DIR must name the folder of the journey test's scripts"
#endif

namespace journey
{

const char *const kRouterIp = "192.168.0.1";
const char *const kGuestIp = "192.168.0.10";
const char *const kGuestMac = "02:00:00:00:00:10";
const char *const kOutsideIp = "10.9.0.2";
const char *const kOutsidePage = "Welcome to the outside web";

// Each inner quote closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
// An empty text gives '', still one argument.
std::string shq(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void must(const std::string &cmd)
{
    std::string out;
    if (harness::sh(cmd + " 2>&1", &out) != 0)
        throw std::runtime_error("failed: " + cmd + "\n" + out);
}

void enter_router_namespaces()
{
    harness::enter_private_netns();
    // Making the tree private keeps the bind mount below from propagating to the host's
    // /etc/hosts.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw std::runtime_error("cannot make a mount namespace");
    char path[] = "/tmp/journey-hosts-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    close(fd);
    // The temporary stream closes with this statement, so the text is in the file before it is
    // mounted.
    std::ofstream(path) << "127.0.0.1 localhost\n" << kOutsideIp << " outside.test\n";
    if (mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error("cannot put /etc/hosts in place");
    // the mount holds the file; its name is not needed any more
    unlink(path);
}

Netns::Netns() : holder_(new harness::Process({"/usr/bin/unshare", "-n", "sleep", "100000"}))
{
    // up once the holder has its own namespace
    std::string self;
    harness::sh("readlink /proc/self/ns/net", &self);
    // Empty means the link could not be read; equal to self means unshare has not switched yet,
    // and commands sent there would change the router's own namespace.
    harness::wait_until([&] {
        std::string ns;
        harness::sh("readlink /proc/" + std::to_string(holder_->pid()) + "/ns/net 2>/dev/null",
                    &ns);
        return !ns.empty() && ns != self;
    });
}

std::string Netns::enter() const
{
    return "nsenter -t " + std::to_string(holder_->pid()) + " -n ";
}

Net::Net()
{
    std::string g = std::to_string(guest_.pid()), o = std::to_string(outside_.pid());
    must("ip link add br0 type bridge && ip addr add " + std::string(kRouterIp) +
         "/24 dev br0 && ip link set br0 up");
    // The peer is created directly in the guest's namespace, so its name eth0 cannot clash here.
    must("ip link add g10 type veth peer name eth0 netns " + g +
         " && ip link set g10 master br0 && ip link set g10 up");
    must(guest_.enter() + "sh -c " +
         shq("ip link set lo up && ip link set eth0 address " + std::string(kGuestMac) +
             " && ip addr add " + kGuestIp + "/24 dev eth0 && ip link set eth0 up && " +
             "ip route add default via " + kRouterIp));
    must("ip link add up0 type veth peer name eth0 netns " + o +
         " && ip addr add 10.9.0.1/24 dev up0 && ip link set up0 up");
    must(outside_.enter() + "sh -c " +
         shq("ip link set lo up && ip addr add " + std::string(kOutsideIp) +
             "/24 dev eth0 && ip link set eth0 up && ip route add default via 10.9.0.1"));
    must("sysctl -qw net.ipv4.ip_forward=1");
    web_.reset(new harness::Process({"/usr/bin/nsenter", "-t", o, "-n", "node",
                                     std::string(JOURNEY_DIR) + "/outside.mjs", kOutsideIp, "80",
                                     kOutsidePage}));
    if (!web_->wait_output("outside: ready", 10000))
        throw std::runtime_error("the outside web server did not start: " + web_->err());
}

int Net::guest_sh(const std::string &cmd, std::string *out) const
{
    // Without sh -c and the quoting, the part of cmd after a && or ; would run in the router's
    // namespace.
    return harness::sh(guest_.enter() + "sh -c " + shq(cmd), out);
}

} // namespace journey
