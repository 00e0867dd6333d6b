#include "node.h"

#include "portal_auth.h"
#include "module_file.h"

#include <cjson/cJSON.h>

#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>

namespace node
{

// Members are built in the order node.h declares them, so the root exists before the broker that
// takes it. They are destroyed in reverse: admitd goes before the subscription, the broker and the
// root.
Node::Node(const std::string &node_id, bool with_form, bool tcp, int bridge_to, bool set_env)
    : root(set_env), broker(root, tcp, bridge_to), id(node_id)
{
    harness::sh(harness::bin("cfm") + " set mesh.node.id " + id, nullptr, root.path());
    harness::sh(harness::bin("cfm") + " set portal.auth.init 1", nullptr, root.path());
    harness::sh(harness::bin("cfm") + " set portal.en 1", nullptr, root.path());
    root.write("/lib/modules/portal.ko", "simulated portal module\n");
    if (with_form)
        form.reset(new harness::Process(
            {harness::bin("form_standin"), "80", root.file("/var/log/form.log")}));
    bus.reset(new harness::BusSub(broker, "#", "%t %p"));
}

void Node::start_admitd(bool test_hooks, int period)
{
    std::map<std::string, std::string> env = {{"PROD_DBG_LEVEL", "*=5"}};
    if (period)
        env["ADMITD_TEST_PERIOD"] = std::to_string(period);
    admitd.reset(new harness::Process({harness::bin(test_hooks ? "admitd_test_hooks" : "admitd")},
                                      root.path(), env));
    // up once it answers: messages sent before it subscribed are lost
    harness::wait_until([&] { return barrier(500); }, 20000);
    reload();
}

bool Node::run_maintenance()
{
    pub("test.admitd.maintenance", "");
    return barrier();
}

void Node::reload()
{
    // an edit of account 0, which does not exist, as a neighbour relays it:
    // the cache is rebuilt, nothing else changes, and nothing is relayed on
    int none = 0;
    pub_bytes("mesh/reload/auth.update.account", &none, sizeof(none));
    barrier();
}

bool Node::barrier(int timeout_ms)
{
    // an offline event for an address no client has: handled in turn, and
    // its offline notice shows that every message before it was handled
    std::string ip = "0.0.0." + std::to_string(++barriers_ % 256);
    std::string notice = "auth.user.offline portal~XXX~XXX~" + ip;
    // Counted before publishing: a notice that slipped in ahead of the count would pass for an old
    // one, and the wait would time out.
    size_t before = 0;
    for (auto &l : seen("auth.user.offline"))
        before += l == notice;
    pub("portal.user.kick.ip", ip);
    return harness::wait_until(
        [&] {
            size_t n = 0;
            for (auto &l : seen("auth.user.offline"))
                n += l == notice;
            return n > before;
        },
        timeout_ms);
}

void Node::pub(const std::string &topic, const std::string &text)
{
    harness::bus_pub(broker, topic, text, true);
}

// The bytes travel in a file because an int such as 0 is all NULs, which a command argument cannot
// hold. The stream is a temporary, closed at the end of its statement, so the file is complete
// when mosquitto_pub reads it.
void Node::pub_bytes(const std::string &topic, const void *bytes, size_t n)
{
    std::string file = root.file("/var/run/payload.bin");
    std::ofstream(file, std::ios::binary).write(static_cast<const char *>(bytes), (long)n);
    harness::sh("mosquitto_pub --unix " + broker.socket() + " -q 1 -t " + topic + " -f " + file);
}

// The space is part of the compared prefix, so "auth.update" does not pick up "auth.update.ip"
// lines.
std::vector<std::string> Node::seen(const std::string &topic) const
{
    std::istringstream in(bus->lines());
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
        if (l.compare(0, topic.size() + 1, topic + " ") == 0) {
            // drop the payload's NUL as printed
            while (!l.empty() && l.back() == '\0')
                l.pop_back();
            out.push_back(l);
        }
    }
    return out;
}

// A line recorded before the call counts as well. The line must contain a space, since what seen()
// returns has one after the topic.
bool Node::wait_seen(const std::string &line, int timeout_ms) const
{
    std::string topic = line.substr(0, line.find(' '));
    return harness::wait_until(
        [&] {
            for (auto &l : seen(topic))
                if (l == line)
                    return true;
            return false;
        },
        timeout_ms);
}

