/* The table "inet admitd" and its chains' rules.
 *
 * Sets: ifaces (the portal interfaces), white_mac, white_ip, white_url and
 * white_url6 (the white-listed URLs' addresses, put there by dnsmasq's
 * nftset= as it answers for their domains, each for an hour), auth_users and temp_users (admissions and
 * temporary passes bound to a device: IPv4 . MAC), auth_ips and temp_ips
 * (those whose documents named no MAC: the IPv4 alone), active (admitted
 * clients seen lately, renewed by their traffic), active6 (the MACs of
 * auth_macs seen lately over IPv6), dns4 and dns6 (the
 * per-source meters of held clients' DNS) and stamp (one element: a table
 * without it was flushed by someone else).
 *
 * Chains, filled while the portal is on and has interfaces:
 *
 *   activity  (prerouting, mangle)  an admitted client's packets renew its
 *             element of @active for "AgingTime" seconds, and the IPv6
 *             packets of a MAC in @auth_macs (but neighbour discovery and
 *             multicast listener reports) its element of @active6
 *   diverted  (prerouting, mangle)  a connection that carries the portal's
 *             mark (diverted while its client was held) is reset once the
 *             client is admitted or passed
 *   intercept (prerouting, dstnat)  held clients' TCP 80 goes to the portal
 *             address and "RedirectPort", TCP 443 to the portal address,
 *             443, for IPv6 to the portal's IPv6 address ("portal.ipv6");
 *             all get the portal's conntrack mark
 *   gate      (forward, filter)     held clients' forwarded traffic is
 *             dropped (IPv4) or rejected (IPv6: TCP with a reset, the
 *             rest with ICMPv6 "administratively prohibited")
 *   guard     (input, filter)       held clients reach the router only for
 *             DHCP, neighbour discovery, DNS (per-source rate limit) and the
 *             portal's own ports on the portal addresses; everything else is
 *             rejected, IPv4 and IPv6
 *
 * A client on a portal interface passes when its MAC or IP is white-listed,
 * or its IP and MAC are admitted or passed together, or its IP is admitted
 * or passed by a document without a MAC; its IPv6 passes when its MAC has an
 * admission or pass bound to it; web traffic to the white-listed
 * URLs' addresses passes too. */
#include "km_nft.h"

#include <stdio.h>

