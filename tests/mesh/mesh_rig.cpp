/*
 * Builds several nodes on one host, each a network namespace with its own broker and daemons, and
 * lets tests drive them and read their state. Making a Mesh sets up the link, the CA and the
 * nodes, then the brokers, and starts meshsync and admitd only once probes have crossed every
 * bridge. Messages enter a node through its publisher and come back in the captured output of its
 * watcher; barrier() pairs the two to learn when admitd has caught up. Online rows and module
 * admissions are read straight from the node's files instead, so they can be checked without
 * asking the daemons.
 */
#include "mesh_rig.h"
#include "module_file.h"

#include <cjson/cJSON.h>
#include <mosquitto.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mesh
{

namespace
{

// A fixed name, so one network namespace can hold only one Mesh at a time: making a second bridge
// with it fails.
const char kLink[] = "br-mesh";
// Carries start_broker()'s own round-trip test; bus_lines() hides it from the tests.
const char kReady[] = "rig/ready";

// Index 0 gives "mesh0" for the end inside the node; the end on the bridge is that name with "p"
// added, "mesh0p".
std::string link_name(int index)
{
    return "mesh" + std::to_string(index);
}

// Takes shell exit codes and SQLite result codes alike, since both use 0 for success.
void must(int rc, const std::string &what)
{
    if (rc != 0)
        throw std::runtime_error(what + " failed (" + std::to_string(rc) + ")");
}

} // namespace

// The low 16 bits of n make the MAC, so 258 gives 02:00:00:00:01:02 and values 65536 apart share
// one. Fields are joined without escaping: a "~" in the name or password would shift those after
// it.
std::string login_text(const std::string &name, const std::string &password, const std::string &ip,
                       int n)
{
    char mac[18];
    snprintf(mac, sizeof(mac), "02:00:00:00:%02x:%02x", (n >> 8) & 0xff, n & 0xff);
    return "Web~" + name + "~" + password + "~" + mac + "~" + ip + "~x~1";
}

Node::Node(int index, const std::string &ca_dir, bool var_in_memory)
    : id(std::string("node-") + (char)('a' + index)), addr("10.19.0." + std::to_string(index + 1)),
      root(false), ca_dir_(ca_dir), index_(index)
{
    if (var_in_memory) {
        // mkdtemp() writes the chosen name over the X's, so this has to be a writable array.
        char dir[] = "/dev/shm/mesh-var-XXXXXX";
        if (!mkdtemp(dir))
            throw std::runtime_error("no folder under /dev/shm for " + id);
        var_dir_ = dir;
        // The contents are copied out before var/ is replaced by a link, so paths through the root
        // keep working while the data sits in memory.
        std::string var = root.file("/var");
        must(harness::sh("cp -a " + var + "/. " + var_dir_ + " && rm -rf " + var + " && ln -s " +
                         var_dir_ + " " + var),
             "var/ of " + id + " in memory");
    }
    // A namespace lasts while some process is in it. This sleeper holds it open, and every later
    // command joins it through the sleeper's pid.
    holder_.reset(new harness::Process({"/usr/bin/unshare", "-n", "/usr/bin/sleep", "infinity"}));
    std::string own_ns;
    harness::sh("readlink /proc/self/ns/net", &own_ns);
    std::string ns_path = "/proc/" + std::to_string(holder_->pid()) + "/ns/net";
    // The pid exists before unshare has switched namespaces, and until then its link shows the
    // caller's own. Going on too early would leave the veth end in the caller's namespace.
    if (!harness::wait_until([&] {
            std::string ns;
            harness::sh("readlink " + ns_path + " 2>/dev/null", &ns);
            return !ns.empty() && ns != own_ns;
        }))
        throw std::runtime_error("no namespace for " + id);
    // Both ends are made in the caller's namespace; p stays there on the bridge and v moves into
    // the node. v is brought up and given its address only after the move, because changing
    // namespace would take both away.
    std::string v = link_name(index), p = v + "p";
    std::string pid = std::to_string(holder_->pid());
    must(harness::sh("ip link add " + v + " type veth peer name " + p + " && ip link set " + p +
                     " master " + kLink + " && ip link set " + p + " up && ip link set " + v +
                     " netns " + pid),
         "veth of " + id);
    // a lost segment is sent again at a steady pace rather than at ever
    // longer intervals, so a healed link carries the bridges on at once
    must(sh_in_ns("ip link set lo up && ip link set " + v + " up && ip addr add " + addr +
                  "/24 dev " + v + " && sysctl -qw net.ipv4.tcp_thin_linear_timeouts=1"),
         "address of " + id);

    // its certificate from the mesh CA, naming its address
    std::string k = ca_dir_ + "/" + id;
    // Bridges dial a peer by IP address, so the TLS host check needs that address in the
    // certificate.
    std::ofstream(k + ".ext") << "subjectAltName=IP:" << addr << "\n";
    // The CN is the node's id, which the peer's broker takes as the user name and puts into its
    // write rule.
    must(harness::sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                     "-keyout " +
                     k + ".key -out " + k + ".csr -subj /CN=" + id + " 2>/dev/null && " +
                     "openssl x509 -req -in " + k + ".csr -CA " + ca_dir_ + "/ca.crt -CAkey " +
                     ca_dir_ + "/ca.key -CAcreateserial -out " + k + ".crt -days 2 -extfile " + k +
                     ".ext 2>/dev/null"),
         "certificate of " + id);

    std::string cfm = harness::bin("cfm");
    harness::sh(cfm + " set mesh.node.id " + id, nullptr, root.path());
    harness::sh(cfm + " set portal.auth.init 1", nullptr, root.path());
    harness::sh(cfm + " set portal.en 1", nullptr, root.path());
    root.write("/lib/modules/portal.ko", "simulated portal module\n");
}