std::vector<std::string> Node::callbacks() const
{
    std::ifstream in(root.file("/var/log/form.log"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

static cJSON *module_state(const harness::TempRoot &root)
{
    return cJSON_Parse(harness::module_file(root).c_str());
}

long Node::admitted(const std::string &ip, const char *key) const
{
    cJSON *doc = module_state(root);
    long found = -1;
    cJSON *u;
    cJSON_ArrayForEach(u, cJSON_GetObjectItem(doc, "AuthUsers"))
    {
        cJSON *uip = cJSON_GetObjectItem(u, "Ip");
        cJSON *v = cJSON_GetObjectItem(u, key);
        if (cJSON_IsString(uip) && ip == uip->valuestring && cJSON_IsNumber(v))
            found = (long)v->valuedouble;
    }
    cJSON_Delete(doc);
    return found;
}

std::string Node::admitted_mac(const std::string &ip) const
{
    cJSON *doc = module_state(root);
    std::string found;
    cJSON *u;
    cJSON_ArrayForEach(u, cJSON_GetObjectItem(doc, "AuthUsers"))
    {
        cJSON *uip = cJSON_GetObjectItem(u, "Ip");
        cJSON *mac = cJSON_GetObjectItem(u, "Mac");
        if (cJSON_IsString(uip) && ip == uip->valuestring && cJSON_IsString(mac))
            found = mac->valuestring;
    }
    cJSON_Delete(doc);
    return found;
}

std::vector<std::string> Node::white(const std::string &kind) const
{
    cJSON *doc = module_state(root);
    std::vector<std::string> out;
    cJSON *e;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "WhiteList"), kind.c_str()))
    {
        if (cJSON_IsString(e))
            out.push_back(e->valuestring);
    }
    cJSON_Delete(doc);
    return out;
}

int add_account(const Account &a)
{
    db_table_t *tb = get_auth_acct_table();
    db_val_t v[AUTH_ACCT_COL_NUM] = {};
    v[AUTH_ACCT_COL_ENABLED].i = a.on;
    v[AUTH_ACCT_COL_USERNAME].s = const_cast<char *>(a.name.c_str());
    v[AUTH_ACCT_COL_PASSWORD].s = const_cast<char *>(a.password.c_str());
    v[AUTH_ACCT_COL_PERIOD_TYPE].i = a.period_type;
    v[AUTH_ACCT_COL_PERIOD].s = const_cast<char *>(a.period.c_str());
    v[AUTH_ACCT_COL_ONLINE_LIMIT].i = a.online_limit;
    v[AUTH_ACCT_COL_CONNECT_LIMIT].i = a.conn_limit;
    v[AUTH_ACCT_COL_UP_SPEED].i = a.up;
    v[AUTH_ACCT_COL_DOWN_SPEED].i = a.down;
    v[AUTH_ACCT_COL_USED_TIME].i = a.used;
    return tb->add(tb, v);
}

int add_policy(int type, int hours, const char *name)
{
    db_table_t *tb = get_portal_auth_table();
    db_val_t v[PORTAL_COL_NUM] = {};
    v[PORTAL_COL_NAME].s = const_cast<char *>(name);
    v[PORTAL_COL_AUTH_TYPE].i = type;
    v[PORTAL_COL_EXPIRE_TIME].i = hours;
    return tb->add(tb, v);
}

OnlineRow online(const std::string &ip)
{
    db_table_t *tb = get_auth_ol_table();
    db_row_t *row = tb->find(tb, AUTH_OL_COL_IP, db_str(ip.c_str()));
    OnlineRow r;
    if (!row)
        return r;
    auto s = [&](int c) { return std::string(row->values[c].s ? row->values[c].s : "(null)"); };
    r.found = true;
    r.type = s(AUTH_OL_COL_TYPE);
    r.username = s(AUTH_OL_COL_USERNAME);
    r.mac = s(AUTH_OL_COL_MAC);
    r.intf = s(AUTH_OL_COL_INTF);
    r.user_id = row->values[AUTH_OL_COL_USER_ID].i;
    r.web_auth_id = row->values[AUTH_OL_COL_WEB_AUTH_ID].i;
    r.end_time = row->values[AUTH_OL_COL_END_TIME].l;
    r.last_check = row->values[AUTH_OL_COL_LAST_CHECK].i;
    free(row);
    return r;
}

void add_online(const std::string &type, const std::string &ip, int user_id, const char *intf,
                const char *mac, int last_check)
{
    db_table_t *ol = get_auth_ol_table();
    db_val_t v[OL_COL_NUM] = {};
    v[AUTH_OL_COL_TYPE].s = const_cast<char *>(type.c_str());
    v[AUTH_OL_COL_USER_ID].i = user_id;
    v[AUTH_OL_COL_IP].s = const_cast<char *>(ip.c_str());
    v[AUTH_OL_COL_INTF].s = const_cast<char *>(intf);
    v[AUTH_OL_COL_MAC].s = const_cast<char *>(mac);
    v[AUTH_OL_COL_LAST_CHECK].i = last_check;
    ol->add(ol, v);
}

// Reads the integer member of the value, so it suits integer columns only; -1 stands for a missing
// account.
int account_col(int id, int col)
{
    db_table_t *tb = get_auth_acct_table();
    db_row_t *row = tb->get(tb, id);
    int v = row ? row->values[col].i : -1;
    free(row);
    return v;
}

} // namespace node