namespace kmod
{
namespace nft
{

const unsigned kDivertMark = 0x08000000;

const char kTableDef[] =
    "table inet admitd {\n"
    "  set ifaces { type ifname; }\n"
    "  set white_mac { type ether_addr; }\n"
    "  set white_ip { type ipv4_addr; }\n"
    "  set white_url { type ipv4_addr; flags timeout; timeout 3600s; }\n"
    "  set white_url6 { type ipv6_addr; flags timeout; timeout 3600s; }\n"
    "  set auth_users { type ipv4_addr . ether_addr; flags timeout; }\n"
    "  set auth_ips { type ipv4_addr; flags timeout; }\n"
    "  set temp_users { type ipv4_addr . ether_addr; flags timeout; }\n"
    "  set temp_ips { type ipv4_addr; flags timeout; }\n"
    "  set auth_macs { type ether_addr; flags timeout; }\n"
    "  set active { type ipv4_addr; size 131072; flags dynamic, timeout; }\n"
    "  set active6 { type ether_addr; size 131072; flags dynamic, timeout; }\n"
    "  set dns4 { type ipv4_addr; size 65536; flags dynamic, timeout; timeout 60s; }\n"
    "  set dns6 { type ipv6_addr; size 65536; flags dynamic, timeout; timeout 60s; }\n"
    "  set stamp { type mark; elements = { 1 }; }\n"
    "  chain activity { type filter hook prerouting priority mangle; }\n"
    "  chain diverted { type filter hook prerouting priority mangle; }\n"
    "  chain intercept { type nat hook prerouting priority dstnat; }\n"
    "  chain gate { type filter hook forward priority filter; }\n"
    "  chain guard { type filter hook input priority filter; }\n"
    "}\n";

namespace
{

/* The admitted and the passed: IPv4 and MAC together, or the IPv4 alone. */
const char *const kAdmitted[] = {
    "ip saddr . ether saddr @auth_users",
    "ip saddr @auth_ips",
    "ip saddr . ether saddr @temp_users",
    "ip saddr @temp_ips",
    // IPv6 by device: a MAC with an admission or pass bound to it
    "meta nfproto ipv6 ether saddr @auth_macs",
};

/* What lets a client on a portal interface through, in the holding chains
 * (the white-listed URLs only where traffic goes on past the router). */
const char *const kPasses[] = {
    "iifname != @ifaces",
    "ether saddr @white_mac",
    "ip saddr @white_ip",
};

/* How many DNS packets a held client may send the router: a name lookup
 * now and then, not a tunnel. */
const char kDnsLimit[] = "limit rate 20/second burst 60 packets";

std::string hex(unsigned v)
{
    char b[16];
    snprintf(b, sizeof(b), "0x%08x", v);
    return b;
}

} // namespace

bool rules_differ(const Model &a, const Model &b)
{
    if (a.enabled != b.enabled || a.aging_time != b.aging_time || a.capi_port != b.capi_port ||
        a.portal_ip6 != b.portal_ip6 || a.ifaces.size() != b.ifaces.size())
        return true;
    for (size_t i = 0; i < a.ifaces.size(); i++) {
        const Iface &x = a.ifaces[i], &y = b.ifaces[i];
        if (x.dev != y.dev || x.item.ip != y.item.ip || x.item.port != y.item.port)
            return true;
    }
    return false;
}

std::string rules(const Model &m)
{
    std::string t;
    for (const char *chain : {"activity", "diverted", "intercept", "gate", "guard"})
        t += std::string("flush chain inet admitd ") + chain + "\n";
    t += "flush set inet admitd ifaces\n";
    if (m.aging_time > 0) {
        std::string timeout = " timeout " + std::to_string(m.aging_time) + "s }\n";
        for (int i = 0; i < 2; i++)
            t += std::string("add rule inet admitd activity ") + kAdmitted[i] +
                 " update @active { ip saddr" + timeout;
        // a device's IPv6 keeps its admissions alive (a dual-stack guest may
        // go over IPv6 alone for a long while); the link's upkeep (neighbour
        // discovery, multicast listener reports) is no traffic, as ARP is
        // none for IPv4
        t += "add rule inet admitd activity icmpv6 type { nd-router-solicit, "
             "nd-neighbor-solicit, nd-neighbor-advert, mld-listener-report, mld-listener-done, "
             "mld2-listener-report } return\n";
        t += std::string("add rule inet admitd activity ") + kAdmitted[4] +
             " update @active6 { ether saddr" + timeout;
    }
    if (!m.enabled || m.ifaces.empty())
        return t; // nothing is held
    std::string devs;
    for (const Iface &i : m.ifaces)
        devs += (devs.empty() ? "\"" : ", \"") + i.dev + "\"";
    t += "add element inet admitd ifaces { " + devs + " }\n";
    const std::string mark = hex(kDivertMark);
    // A connection diverted while its client was held stays diverted for
    // its life (browsers open spare ones ahead of need and reuse them).
    // Once the client is let through, such a connection is reset, and the
    // client's next one goes where it meant to. Only the portal's own mark
    // says a connection was diverted: other tables' DNAT (port forwards,
    // proxies) is left alone. The reset is made before the connection's NAT
    // applies, so that it comes from the address the client meant.
    for (const char *admitted : kAdmitted)
        t += "add rule inet admitd diverted ct mark and " + mark + " != 0 iifname @ifaces " +
             admitted + " meta l4proto tcp reject with tcp reset\n";
    for (const char *chain : {"intercept", "gate", "guard"}) {
        std::string add = std::string("add rule inet admitd ") + chain + " ";
        for (const char *pass : kPasses)
            t += add + pass + " return\n";
        for (const char *admitted : kAdmitted)
            t += add + admitted + " return\n";
        std::string name = chain;
        if (name != "guard")
            t += add + "ip daddr @white_url tcp dport { 80, 443 } return\n";
        if (name != "guard")
            t += add + "ip6 daddr @white_url6 tcp dport { 80, 443 } return\n";
        if (name == "gate") {
            // IPv6 fails fast; IPv4 is dropped
            t += add + "meta nfproto ipv6 meta l4proto tcp reject with tcp reset\n";
            t += add + "meta nfproto ipv6 reject with icmpv6 admin-prohibited\n";
            t += add + "drop\n";
        } else if (name == "intercept") {
            // the router's own addresses are the guard's business
            t += add + "fib daddr type local return\n";
            for (const Iface &i : m.ifaces) {
                if (i.item.ip.empty())
                    continue; // held before its setting is known: no portal to divert to
                std::string dev = add + "iifname \"" + i.dev + "\" tcp dport ";
                std::string marked = " ct mark set ct mark or " + mark + " dnat ip to " + i.item.ip;
                t += dev + "80" + marked + ":" + std::to_string(i.item.port) + "\n";
                t += dev + "443" + marked + ":443\n";
                if (m.portal_ip6.empty())
                    continue;
                std::string dev6 = add + "iifname \"" + i.dev + "\" meta nfproto ipv6 tcp dport ";
                std::string marked6 =
                    " ct mark set ct mark or " + mark + " dnat ip6 to [" + m.portal_ip6 + "]";
                t += dev6 + "80" + marked6 + ":" + std::to_string(i.item.port) + "\n";
                t += dev6 + "443" + marked6 + ":443\n";
            }
        } else {
            t += add + "udp dport { 67, 547 } accept\n";
            t += add + "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } "
                       "accept\n";
            t += add +
                 "meta nfproto ipv4 meta l4proto { tcp, udp } th dport 53 update @dns4 { ip "
                 "saddr " +
                 std::string(kDnsLimit) + " } accept\n";
            t += add +
                 "meta nfproto ipv6 meta l4proto { tcp, udp } th dport 53 update @dns6 { "
                 "ip6 saddr " +
                 std::string(kDnsLimit) + " } accept\n";
            std::set<std::string> services, services6;
            for (const Iface &i : m.ifaces) {
                if (i.item.ip.empty())
                    continue;
                // the redirect, the fixed page, the login web server and the
                // captive-portal API
                for (int port : {i.item.port, 443, 80, m.capi_port})
                    if (port > 0) {
                        services.insert(i.item.ip + " . " + std::to_string(port));
                        if (!m.portal_ip6.empty())
                            services6.insert(m.portal_ip6 + " . " + std::to_string(port));
                    }
            }
            for (const auto &[proto, set] : {std::make_pair("ip", &services),
                                             std::make_pair("ip6", &services6)}) {
                std::string list;
                for (const std::string &s : *set)
                    list += (list.empty() ? "" : ", ") + s;
                if (!list.empty())
                    t += add + proto + " daddr . tcp dport { " + list + " } accept\n";
            }
            t += add + "meta l4proto tcp reject with tcp reset\n";
            t += add + "reject with icmpx admin-prohibited\n";
        }
    }
    return t;
}

} // namespace nft
} // namespace kmod
