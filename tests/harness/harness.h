// Test harness shared by every test of the project: a scratch root, a real
// mosquitto broker on its bus socket, the project's programs as processes,
// and a private network namespace for tests that need the system's fixed
// ports. Everything a test starts ends with the object that started it.
#ifndef TESTS_HARNESS_H
#define TESTS_HARNESS_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace harness
{

// Path of a program built by the project (build/bin/<name>).
std::string bin(const std::string &name);

// Polls pred every 10 ms until it holds or timeout_ms passed.
bool wait_until(const std::function<bool()> &pred, int timeout_ms = 5000);

// Moves the calling process into a new network namespace with lo up, so that
// fixed ports (80, 443, 4433, 7329) are private to the test. Call it before
// starting threads (at the top of main or of a test). Needs root.
void enter_private_netns();

// A fresh directory under /tmp that serves as $ROUTER_ROOT, with var/run,
// var/log, cfg and etc made. The constructor also sets ROUTER_ROOT in this
// process, so in-process code of the platform uses the root too (the
// platform reads ROUTER_ROOT once: one root per test process). Removed at the
// end unless KEEP_TEST_ROOT is set.
class TempRoot
{
  public:
    explicit TempRoot(bool set_env = true);
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::string &path() const { return path_; }
    // path() + rel (rel starts with '/').
    std::string file(const std::string &rel) const { return path_ + rel; }
    void write(const std::string &rel, const std::string &content) const;
    std::string read(const std::string &rel) const;
    bool exists(const std::string &rel) const;

  private:
    std::string path_;
};

// Runs a shell command with ROUTER_ROOT set to root (empty: inherited);
// returns the exit status, standard output into *out when given.
int sh(const std::string &cmd, std::string *out = nullptr, const std::string &root = "");
// The text as one word for /bin/sh: in single quotes, each quote in it escaped.
std::string shq(const std::string &s);

// A child process. argv[0] is a path. Its standard output and error go to
// files (read them with out() and err()); ROUTER_ROOT is set to root when
// given, and env entries are added. The destructor sends SIGTERM, then
// SIGKILL after 2 s, and reaps it.
class Process
{
  public:
    Process(const std::vector<std::string> &argv, const std::string &root = "",
            const std::map<std::string, std::string> &env = {});
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the exit; the exit status (128 + signal when killed), or -1
    // on time-out.
    int wait(int timeout_ms = 5000);
    void signal(int sig);
    void stop(); // SIGTERM, then SIGKILL, and reap
    std::string out() const;
    std::string err() const;
    // Waits until text appears in the standard output or error.
    bool wait_output(const std::string &text, int timeout_ms = 5000) const;

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_path_, err_path_;
};

// The broker's message_size_limit: the largest payload it takes, the same as
// the bus binding's own default limit ("bus.payload.max_bytes").
constexpr int kBrokerPayloadMax = 65536;

// A mosquitto broker listening on root/var/run/bus.sock, and on a TCP port of
// 127.0.0.1 when tcp is set (for bridges). bridge_to adds a bridge of
// "mesh/#" in both directions to another broker's TCP port. Payloads above
// payload_max bytes are refused by the broker (0: no limit, for tests of what
// the programs do on their own).
class Broker
{
  public:
    explicit Broker(const TempRoot &root, bool tcp = false, int bridge_to_port = 0,
                    int payload_max = kBrokerPayloadMax);
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    std::string socket() const { return socket_; }
    int port() const { return port_; }
    bool up(int timeout_ms = 5000);
    void stop();
    void start();

  private:
    std::string conf_, socket_, log_;
    int port_ = 0;
    Process *proc_ = nullptr;
};

// mosquitto_pub / mosquitto_sub against a broker's socket.
int bus_pub(const Broker &b, const std::string &topic, const std::string &message,
            bool with_nul = false);
// Collects messages of topic in the background, one line each: "topic
// payload" by default, or as mosquitto_sub's -F format gives it (for example
// "%t %l %x": topic, length, payload in hex; a format starts with %t). The
// constructor returns once the subscription is in place.
class BusSub
{
  public:
    BusSub(const Broker &b, const std::string &topic, const std::string &format = "");
    ~BusSub();
    std::string lines() const;
    bool wait_for(const std::string &text, int timeout_ms = 5000) const;

  private:
    std::string path_;
    Process *proc_ = nullptr;
};

} // namespace harness

#endif
