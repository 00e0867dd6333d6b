/*
 * Builds a small routed network out of network namespaces, veth pairs and a bridge, and reports
 * how a client's traffic to the far host fares. enter_router_namespaces has to come first, because
 * must then changes links, addresses and sysctls in the calling process's own namespace. Net lays
 * out both sides and hangs guests on br0, and Dns adds name service to a Net that already stands.
 * The probes run curl, bash and python3 inside a guest and boil the result down to short strings a
 * test can compare.
 */
#include "net_rig.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace rig
{

// The commands further down spell these addresses out again as literals, so a change here has to
// be made there too.
const char *const kPortalIp = "192.168.0.1";
const char *const kOutsideIp = "10.9.0.2";
const char *const kOutsideIp6 = "fd09::2";
// way_out compares the whole body with this text, final newline included.
const char *const kPage80 = "outside web server\n";
const char *const kPage8081 = "outside other port\n";
const char *const kHeld = "redirected/blocked";
const char *const kReleased = "reached/connects";

namespace
{

using harness::shq;

// Identity of a process's network namespace as the text of its /proc link; pid 0 means the caller.
// Empty when the link cannot be read, which the wait in Netns::Netns counts as not ready yet.
std::string netns_link(pid_t pid)
{
    char buf[128] = "";
    std::string path = pid ? "/proc/" + std::to_string(pid) + "/ns/net" : "/proc/self/ns/net";
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

} // namespace

// The redirection puts the command's error text into out, and so into the exception.
void must(const std::string &cmd)
{
    std::string out;
    if (harness::sh(cmd + " 2>&1", &out) != 0)
        throw std::runtime_error("failed: " + cmd + ": " + out);
}

bool use_nft_backend(const std::string &root, const std::string &portal_ip)
{
    std::string cfm = harness::bin("cfm") + " set ";
    return harness::sh(cfm + "portal.module.backend nft", nullptr, root) == 0 &&
           harness::sh(cfm + "portal.nft.interfaces " + shq("{\"Guest\":\"br0\"}"), nullptr,
                       root) == 0 &&
           harness::sh(cfm + "lan.portal_ip " + shq(portal_ip), nullptr, root) == 0;
}

void enter_router_namespaces()
{
    harness::enter_private_netns();
    // The recursive MS_PRIVATE keeps the bind mount below from propagating back to the host's
    // mount namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
        throw std::runtime_error("cannot make a private mount namespace");
    // the resolver of every process of the test knows the outside host
    std::string hosts = "/tmp/nft-hosts-" + std::to_string(getpid());
    write_file(hosts, "127.0.0.1 localhost\n10.9.0.2 outside.test\n");
    int rc = mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr);
    // The bind mount holds on to the file itself, so its name can go at once; doing it before rc
    // is looked at also removes it when the mount failed.
    unlink(hosts.c_str());
    if (rc != 0)
        throw std::runtime_error("cannot put the test's /etc/hosts in place");
}

Netns::Netns()
{
    // unshare replaces itself with sleep under the same pid, so holder_->pid() names the namespace
    // for as long as sleep runs.
    holder_ = std::make_unique<harness::Process>(
        std::vector<std::string>{"/usr/bin/unshare", "--net", "--", "/bin/sleep", "100000"});
    std::string mine = netns_link(0);
    pid_t pid = holder_->pid();
    // the holder is in its namespace once its link differs from ours and
    // unshare has made way for sleep
    if (!harness::wait_until([&] {
            std::string comm;
            std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> comm;
            std::string link = netns_link(pid);
            return !link.empty() && link != mine && comm == "sleep";
        }))
        throw std::runtime_error("the namespace holder did not start");
    // A new network namespace starts with its loopback interface down.
    must(enter() + "ip link set lo up");
}

std::string Netns::enter() const
{
    return "nsenter --net=/proc/" + std::to_string(holder_->pid()) + "/ns/net ";
}

int Guest::sh(const std::string &cmd, std::string *out) const
{
    // The inner sh -c keeps pipes, redirections and command lists in the guest's namespace;
    // without it the outer shell would run part of them in the router's.
    return harness::sh(ns.enter() + "sh -c " + shq(cmd), out);
}

Answer Guest::http(const std::string &url) const
{
    std::string out;
    // The -w text puts a newline, the status and the redirect target after the body. "outside web
    // server\n\n200 " splits at the last newline into the body with its own newline kept, code
    // "200" and an empty location.
    sh("curl -g -k -s --connect-timeout 2 --max-time 5 --resolve outside:80:10.9.0.2 "
       "--resolve outside:443:10.9.0.2 -w "
       "'\\n%{http_code} %{redirect_url}' " +
           shq(url),
       &out);
    Answer a;
    size_t nl = out.rfind('\n');
    std::string tail = nl == std::string::npos ? out : out.substr(nl + 1);
    a.body = nl == std::string::npos ? "" : out.substr(0, nl);
    size_t sp = tail.find(' ');
    a.code = tail.substr(0, sp);
    a.location = sp == std::string::npos ? "" : tail.substr(sp + 1);
    return a;
}

std::string way_out(const Guest &g, const std::string &login)
{
    Answer a = g.http("http://outside/");
    std::string web = "answer " + a.code;
    if (a.code == "302" && a.location.rfind(login + "http%3A%2F%2Foutside%3A80%2F&rd=", 0) == 0)
        web = "redirected";
    else if (a.code == "200" && a.body == kPage80)
        web = "reached";
    return web + (g.connects(kOutsideIp, 8081) ? "/connects" : "/blocked");
}

std::string way_out6(const Guest &g, const std::string &login)
{
    std::string out;
    g.sh("curl -g -s --connect-timeout 2 --max-time 5 -w '\\n%{http_code} %{redirect_url}' "
         "'http://[fd09::2]/'",
         &out);
    // Without a newline rfind gives npos, and npos + 1 wraps to 0, so the whole output becomes the
    // tail.
    std::string tail = out.substr(out.rfind('\n') + 1);
    std::string code = tail.substr(0, tail.find(' '));
    std::string location = tail.find(' ') == std::string::npos ? "" : tail.substr(tail.find(' ') + 1);
    std::string web = code == "302"                    ? "diverted"
                      : code == "200" && out.rfind(kPage80, 0) == 0 ? "reached"
                                                                         : "answer " + code;
    // With an empty login the target is not looked at and a 302 stays "diverted".
    if (code == "302" && !login.empty())
        web = location.rfind(login + "http%3A%2F%2F%5Bfd09%3A%3A2%5D%3A80%2F&rd=", 0) == 0
                  ? "redirected"
                  : "302 to " + location;
    // timeout exits with 124 when the second runs out, which tells dropped packets from a refused
    // connection; other failures count as "reset".
    int rc = g.sh("timeout 1 bash -c 'exec 3<>/dev/tcp/fd09::2/8081' 2>/dev/null");
    std::string tcp = rc == 0 ? "connects" : rc == 124 ? "times out" : "reset";
    // a datagram to a closed port: the outside host answers "port
    // unreachable", the portal "administratively prohibited"
    g.sh("python3 -c '\n"
         "import socket\n"
         "s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
         "s.settimeout(1)\n"
         "s.connect((\"fd09::2\", 9))\n"
         "s.send(b\"x\")\n"
         "try:\n"
         "    s.recv(1)\n"
         "    print(\"answers\")\n"
         "except ConnectionRefusedError:\n"
         "    print(\"answers\")\n"
         "except PermissionError:\n"
         "    print(\"prohibited\")\n"
         "except socket.timeout:\n"
         "    print(\"silent\")\n"
         "'",
         &out);
    std::string other = out.substr(0, out.find('\n'));
    return web + "/" + tcp + "/" + other;
}

// bash is named because /dev/udp is a redirection of its own, not a device file. A failed send
// does not end the loop.
std::unique_ptr<harness::Process> keep_busy(const Guest &g)
{
    return std::make_unique<harness::Process>(std::vector<std::string>{
        "/usr/bin/nsenter", "--net=/proc/" + std::to_string(g.ns.pid()) + "/ns/net", "/bin/bash",
        "-c", "while :; do echo x > /dev/udp/10.9.0.2/9; sleep 0.3; done"});
}

// A refusal and a timeout both give false; way_out6 is the probe that tells them apart.
bool Guest::connects(const std::string &ip, int port) const
{
    return sh("timeout 2 bash -c 'exec 3<>/dev/tcp/" + ip + "/" + std::to_string(port) +
              "' 2>/dev/null") == 0;
}

Net::Net(const std::string &dir)
{
    must("ip link add br0 type bridge");
    must("ip addr add 192.168.0.1/24 dev br0");
    // nodad skips duplicate address detection, so the address is usable at once instead of staying
    // tentative.
    must("ip -6 addr add fd00::1/64 dev br0 nodad");
    must("ip link set br0 up");
    // every ICMPv6 error is sent (the tests count on each answer)
    must("sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 "
         "net.ipv6.icmp.ratelimit=0");

    std::string out = outside_.enter();
    // The peer is created straight in the outside namespace, found through the holder's pid, so
    // the name eth0 cannot clash with one here.
    must("ip link add up0 type veth peer name eth0 netns " + std::to_string(outside_.pid()));
    must("ip addr add 10.9.0.1/24 dev up0");
    must("ip -6 addr add fd09::1/64 dev up0 nodad");
    must("ip link set up0 up");
    must(out + "ip addr add 10.9.0.2/24 dev eth0");
    must(out + "sysctl -qw net.ipv6.icmp.ratelimit=0");
    must(out + "ip -6 addr add fd09::2/64 dev eth0 nodad");
    must(out + "ip link set eth0 up");
    must(out + "ip route add default via 10.9.0.1");
    must(out + "ip -6 route add default via fd09::1");

    for (auto [port, page] : {std::pair<int, const char *>{80, kPage80}, {8081, kPage8081}}) {
        std::string root = dir + "/www" + std::to_string(port);
        must("mkdir -p " + shq(root));
        write_file(root + "/index.html", page);
        servers_.push_back(std::make_unique<harness::Process>(std::vector<std::string>{
            "/usr/bin/nsenter", "--net=/proc/" + std::to_string(outside_.pid()) + "/ns/net",
            "/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind",
            "::", "--directory", root}));
        std::string url = "http://10.9.0.2:" + std::to_string(port) + "/";
        // The check runs from the router's namespace over IPv4, so it also proves the up0 link and
        // that the "::" socket takes IPv4 peers.
        if (!harness::wait_until(
                [&] { return harness::sh("curl -sf --max-time 2 " + url + " >/dev/null") == 0; },
                15000))
            throw std::runtime_error("the outside web server on " + url + " did not start");
    }
    add_guest(10);
}

Dns::Dns(Net &net, const std::string &root) : root_(root), hosts_(root + "/upstream.hosts")
{
    std::string out = "nsenter --net=/proc/" + std::to_string(net.outside_pid()) + "/ns/net ";
    must(out + "ip addr add 10.9.0.3/24 dev eth0");
    must(out + "ip -6 addr add fd09::3/64 dev eth0 nodad");
    // The file has to exist before the upstream starts with it; answer() fills it later.
    write_file(hosts_, "");
    // -k keeps dnsmasq in the foreground, and nsenter becomes dnsmasq without a fork, so the
    // SIGHUP from answer() reaches it.
    upstream_ = std::make_unique<harness::Process>(std::vector<std::string>{
        "/usr/bin/nsenter", "--net=/proc/" + std::to_string(net.outside_pid()) + "/ns/net",
        "/usr/sbin/dnsmasq", "-k", "--user=root", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
        "--addn-hosts=" + hosts_, "--local-ttl=1", "--listen-address=10.9.0.2",
        "--bind-interfaces", "--pid-file=" + root + "/upstream.pid"});
    must("mkdir -p " + shq(root + "/var/run/dnsmasq.d"));
    // This one daemonizes, so must returns once it is up, and the pid file is how the destructor
    // finds it.
    must("dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --server=10.9.0.2 "
         "--listen-address=192.168.0.1 --bind-interfaces --conf-dir=" +
         shq(root + "/var/run/dnsmasq.d") + " --pid-file=" + shq(root + "/var/run/dnsmasq.pid"));
    if (!harness::wait_until([&] {
            // dig exits with 0 on any reply, even one that refuses the unknown name, so this tests
            // that the server answers, not what it says.
            return harness::sh("dig +time=1 +tries=1 @10.9.0.2 nothing.test >/dev/null") == 0;
        }))
        throw std::runtime_error("the upstream dnsmasq did not start");
}

Dns::~Dns()
{
    // the router's dnsmasq, started here (or again by the walled garden)
    harness::sh("kill $(cat " + shq(root_ + "/var/run/dnsmasq.pid") + ") 2>/dev/null");
    upstream_.reset();
}

// SIGHUP makes dnsmasq read the hosts file again, so the text must be written first. The call does
// not wait for that, and the router's dnsmasq may still give a cached answer until its one second
// is over.
void Dns::answer(const std::string &text)
{
    write_file(hosts_, text);
    upstream_->signal(SIGHUP);
}

std::string Dns::lookup(const Guest &g, const std::string &name, const char *type) const
{
    std::string out;
    g.sh(std::string("dig +short +time=1 +tries=1 @192.168.0.1 ") + type + " " + shq(name),
         &out);
    return out;
}

// http.server logs its requests to stderr. Another port gives an index past the end, so at()
// throws.
std::string Net::web_log(int port) const
{
    // the servers are started in the order of their ports
    return servers_.at(port == 80 ? 0 : port == 8081 ? 1 : servers_.size())->err();
}

Net::~Net()
{
    servers_.clear();
    guests_.clear();
    // Deleting one end of a veth pair removes the other too.
    harness::sh("ip link del br0 2>/dev/null; ip link del up0 2>/dev/null");
}

Guest &Net::add_guest(int n)
{
    auto g = std::make_unique<Guest>();
    std::string num = std::to_string(n);
    g->name = "g" + num;
    g->ip = "192.168.0." + num;
    g->mac = "02:00:00:00:00:" + num;
    std::string in = g->ns.enter(), port = "vg" + num;
    must("ip link add " + port + " type veth peer name eth0 netns " + std::to_string(g->ns.pid()));
    must("ip link set " + port + " master br0 up");
    must(in + "ip link set eth0 address " + g->mac);
    must(in + "ip addr add " + g->ip + "/24 dev eth0");
    must(in + "ip -6 addr add fd00::" + num + "/64 dev eth0 nodad");
    must(in + "ip link set eth0 up");
    must(in + "ip route add default via 192.168.0.1");
    must(in + "ip -6 route add default via fd00::1");
    guests_.push_back(std::move(g));
    return *guests_.back();
}

} // namespace rig
