/* The walled garden's domains as a dnsmasq configuration file
 * (dns_garden.h). */
#include "dns_garden.h"

#include "log.h"
#include "rules_file.h"
#include "sys.h"

#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace
{

const char *const kLog = "portal";
const char *const kConfDir = "/var/run/dnsmasq.d";
const char *const kConfFile = "portal-garden.conf";
const char *const kPidFile = "/var/run/dnsmasq.pid";
const char *const kSets = "4#inet#admitd#white_url,6#inet#admitd#white_url6";

bool valid_name(const std::string &name)
{
    if (name.empty() || name.size() > 253)
        return false;
    bool name_like = false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        std::string label = name.substr(start, dot == std::string::npos ? std::string::npos
                                                                         : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label) {
            if (!isalnum((unsigned char)c) && c != '-')
                return false;
            if (!isdigit((unsigned char)c))
                name_like = true;
        }
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return name_like;
}

void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

/* The pid of the dnsmasq the pid file names; 0 when it names none. */
long dnsmasq_pid()
{
    long pid = 0;
    {
        std::ifstream in(root_path(kPidFile));
        if (!(in >> pid) || pid <= 1)
            return 0;
    }
    std::string comm;
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::getline(in, comm);
    return comm == "dnsmasq" ? pid : 0;
}

/* Ends the dnsmasq of the pid file and starts it again with its own command
 * line; nothing when the pid file names no dnsmasq. */
void restart_dnsmasq()
{
    long pid = dnsmasq_pid();
    if (!pid)
        return;
    std::string proc = "/proc/" + std::to_string(pid);
    std::vector<std::string> argv;
    {
        std::ifstream in(proc + "/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t i = 0; i < all.size();) {
            size_t end = all.find('\0', i);
            if (end == std::string::npos)
                end = all.size();
            argv.push_back(all.substr(i, end - i));
            i = end + 1;
        }
    }
    if (argv.empty() || kill((pid_t)pid, SIGTERM) != 0)
        return;
    // it must let its ports go before the new one binds them
    for (int i = 0; i < 300 && kill((pid_t)pid, 0) == 0; i++)
        sleep_ms(10);
    std::vector<char *> args; // made before the fork: a child of threads may not allocate
    for (std::string &a : argv)
        args.push_back(&a[0]);
    args.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) {
        PROD_DBG_ERR(kLog, "dnsmasq could not be started again (fork failed)");
        return;
    }
    if (child == 0) {
        // a grandchild, so that the new dnsmasq is nobody's child here
        setsid();
        if (fork() != 0)
            _exit(0);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    PROD_DBG_DBG(kLog, "dnsmasq restarted to read the walled garden's domains");
}

} // namespace

int dns_garden_refresh()
{
    long pid = dnsmasq_pid();
    if (!pid)
        return 0;
    if (kill((pid_t)pid, SIGHUP) != 0)
        return -1;
    PROD_DBG_DBG(kLog, "dnsmasq told to forget its cached answers: the walled garden fills again");
    return 0;
}

std::string dns_garden_dir()
{
    return root_path(kConfDir);
}

std::string dns_garden_domain(const std::string &url)
{
    std::string s = url;
    size_t scheme = s.find("://");
    if (scheme != std::string::npos)
        s = s.substr(scheme + 3);
    s = s.substr(0, s.find_first_of("/?#"));
    if (s.find('@') != std::string::npos || s.find('[') != std::string::npos)
        return "";
    s = s.substr(0, s.find(':'));
    if (s.rfind("*.", 0) == 0)
        s = s.substr(2);
    else if (s.rfind(".", 0) == 0)
        s = s.substr(1);
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return valid_name(s) ? s : "";
}

int dns_garden_set(const std::vector<std::string> &domains)
{
    std::vector<std::string> wanted;
    for (const std::string &d : domains) {
        if (!valid_name(d))
            return -1;
        wanted.push_back("nftset=/" + d + "/" + kSets);
    }
    // the sets keep an address an hour; no cached answer outlives it
    // unseen (answers from the cache are not put in the sets again)
    if (!wanted.empty())
        wanted.push_back("max-cache-ttl=3600");
    bool changed = false;
    std::string dir = dns_garden_dir();
    int rc = rules_file_edit(dir.c_str(), kConfFile, [&](std::vector<std::string> &lines) {
        if (lines == wanted)
            return false;
        lines = wanted;
        changed = true;
        return true;
    });
    if (rc == 0 && changed)
        restart_dnsmasq();
    return rc;
}