Node::~Node()
{
    // Without force, mosquitto_loop_stop() waits for the network thread to finish, and only a
    // disconnect lets it, so the disconnect comes first.
    if (pub_) {
        mosquitto_disconnect(pub_);
        mosquitto_loop_stop(pub_, false);
        mosquitto_destroy(pub_);
    }
    // Clients of the broker go before the broker, and the namespace holder after everything that
    // runs in it. The folder in memory is removed last, when nothing writes there any more.
    admitd_.reset();
    sync_.reset();
    watch_.reset();
    broker_.reset();
    holder_.reset();
    if (!var_dir_.empty())
        harness::sh("rm -rf " + var_dir_);
}

// nsenter replaces itself with the program, so the pid of a Process started this way is the
// program's own, and the pause methods' signals reach it directly.
std::vector<std::string> Node::in_ns(const std::vector<std::string> &argv) const
{
    // The "--" keeps nsenter from reading the program's options as its own.
    std::vector<std::string> full = {"/usr/bin/nsenter", "-t", std::to_string(holder_->pid()), "-n",
                                     "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// The command is quoted into a single argument for the inner shell; otherwise only the part before
// the first "&&" would run inside the namespace.
int Node::sh_in_ns(const std::string &cmd, std::string *out) const
{
    return harness::sh("nsenter -t " + std::to_string(holder_->pid()) + " -n -- sh -c " +
                           harness::shq(cmd),
                       out, root.path());
}

// Returns only after a message from the publisher has come back through the watcher, so later
// traffic on the bus is recorded from the start.
void Node::start_broker(const std::vector<const Node *> &bridge_to)
{
    std::string k = ca_dir_ + "/" + id;
    std::string tls =
        "cafile " + ca_dir_ + "/ca.crt\ncertfile " + k + ".crt\nkeyfile " + k + ".key\n";
    // a peer (its certificate's name is its user name) reads the mesh's
    // topics and writes under its own id only
    std::string acl = root.file("/var/run/mosquitto.acl");
    std::ofstream(acl) << "pattern read mesh/#\npattern write mesh/%u/#\n";
    // With per_listener_settings, the certificate demand and the ACL bind only the listener they
    // follow: local clients on the Unix socket may use every topic.
    std::ostringstream c;
    c << "per_listener_settings true\nuser root\npersistence false\n"
      << "max_queued_messages 100000\nmessage_size_limit " << harness::kBrokerPayloadMax << "\n"
      << "log_dest file " << root.file("/var/log/mosquitto.log") << "\n"
      << "listener 0 " << root.file("/var/run/bus.sock")
      << "\nallow_anonymous true\n"
      // the mesh link: TLS, and only peers with a certificate of the mesh CA
      << "listener 8883 " << addr << "\nallow_anonymous true\n"
      << tls << "require_certificate true\nuse_identity_as_username true\n"
      << "acl_file " << acl << "\n";
    // Each bridge carries just the two nodes' own subtrees. What node-c receives from node-a is
    // not passed on to node-b, so nothing loops or arrives twice, but every pair needs a bridge of
    // its own.
    for (const Node *peer : bridge_to) {
        c << "connection " << id << "-" << peer->id << "\naddress " << peer->addr << ":8883\n"
          << "topic mesh/" << id << "/# out 1\ntopic mesh/" << peer->id << "/# in 1\n"
          << "restart_timeout 1 1\nkeepalive_interval 60\n"
          << "cleansession true\nbridge_cafile " << ca_dir_ << "/ca.crt\nbridge_certfile " << k
          << ".crt\nbridge_keyfile " << k << ".key\n";
    }
    std::string conf = root.file("/var/run/mosquitto.conf");
    std::ofstream(conf) << c.str();
    std::string sock = root.file("/var/run/bus.sock");
    // A socket file left by an earlier broker would satisfy the wait below before the new one
    // listens.
    unlink(sock.c_str());
    broker_.reset(new harness::Process(in_ns({"/usr/sbin/mosquitto", "-c", conf})));
    if (!harness::wait_until([&] { return access(sock.c_str(), F_OK) == 0; }))
        throw std::runtime_error("broker of " + id +
                                 " did not start: " + root.read("/var/log/mosquitto.log"));

    // Watcher and publisher run outside the node's namespace: a Unix socket is found by its path,
    // so they keep working while the node is cut off.
    watch_.reset(new harness::Process(
        {"/usr/bin/mosquitto_sub", "--unix", sock, "-q", "1", "-t", "#", "-F", "%t %p"}));
    mosquitto_lib_init();
    pub_ = mosquitto_new(nullptr, true, nullptr);
    // Port 0 makes libmosquitto take the host argument as a Unix socket path.
    if (!pub_ || mosquitto_connect(pub_, sock.c_str(), 0, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(pub_) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("cannot publish on the bus of " + id);
    bool up = harness::wait_until(
        [&] {
            // Sent again on every try, because a message that is not retained is lost if the
            // watcher has not subscribed yet.
            pub(kReady, "1");
            return watch_->out().find(kReady) != std::string::npos;
        },
        10000);
    if (!up)
        throw std::runtime_error("watcher of " + id + " did not subscribe");
}

// Needs start_broker() first, since barrier() uses the publisher and the watcher. Each 500 ms try
// sends a new event rather than waiting for one that may have been lost.
void Node::start_admitd()
{
    admitd_.reset(new harness::Process(in_ns({harness::bin("admitd")}), root.path(),
                                       {{"PROD_DBG_LEVEL", "admitd=3,portal=3,bus=3"}}));
    // up once it answers: messages sent before it subscribed are lost
    if (!harness::wait_until([&] { return barrier(500); }, 30000))
        throw std::runtime_error("admitd of " + id + " did not come up: " + admitd_->err());
}

// The captured output goes with the process, so read admitd_log() before this.
void Node::stop_admitd()
{
    admitd_.reset();
}

// Does not wait for meshsync to be ready. Call stop_sync() before starting it again: reset() gets
// the new process already running before it lets go of the old one.
void Node::start_sync(const std::map<std::string, std::string> &env,
                      const std::vector<std::string> &args)
{
    std::map<std::string, std::string> all = env;
    // Set after the copy, so it wins over a PROD_DBG_LEVEL given by the caller.
    all["PROD_DBG_LEVEL"] = "meshsync=3,bus=3";
    std::vector<std::string> argv = {harness::bin("meshsync")};
    argv.insert(argv.end(), args.begin(), args.end());
    sync_.reset(new harness::Process(in_ns(argv), root.path(), all));
}

void Node::stop_sync()
{
    sync_.reset();
}

// All of stderr comes first, then all of stdout, so the order is not that of time.
std::string Node::sync_log() const
{
    return sync_ ? sync_->err() + sync_->out() : "";
}

std::vector<int> Node::pids() const
{
    std::vector<int> out;
    // The order is fixed and a process that is not running gives -1, so positions stay the same.
    for (auto *p : {broker_.get(), admitd_.get(), sync_.get()})
        out.push_back(p ? (int)p->pid() : -1);
    return out;
}

// Compares the first characters exactly, so "%" and "_" in the prefix are not wildcards as they
// would be with LIKE. A failed read gives an empty set here, unlike in table().
std::set<std::string> Node::table_like(const std::string &prefix) const
{
    std::set<std::string> ips;
    sqlite3 *db = nullptr;
    std::string path = root.file("/var/mem.db");
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT ip FROM \"auth-online\" WHERE substr(ip, 1, ?1) = ?2",
                               -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_int(st, 1, (int)prefix.size());
            sqlite3_bind_text(st, 2, prefix.c_str(), -1, SQLITE_STATIC);
            // A NULL ip cannot get here: substr() of NULL is NULL, which the WHERE clause rejects.
            while (sqlite3_step(st) == SQLITE_ROW)
                ips.insert(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
        }
        // The statement must go first, as sqlite3_close() refuses a connection with open
        // statements. Both calls accept null, so the failed paths need no branch.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return ips;
}

std::string Node::admitd_log() const
{
    return admitd_ ? admitd_->err() : "";
}

// Needs a running admitd; until resume_admitd(), barrier() can only time out.
void Node::pause_admitd()
{
    admitd_->signal(SIGSTOP);
}

void Node::resume_admitd()
{
    admitd_->signal(SIGCONT);
}

void Node::pause_sync()
{
    sync_->signal(SIGSTOP);
}

void Node::resume_sync()
{
    sync_->signal(SIGCONT);
}

void Node::pub(const std::string &topic, const std::string &text)
{
    pub_bytes(topic, text.c_str(), text.size() + 1);
}

// Does not wait for the broker to acknowledge; follow with barrier() when the message must have
// been handled.
void Node::pub_bytes(const std::string &topic, const void *data, size_t len)
{
    mosquitto_publish(pub_, nullptr, topic.c_str(), (int)len, data, 1, false);
}

bool Node::barrier(int timeout_ms)
{
    // an offline event for an address no guest has, handled in turn: its
    // offline notice shows that everything before it was handled
    std::string ip = "0.0.0." + std::to_string(++barriers_ % 250 + 1);
    std::string notice = "auth.user.offline portal~XXX~XXX~" + ip;
    auto count = [&] {
        size_t n = 0;
        for (auto &l : bus_lines())
            n += l == notice;
        return n;
    };
    // Counted before publishing, because addresses come round again after 250 calls and an old
    // notice may still be in the output. Only an increase proves that this event was handled.
    size_t before = count();
    pub("portal.user.kick.ip", ip);
    return harness::wait_until([&] { return count() > before; }, timeout_ms);
}

std::set<std::string> Node::table() const
{
    // a table that cannot be read holds a marker, never nothing
    std::set<std::string> ips;
    sqlite3 *db = nullptr;
    std::string path = root.file("/var/mem.db");
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *st = nullptr;
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        rc = sqlite3_prepare_v2(db, "SELECT ip FROM \"auth-online\"", -1, &st, nullptr);
    }
    // One rc carries the result of open, prepare and each step. Only SQLITE_DONE means the whole
    // table was read; a lock that outlasts the 2 seconds leaves the marker beside any rows already
    // found, so agree() fails even when it expects no addresses.
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            const unsigned char *t = sqlite3_column_text(st, 0);
            ips.insert(t ? reinterpret_cast<const char *>(t) : "(null)");
        }
    }
    if (rc != SQLITE_DONE)
        ips.insert("(unreadable)");
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ips;
}

std::set<std::string> Node::module() const
{
    std::set<std::string> ips;
    // Text that does not parse gives a null document, which cJSON's lookups and loop accept, so
    // the result is the same as for a module that admits nobody.
    cJSON *doc = cJSON_Parse(harness::module_file(root).c_str());
    cJSON *u;
    cJSON_ArrayForEach(u, cJSON_GetObjectItem(doc, "AuthUsers"))
    {
        const char *ip = cJSON_GetStringValue(cJSON_GetObjectItem(u, "Ip"));
        if (ip)
            ips.insert(ip);
    }
    cJSON_Delete(doc);
    return ips;
}

// A row whose "end time" is NULL gives 0, which keeps -1 for a missing row or a failed read.
long long Node::end_time(const std::string &ip) const
{
    long long end = -1;
    sqlite3 *db = nullptr;
    std::string path = root.file("/var/mem.db");
    sqlite3_stmt *st = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        if (sqlite3_prepare_v2(
                db, "SELECT coalesce(\"end time\", 0) FROM \"auth-online\" WHERE ip = ?1", -1, &st,
                nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, ip.c_str(), -1, SQLITE_STATIC);
            if (sqlite3_step(st) == SQLITE_ROW)
                end = sqlite3_column_int64(st, 0);
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return end;
}

long Node::admitted_for(const std::string &ip) const
{
    long found = -1;
    cJSON *doc = cJSON_Parse(harness::module_file(root).c_str());
    cJSON *u;
    cJSON_ArrayForEach(u, cJSON_GetObjectItem(doc, "AuthUsers"))
    {
        const char *uip = cJSON_GetStringValue(cJSON_GetObjectItem(u, "Ip"));
        cJSON *t = cJSON_GetObjectItem(u, "ExpireTime");
        // An entry without a numeric ExpireTime counts as not admitted; if an address is listed
        // twice, the later entry wins.
        if (uip && ip == uip && cJSON_IsNumber(t))
            found = (long)t->valuedouble;
    }
    cJSON_Delete(doc);
    return found;
}

// Creates the file if it is missing and waits up to 10 seconds for a lock, since running daemons
// may be using the same database.
int Node::sql(const std::string &db, const std::string &statement) const
{
    sqlite3 *conn = nullptr;
    std::string path = root.file(db);
    int rc =
        sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(conn, 10000);
        rc = sqlite3_exec(conn, statement.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(conn);
    return rc;
}

// Goes through everything since the watcher started on each call. A payload that contains a
// newline shows up as more than one line.
std::vector<std::string> Node::bus_lines() const
{
    std::istringstream in(watch_ ? watch_->out() : "");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
        // pub() sends the closing NUL as part of the payload; with it left in, exact comparisons
        // such as barrier()'s would never match.
        l.erase(std::remove(l.begin(), l.end(), '\0'), l.end());
        if (l.compare(0, sizeof(kReady) - 1, kReady) != 0)
            out.push_back(l);
    }
    return out;
}

// Drops packets both ways on the veth only; loopback and the Unix socket are untouched. Open
// connections are not closed but stall, and resume by retransmission after heal().
void Node::cut()
{
    std::string v = link_name(index_);
    std::string rules = "table inet mesh_cut {\n"
                        " chain in { type filter hook input priority 0; policy accept;\n"
                        "  iifname \"" +
                        v +
                        "\" drop\n }\n"
                        " chain out { type filter hook output priority 0; policy accept;\n"
                        "  oifname \"" +
                        v + "\" drop\n }\n}\n";
    std::string file = root.file("/var/run/mesh-cut.nft");
    std::ofstream(file) << rules;
    must(sh_in_ns("nft -f " + file), "cutting " + id);
}

// Throws if the node is not cut, as there is then no table to delete.
void Node::heal()
{
    must(sh_in_ns("nft delete table inet mesh_cut"), "healing " + id);
}

Mesh::Mesh(bool var_in_memory, int count) : ca_(false)
{
    // Ids run from 'a' + 0 to 'a' + 25, which is 'z'. The accessor c() needs at least three nodes.
    if (count < 2 || count > 26)
        throw std::runtime_error("a mesh of 2 to 26 nodes");
    must(harness::sh(std::string("ip link add ") + kLink + " type bridge && ip link set " + kLink +
                     " up"),
         "the mesh link");
    must(harness::sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                     "-keyout " +
                     ca_.path() + "/ca.key -out " + ca_.path() +
                     "/ca.crt -days 2 -subj /CN=mesh-ca 2>/dev/null"),
         "the mesh CA");
    for (int i = 0; i < count; i++)
        nodes.emplace_back(new Node(i, ca_.path(), var_in_memory));
    // every node bridges to every node before it
    for (int i = 0; i < count; i++) {
        // Of three nodes, a gets no bridge, b one to a, and c one to a and one to b: one per pair.
        // Going upwards also means that the peers a broker dials are already listening.
        std::vector<const Node *> before;
        for (int j = 0; j < i; j++)
            before.push_back(nodes[j].get());
        nodes[i]->start_broker(before);
    }
    // the bridges are up once every node's probe reached every other node
    bool crossed = harness::wait_until(
        [&] {
            // Probes are repeated each round, since those sent before a bridge is up do not cross
            // it.
            for (auto &from : nodes)
                from->pub("mesh/" + from->id + "/probe", "1");
            for (auto &to : nodes) {
                std::set<std::string> seen;
                // In "mesh/node-b/probe 1" the next slash after position 5 is at 11, so 6
                // characters, "node-b", are taken. A node sees its own probe too, which is why the
                // set must reach the full number of nodes.
                for (auto &l : to->bus_lines())
                    if (l.compare(0, 5, "mesh/") == 0 && l.find("/probe ") != std::string::npos)
                        seen.insert(l.substr(5, l.find('/', 5) - 5));
                if (seen.size() < nodes.size())
                    return false;
            }
            return true;
        },
        30000);
    if (!crossed)
        throw std::runtime_error("the bridges did not come up: " +
                                 nodes.back()->root.read("/var/log/mosquitto.log"));
    // Every meshsync is started before the first admitd. Only start_admitd() waits for an answer,
    // so the constructor's return proves admitd ready but says nothing of meshsync.
    for (auto &n : nodes)
        n->start_sync();
    for (auto &n : nodes)
        n->start_admitd();
}

Mesh::~Mesh()
{
    // Nodes go before the bridge their veth ends are attached to; the CA folder, a member,
    // outlives both.
    nodes.clear();
    harness::sh(std::string("ip link del ") + kLink + " 2>/dev/null");
}

// Sets must match exactly, so one extra address fails as surely as a missing one.
bool Mesh::agree(const std::set<std::string> &ips) const
{
    for (auto &n : nodes) {
        if (n->table() != ips || n->module() != ips)
            return false;
    }
    return true;
}

// Gives 0 or more on success, even if the nodes agreed from the start. The time includes the wait
// between checks, so it can be somewhat above the real delay.
long Mesh::wait_agree(const std::set<std::string> &ips, int timeout_ms) const
{
    auto start = std::chrono::steady_clock::now();
    if (!harness::wait_until([&] { return agree(ips); }, timeout_ms))
        return -1;
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
}

// Name and password go into the SQL text as they are, so they must not contain a single quote.
void Mesh::add_account(int id, const std::string &name, const std::string &password)
{
    std::string row = "INSERT INTO \"auth-account\" (id, \"on\", name, password, \"period type\", "
                      "\"online limit\", \"conn limit\", up, down, \"used time\") VALUES (" +
                      std::to_string(id) + ", 1, '" + name + "', '" + password +
                      "', 1, 0, 30, 100, 200, 0)";
    // Sent as the raw bytes of an int, hence pub_bytes(); pub() would send text with a NUL.
    int none = 0;
    for (auto &n : nodes) {
        must(n->sql("/cfg/db/auth.db", row), "account on " + n->id);
        // an edit of account 0, as a neighbour relays it: the cache is
        // rebuilt and nothing is relayed on
        n->pub_bytes("mesh/reload/auth.update.account", &none, sizeof(none));
        n->barrier();
    }
}

} // namespace mesh
