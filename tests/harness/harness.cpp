#include "harness.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef PROJECT_BIN_DIR
#error "PROJECT_BIN_DIR must name the folder of the built programs"
#endif

namespace harness
{

std::string bin(const std::string &name)
{
    return std::string(PROJECT_BIN_DIR) + "/" + name;
}

bool wait_until(const std::function<bool()> &pred, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void enter_private_netns()
{
    if (unshare(CLONE_NEWNET) != 0)
        throw std::runtime_error(std::string("unshare(CLONE_NEWNET): ") + strerror(errno));
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr = {};
    memcpy(ifr.ifr_name, "lo", 3);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0)
        throw std::runtime_error("cannot read lo");
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
        throw std::runtime_error("cannot bring lo up");
    close(fd);
}

static std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TempRoot::TempRoot(bool set_env)
{
    char tmpl[] = "/tmp/rt-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    for (const char *d : {"/var/run", "/var/log", "/cfg", "/etc", "/webroot"})
        sh("mkdir -p '" + path_ + d + "'");
    if (set_env)
        setenv("ROUTER_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot()
{
    if (!getenv("KEEP_TEST_ROOT"))
        sh("rm -rf '" + path_ + "'");
}

void TempRoot::write(const std::string &rel, const std::string &content) const
{
    std::string p = file(rel);
    sh("mkdir -p \"$(dirname '" + p + "')\"");
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TempRoot::read(const std::string &rel) const
{
    return slurp(file(rel));
}

bool TempRoot::exists(const std::string &rel) const
{
    struct stat st;
    return stat(file(rel).c_str(), &st) == 0;
}

std::string shq(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int sh(const std::string &cmd, std::string *out, const std::string &root)
{
    std::string full = root.empty() ? cmd : "ROUTER_ROOT='" + root + "' " + cmd;
    FILE *p = popen(full.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    std::string got;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        got.append(buf, n);
    int st = pclose(p);
    if (out)
        *out = got;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

static int process_seq = 0;

Process::Process(const std::vector<std::string> &argv, const std::string &root,
                 const std::map<std::string, std::string> &env)
{
    std::string dir = root.empty() ? "/tmp" : root + "/var/log";
    std::string base =
        dir + "/proc-" + std::to_string(getpid()) + "-" + std::to_string(++process_seq);
    out_path_ = base + ".out";
    err_path_ = base + ".err";
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        setpgid(0, 0);
        int o = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int nul = open("/dev/null", O_RDONLY);
        dup2(nul, 0);
        dup2(o, 1);
        dup2(e, 2);
        if (!root.empty())
            setenv("ROUTER_ROOT", root.c_str(), 1);
        for (auto &[k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
}

Process::~Process()
{
    stop();
}

bool Process::running()
{
    if (pid_ <= 0)
        return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
        return false;
    }
    return true;
}

int Process::wait(int timeout_ms)
{
    if (!wait_until([&] { return !running(); }, timeout_ms))
        return -1;
    return status_;
}

void Process::signal(int sig)
{
    if (pid_ > 0)
        kill(pid_, sig);
}

void Process::stop()
{
    if (!running())
        return;
    kill(pid_, SIGTERM);
    if (wait(2000) == -1 && pid_ > 0) {
        kill(pid_, SIGKILL);
        wait(2000);
    }
}

std::string Process::out() const
{
    return slurp(out_path_);
}

std::string Process::err() const
{
    return slurp(err_path_);
}

bool Process::wait_output(const std::string &text, int timeout_ms) const
{
    return wait_until(
        [&] {
            return out().find(text) != std::string::npos || err().find(text) != std::string::npos;
        },
        timeout_ms);
}

static int free_tcp_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (struct sockaddr *)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, (struct sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

Broker::Broker(const TempRoot &root, bool tcp, int bridge_to_port, int payload_max)
{
    socket_ = root.file("/var/run/bus.sock");
    conf_ = root.file("/var/run/mosquitto.conf");
    log_ = root.file("/var/log/mosquitto.log");
    std::string c = "per_listener_settings false\nallow_anonymous true\nuser root\n"
                    "max_queued_messages 100000\n"
                    "message_size_limit " +
                    std::to_string(payload_max) +
                    "\n"
                    "persistence false\nlog_dest file " +
                    log_ +
                    "\n"
                    "listener 0 " +
                    socket_ + "\n";
    if (tcp) {
        port_ = free_tcp_port();
        c += "listener " + std::to_string(port_) + " 127.0.0.1\n";
    }
    if (bridge_to_port) {
        c += "connection mesh-bridge\naddress 127.0.0.1:" + std::to_string(bridge_to_port) +
             "\ntopic mesh/# both 1\nrestart_timeout 1 2\ncleansession true\n";
    }
    std::ofstream(conf_) << c;
    start();
}

Broker::~Broker()
{
    stop();
}

void Broker::start()
{
    if (proc_)
        return;
    unlink(socket_.c_str());
    proc_ = new Process({"/usr/sbin/mosquitto", "-c", conf_});
    if (!up())
        throw std::runtime_error("mosquitto did not start: " + slurp(log_) + proc_->err());
}

void Broker::stop()
{
    delete proc_;
    proc_ = nullptr;
}

bool Broker::up(int timeout_ms)
{
    return wait_until(
        [&] {
            struct stat st;
            if (stat(socket_.c_str(), &st) != 0)
                return false;
            return port_ == 0 || sh("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port_) +
                                    "' 2>/dev/null") == 0;
        },
        timeout_ms);
}

int bus_pub(const Broker &b, const std::string &topic, const std::string &message, bool with_nul)
{
    if (with_nul) {
        std::string tmp = b.socket() + ".msg-" + std::to_string(getpid());
        std::string m = message;
        m.push_back('\0');
        std::ofstream(tmp, std::ios::binary) << m;
        int rc = sh("mosquitto_pub --unix '" + b.socket() + "' -q 1 -t '" + topic + "' -f '" + tmp +
                    "'");
        unlink(tmp.c_str());
        return rc;
    }
    std::vector<std::string> argv = {
        "/usr/bin/mosquitto_pub", "--unix", b.socket(), "-q", "1", "-t", topic, "-m", message};
    Process p(argv);
    return p.wait(5000);
}

static const char kReadyPrefix[] = "harness/ready/";

BusSub::BusSub(const Broker &b, const std::string &topic, const std::string &format)
{
    static int seq = 0;
    std::string ready = kReadyPrefix + std::to_string(getpid()) + "-" + std::to_string(++seq);
    std::vector<std::string> argv = {
        "/usr/bin/mosquitto_sub", "--unix", b.socket(), "-q", "1", "-t", topic, "-t", ready};
    if (format.empty()) {
        argv.push_back("-v");
    } else {
        argv.push_back("-F");
        argv.push_back(format);
    }
    proc_ = new Process(argv);
    // Both topics are subscribed in one request: once a probe on the second
    // comes back, messages of the first are received too.
    bool up = wait_until(
        [&] {
            bus_pub(b, ready, "1");
            return proc_->out().find(ready) != std::string::npos;
        },
        10000);
    if (!up)
        throw std::runtime_error("mosquitto_sub did not subscribe " + topic);
}

BusSub::~BusSub()
{
    delete proc_;
}

std::string BusSub::lines() const
{
    // every line but the readiness probes (formats start with the topic)
    std::string all = proc_->out(), out;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        end = end == std::string::npos ? all.size() : end + 1;
        if (all.compare(pos, sizeof(kReadyPrefix) - 1, kReadyPrefix) != 0)
            out.append(all, pos, end - pos);
        pos = end;
    }
    return out;
}

bool BusSub::wait_for(const std::string &text, int timeout_ms) const
{
    return wait_until([&] { return lines().find(text) != std::string::npos; }, timeout_ms);
}

} // namespace harness
