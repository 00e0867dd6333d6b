/* DNS redirect rules as a hosts file in a folder dnsmasq watches
 * (dns_redirect.h). */
#include "dns_redirect.h"

#include "bounded_str.h"
#include "rules_file.h"
#include "sys.h"

#include <arpa/inet.h>
#include <string.h>
#include <strings.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{

const char *const kHostsDir = "/var/run/dns-redirect";
const char *const kHostsFile = "portal.hosts";

// Letters, digits, "-", "." and "_" only, up to 253 characters. As white space is refused, a name
// can neither split into two fields nor start another line of the hosts file.
bool dns_valid_host(const char *host)
{
    if (!host)
        return false;
    size_t len = strlen(host);
    if (len == 0 || len > 253 || host[0] == '-' || host[0] == '.')
        return false;
    for (size_t i = 0; i < len; i++) {
        char c = host[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Only dotted IPv4 passes; inet_pton refuses short forms such as "10.1" and any trailing text.
bool dns_valid_address(const char *address)
{
    struct in_addr a;
    return address && inet_pton(AF_INET, address, &a) == 1;
}

/* Names compare without regard to case, as DNS does. */
bool dns_same_host(const std::string &a, const char *b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

/* Rewrites the hosts file without the host's rule and, when address is
 * given, with the new rule at the end. */
int dns_rewrite(const char *host, const char *address)
{
    char dir[512];
    if (dns_redirect_hostsdir(dir, sizeof(dir)) != 0)
        return -1;
    return rules_file_edit(dir, kHostsFile, [&](std::vector<std::string> &lines) {
        std::vector<std::string> kept;
        for (const std::string &line : lines) {
            std::istringstream fields(line);
            std::string addr, name;
            fields >> addr >> name;
            // Blank lines go as well. Only the first name after the address is compared, so a line
            // that has the host as a second name stays, as does an address without a name.
            if (addr.empty() || (!name.empty() && dns_same_host(name, host)))
                continue;
            kept.push_back(line);
        }
        if (address)
            kept.push_back(std::string(address) + " " + host);
        lines.swap(kept);
        // The file is written even when nothing changed, so deleting a host that has no rule still
        // succeeds.
        return true;
    });
}

} // namespace

int dns_redirect_hostsdir(char *out, size_t size)
{
    return root_path(out, size, kHostsDir);
}

// Adding a host that already has a rule replaces it: the old line goes and the new one is put
// last, under a single lock.
int add_dns_redirect_rule(const char *host, const char *address)
{
    if (!dns_valid_host(host) || !dns_valid_address(address))
        return -1;
    return dns_rewrite(host, address);
}

int del_dns_redirect_rule(const char *host)
{
    if (!dns_valid_host(host))
        return -1;
    return dns_rewrite(host, nullptr);
}
