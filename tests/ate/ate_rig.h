// A scratch router for the agent's tests: its own root (the test process
// never opens the stores itself, so each test gets a fresh root), the agent
// as a process, the station client, and the cfm and iofctl tools, all run
// with ROUTER_ROOT set to that root. The test program must be inside a
// private network namespace (the agent listens on 127.0.0.1:7329).
#ifndef TESTS_ATE_RIG_H
#define TESTS_ATE_RIG_H

#include "harness.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace ate_rig
{

inline const char kKeyText[] = "ATE-test-key-016";
inline const char kKeyFile[] = "/etc/ate/message.key";

inline std::string quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

struct reply {
    int rc;
    std::string text; // what atecli printed, without its last newline
};

class Rig
{
  public:
    Rig() : root_(false)
    {
        root_.write(kKeyFile, kKeyText);
        chmod(root_.file(kKeyFile).c_str(), 0600);
        set("lan.ip", "127.0.0.1");
    }

    const harness::TempRoot &root() const { return root_; }
    std::string file(const std::string &rel) const { return root_.file(rel); }

    // Runs a tool of the build with this root; its exit status.
    int tool(const std::string &name, const std::string &args, std::string *out = nullptr) const
    {
        std::string got;
        int rc = harness::sh(harness::bin(name) + " " + args + " 2>&1", &got, root_.path());
        while (!got.empty() && got.back() == '\n')
            got.pop_back();
        if (out)
            *out = got;
        return rc;
    }

    // A configuration key set, recorded as its default (so that a restore
    // keeps it) and committed, as the router's own set-up would leave it.
    void set(const std::string &key, const std::string &value) const
    {
        tool("cfm", "set " + quoted(key) + " " + quoted(value));
        tool("cfm", "default " + quoted(key) + " " + quoted(value));
        tool("cfm", "commit");
    }
    void set_factory(const std::string &key, const std::string &value) const
    {
        tool("cfm", "-f set " + quoted(key) + " " + quoted(value));
        tool("cfm", "-f commit");
    }
    std::string get(const std::string &key) const
    {
        std::string out;
        tool("cfm", "get " + quoted(key), &out);
        return out;
    }
    std::string get_factory(const std::string &key) const
    {
        std::string out;
        tool("cfm", "-f get " + quoted(key), &out);
        return out;
    }
    int iofctl(const std::string &args, std::string *out = nullptr) const
    {
        return tool("iofctl", args, out);
    }

    bool start_agent()
    {
        agent_ = std::make_unique<harness::Process>(std::vector<std::string>{harness::bin("ate")},
                                                    root_.path());
        return agent_->wait_output("ATE start loop.", 15000);
    }
    harness::Process &agent() { return *agent_; }
    std::string log() const { return agent_ ? agent_->out() : ""; }
    bool logged(const std::string &text, int timeout_ms = 3000) const
    {
        return agent_ && agent_->wait_output(text, timeout_ms);
    }

    std::vector<std::string> station_argv(const std::string &command, int timeout_ms) const
    {
        return {harness::bin("atecli"),
                "-k",
                root_.file(kKeyFile),
                "-a",
                "127.0.0.1",
                "-t",
                std::to_string(timeout_ms),
                "--",
                command};
    }
    // One command through the station client.
    reply station(const std::string &command, int timeout_ms = 5000) const
    {
        std::string out;
        std::string args;
        for (const std::string &a : station_argv(command, timeout_ms))
            args += quoted(a) + " ";
        int rc = harness::sh(args + " 2>/dev/null", &out);
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return {rc, out};
    }

  private:
    harness::TempRoot root_;
    std::unique_ptr<harness::Process> agent_;
};

} // namespace ate_rig

#endif
