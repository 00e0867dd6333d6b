/* DHCP and DHCPv6 option rules as a file in a folder dnsmasq reads with
 * --dhcp-optsdir (dhcp_option.h). */
#include "dhcp_option.h"

#include "bounded_str.h"
#include "rules_file.h"
#include "sys.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{

const char *const kOptsDir = "/var/run/dhcp-opts";
const char *const kOptsFile = "portal.opts";
const char *const kPidFile = "/var/run/dnsmasq.pid";

bool dhcp_valid_code(int code)
{
    return code >= 1 && code <= 254;
}

/* DHCPv6 option codes are 16 bits wide; 0 is reserved. */
bool dhcp6_valid_code(int code)
{
    return code >= 1 && code <= 65535;
}

/* What a line of the file begins with before its first comma: "CODE" for a
 * DHCPv4 option, "option6:CODE" for a DHCPv6 one. */
std::string dhcp_key(int code, bool v6)
{
    return (v6 ? "option6:" : "") + std::to_string(code);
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

/* The key of a line of the file (dhcp_key), or "" when it has no comma. */
std::string dhcp_line_key(const std::string &line)
{
    size_t comma = line.find(',');
    return comma == std::string::npos ? "" : line.substr(0, comma);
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

/* Rewrites the file without the key's line and, when text is given, with
 * the new line at the end. Nothing is written when the line is already so. */
int dhcp_rewrite(const std::string &key, const char *text)
{
    char dir[512];
    if (dhcp_option_dir(dir, sizeof(dir)) != 0)
        return -1;
    std::string wanted = text ? key + ",\"" + text + "\"" : "";
    std::string old;
    int rc = rules_file_edit(dir, kOptsFile, [&](std::vector<std::string> &lines) {
        std::vector<std::string> kept;
        for (const std::string &line : lines) {
            if (line.empty())
                continue;
            if (dhcp_line_key(line) == key)
                old = line;
            else
                kept.push_back(line);
        }
        if (old == wanted)
            return false;
        if (text)
            kept.push_back(wanted);
        lines.swap(kept);
        return true;
    });
    // an option that was handed out before stays with dnsmasq until it reloads
    if (rc == 0 && !old.empty() && old != wanted)
        dhcp_reload_dnsmasq();
    return rc;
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
    return dhcp_rewrite(dhcp_key(code, false), text);
}

int dhcp_option_del(int code)
{
    if (!dhcp_valid_code(code))
        return -1;
    return dhcp_rewrite(dhcp_key(code, false), nullptr);
}

int dhcp_option6_set_text(int code, const char *text)
{
    if (!dhcp6_valid_code(code) || !dhcp_valid_text(text))
        return -1;
    return dhcp_rewrite(dhcp_key(code, true), text);
}

int dhcp_option6_del(int code)
{
    if (!dhcp6_valid_code(code))
        return -1;
    return dhcp_rewrite(dhcp_key(code, true), nullptr);
}
