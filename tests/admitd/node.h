// One admitd node for process tests: a scratch root with its broker, the
// form-handler stand-in, admitd itself, and watchers of the bus. Tables are
// arranged and read in-process through the store, as the web interface and
// the mesh management would (the test process uses the root of the first
// node it makes, since the store reads ROUTER_ROOT once).
#ifndef TESTS_ADMITD_NODE_H
#define TESTS_ADMITD_NODE_H

#include "account.h"
#include "harness.h"
#include "online.h"

#include <memory>
#include <string>
#include <vector>

namespace node
{

struct Account {
    std::string name, password;
    int on = 1, period_type = AUTH_ACCT_PERIOD_TYPE_FOREVER;
    std::string period;
    int online_limit = 0, conn_limit = 30, up = 100, down = 200, used = 0;
};

class Node
{
  public:
    // with_form: run the form-handler stand-in on 127.0.0.1:80 (needs a
    // private network namespace). bridge_to: the TCP port of another node's
    // broker to bridge "mesh/#" with; tcp: listen for such a bridge.
    // The node's portal is switched on ("portal.auth.init" and "portal.en"
    // 1) and its module file is in place, so admitd loads the module.
    Node(const std::string &id, bool with_form, bool tcp = false, int bridge_to = 0,
         bool set_env = true);

    harness::TempRoot root;
    harness::Broker broker;
    std::unique_ptr<harness::Process> form;
    std::unique_ptr<harness::BusSub> bus; // every topic, "%t %p"
    std::unique_ptr<harness::Process> admitd;
    std::string id;

    // Starts admitd, or with test_hooks its test build's copy with the
    // test hooks (prod/admitd/test_hooks.h): the maintenance run on
    // "test.admitd.maintenance" (run_maintenance), and every `period`
    // seconds when period is not 0.
    void start_admitd(bool test_hooks = false, int period = 0);
    // Runs admitd's maintenance now and waits until it has handled every
    // message before and the run itself; needs test_hooks.
    bool run_maintenance();
    // Makes admitd rebuild its account cache and waits until it did. Nobody
    // is logged out (as "portal.restart" would).
    void reload();
    // Waits until admitd has handled every message published before; false
    // on time-out.
    bool barrier(int timeout_ms = 8000);
    // Publishes a text with its NUL, or raw bytes.
    void pub(const std::string &topic, const std::string &text);
    void pub_bytes(const std::string &topic, const void *bytes, size_t n);
    // Lines on the bus whose topic is `topic` so far.
    std::vector<std::string> seen(const std::string &topic) const;
    bool wait_seen(const std::string &line, int timeout_ms = 5000) const;
    // Callbacks the form handler got.
    std::vector<std::string> callbacks() const;
    // The module's admission of ip: its ExpireTime (or the number under
    // key), or -1.
    long admitted(const std::string &ip, const char *key = "ExpireTime") const;
    // The device the module's admission of ip is bound to ("" for none).
    std::string admitted_mac(const std::string &ip) const;
    // The module's white list of a kind ("Mac", "Ip").
    std::vector<std::string> white(const std::string &kind) const;

  private:
    int barriers_ = 0;
};

// Store helpers on the test process's root.
int add_account(const Account &a);
// Adds a portal policy (a row of "portal-auth") of the type, whose logins
// last `hours`; its id.
int add_policy(int type, int hours = 1, const char *name = nullptr);
struct OnlineRow {
    bool found = false;
    std::string type, username, mac, intf;
    int user_id = -1, web_auth_id = -1, last_check = -1;
    long long end_time = -1;
};
OnlineRow online(const std::string &ip);
void add_online(const std::string &type, const std::string &ip, int user_id,
                const char *intf = nullptr, const char *mac = nullptr, int last_check = 0);
int account_col(int id, int col);

} // namespace node

#endif
