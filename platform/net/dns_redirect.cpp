/* DNS redirect rules as a hosts file in a folder dnsmasq watches
 * (dns_redirect.h). */
#include "dns_redirect.h"

#include "bounded_str.h"
#include "sys.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

const char *const kHostsDir = "/var/run/dns-redirect";
const char *const kHostsFile = "portal.hosts";

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd); // also drops the flock
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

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

bool write_all(int fd, const std::string &text)
{
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= (size_t)n;
    }
    return true;
}

/* Rewrites the hosts file without the host's rule and, when address is
 * given, with the new rule at the end. */
int dns_rewrite(const char *host, const char *address)
{
    char dir[512];
    if (dns_redirect_hostsdir(dir, sizeof(dir)) != 0 || make_dirs(dir, 0755) != 0)
        return -1;
    std::string base(dir);
    Fd lock(open((base + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.fd < 0)
        return -1;
    while (flock(lock.fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return -1;
    }
    std::string path = base + "/" + kHostsFile;
    std::string kept;
    {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string addr, name;
            fields >> addr >> name;
            if (addr.empty() || (!name.empty() && dns_same_host(name, host)))
                continue;
            kept += line + "\n";
        }
    }
    if (address)
        kept += std::string(address) + " " + host + "\n";

    // a hidden name: dnsmasq reads none of the folder's dot files
    std::string tmp = base + "/." + kHostsFile + ".tmp-" + std::to_string(getpid());
    {
        Fd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (out.fd < 0)
            return -1;
        if (!write_all(out.fd, kept) || fsync(out.fd) != 0) {
            unlink(tmp.c_str());
            return -1;
        }
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

} // namespace

int dns_redirect_hostsdir(char *out, size_t size)
{
    return root_path(out, size, kHostsDir);
}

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
