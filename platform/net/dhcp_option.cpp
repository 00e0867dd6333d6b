/* DHCP option rules as a file in a folder dnsmasq reads with --dhcp-optsdir
 * (dhcp_option.h). */
#include "dhcp_option.h"

#include "bounded_str.h"
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace
{

const char *const kOptsDir = "/var/run/dhcp-opts";
const char *const kOptsFile = "portal.opts";
const char *const kPidFile = "/var/run/dnsmasq.pid";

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

bool dhcp_valid_code(int code)
{
    return code >= 1 && code <= 254;
}

bool dhcp_valid_text(const char *text)
{
    if (!text)
        return false;
    size_t len = strlen(text);
    if (len == 0 || len > 255)
        return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '#')
            return false;
    }
    return true;
}

/* The code a line of the file is for, or 0. */
int dhcp_line_code(const std::string &line)
{
    char *end = nullptr;
    long code = strtol(line.c_str(), &end, 10);
    return end && *end == ',' && code >= 1 && code <= 254 ? (int)code : 0;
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

/* SIGHUP to the dnsmasq of the pid file, when there is one and it is a
 * dnsmasq (a stale pid file may name any process by now, and SIGHUP ends
 * most of them). */
void dhcp_reload_dnsmasq()
{
    char path[512];
    if (root_path(path, sizeof(path), kPidFile) != 0)
        return;
    long pid = 0;
    {
        std::ifstream in(path);
        if (!(in >> pid) || pid <= 1)
            return;
    }
    std::string comm;
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::getline(in, comm);
    }
    if (comm == "dnsmasq")
        kill((pid_t)pid, SIGHUP);
}

/* Rewrites the file without the code's line and, when text is given, with
 * the new line at the end. Nothing is written when the line is already so. */
int dhcp_rewrite(int code, const char *text)
{
    char dir[512];
    if (dhcp_option_dir(dir, sizeof(dir)) != 0 || make_dirs(dir, 0755) != 0)
        return -1;
    std::string base(dir);
    Fd lock(open((base + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.fd < 0)
        return -1;
    while (flock(lock.fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return -1;
    }
    std::string path = base + "/" + kOptsFile;
    std::string wanted = text ? std::to_string(code) + ",\"" + text + "\"" : "";
    std::string kept, old;
    {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            if (line.empty())
                continue;
            if (dhcp_line_code(line) == code)
                old = line;
            else
                kept += line + "\n";
        }
    }
    if (old == wanted)
        return 0;
    if (text)
        kept += wanted + "\n";

    std::string tmp = base + "/." + kOptsFile + ".tmp-" + std::to_string(getpid());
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
    // an option that was handed out before stays with dnsmasq until it reloads
    if (!old.empty())
        dhcp_reload_dnsmasq();
    return 0;
}

} // namespace

int dhcp_option_dir(char *out, size_t size)
{
    return root_path(out, size, kOptsDir);
}

int dhcp_option_set_text(int code, const char *text)
{
    if (!dhcp_valid_code(code) || !dhcp_valid_text(text))
        return -1;
    return dhcp_rewrite(code, text);
}

int dhcp_option_del(int code)
{
    if (!dhcp_valid_code(code))
        return -1;
    return dhcp_rewrite(code, nullptr);
}
