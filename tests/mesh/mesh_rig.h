// Mesh nodes as the router would run them (three, or as many as the
// benchmark asks for), for the mesh tests and the mesh benchmark. Each node
// has its own network namespace (one end of a veth pair on a bridge of the
// caller's namespace, 10.19.0.N/24), its own root, broker, admitd and
// meshsync. Every two brokers are bridged over TLS (the later node holds the
// bridge), on listeners that take only clients with a certificate of the
// mesh CA, which the rig makes with openssl. A broker takes from a peer only
// what it publishes under its own id ("mesh/<id>/#", the certificate's
// name being the user name) and sends it only its own.
//
// The caller must be in a private network namespace of its own
// (harness::enter_private_netns) before making a Mesh: the bridge and the
// veth ends live there. Partitions are nftables rules inside a node's own
// namespace. Everything ends with the Mesh.
#ifndef TESTS_MESH_MESH_RIG_H
#define TESTS_MESH_MESH_RIG_H

#include "harness.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct mosquitto;

namespace mesh
{

class Node
{
  public:
    // var_in_memory: the root's var/ lives in a folder under /dev/shm (a
    // tmpfs, as /var is on the router), for the benchmark.
    Node(int index, const std::string &ca_dir, bool var_in_memory = false);
    ~Node();
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    const std::string id;   // "node-a", "node-b", ...
    const std::string addr; // its address on the mesh link
    harness::TempRoot root;

    // argv run inside this node's network namespace
    std::vector<std::string> in_ns(const std::vector<std::string> &argv) const;
    int sh_in_ns(const std::string &cmd, std::string *out = nullptr) const;

    // Writes the broker's configuration with bridges to the given nodes
    // and starts it, then the bus watcher and the publisher.
    void start_broker(const std::vector<const Node *> &bridge_to);
    void start_admitd();
    void stop_admitd();
    // env: more of meshsync's environment; args: its options
    void start_sync(const std::map<std::string, std::string> &env = {},
                    const std::vector<std::string> &args = {});
    void stop_sync();
    // The processes of this node that do the work: broker, admitd, meshsync.
    std::vector<int> pids() const;
    // The "ip" of every online row that starts with prefix.
    std::set<std::string> table_like(const std::string &prefix) const;
    // What meshsync and admitd logged so far.
    std::string sync_log() const;
    std::string admitd_log() const;
    // Stops this node's admitd where it stands and lets it go on.
    void pause_admitd();
    void resume_admitd();
    // Stops this node's meshsync where it stands (SIGSTOP) and lets it go
    // on (SIGCONT): what reaches it meanwhile waits on its connection.
    void pause_sync();
    void resume_sync();

    // Publishes on this node's bus (QoS 1); text goes with its NUL.
    void pub(const std::string &topic, const std::string &text);
    void pub_bytes(const std::string &topic, const void *data, size_t len);
    // Waits until admitd handled everything published before.
    bool barrier(int timeout_ms = 10000);

    // What the node holds: the "ip" of every online row, and every IP
    // its module admits.
    std::set<std::string> table() const;
    std::set<std::string> module() const;
    // The "end time" of ip's online row (-1: no row or unreadable), and the
    // ExpireTime of its module's admission (-1: not admitted).
    long long end_time(const std::string &ip) const;
    long admitted_for(const std::string &ip) const;
    // Runs SQL on a database file of the root ("/var/mem.db",
    // "/cfg/db/auth.db"); returns 0 on success.
    int sql(const std::string &db, const std::string &statement) const;

    // Lines "topic payload" seen on the bus so far (payload NULs dropped).
    std::vector<std::string> bus_lines() const;

    // Cuts this node off its mesh link with nftables in its namespace
    // (TCP refused with a reset, everything else dropped), and heals it.
    void cut();
    void heal();

  private:
    std::string ca_dir_;
    std::string var_dir_; // the folder under /dev/shm, "" when var/ is in the root
    int index_;
    std::unique_ptr<harness::Process> holder_, broker_, admitd_, sync_, watch_;
    struct mosquitto *pub_ = nullptr;
    int barriers_ = 0;
};

class Mesh
{
  public:
    // Makes the CA, the link, the nodes (count of them, 2 to 26), and starts
    // everything; throws when a part does not come up. var_in_memory as for
    // Node.
    explicit Mesh(bool var_in_memory = false, int count = 3);
    ~Mesh();

    std::vector<std::unique_ptr<Node>> nodes;
    Node &a() { return *nodes[0]; }
    Node &b() { return *nodes[1]; }
    Node &c() { return *nodes[2]; }
    const std::string &ca_dir() const { return ca_.path(); }

    // True when every node's table and module hold exactly these IPs.
    bool agree(const std::set<std::string> &ips) const;
    // Waits for that; returns the milliseconds it took, or -1 on time-out.
    long wait_agree(const std::set<std::string> &ips, int timeout_ms) const;
    // Adds an account with this id on every node and makes every admitd
    // read its accounts again.
    void add_account(int id, const std::string &name, const std::string &password);

  private:
    harness::TempRoot ca_;
};

// "Web~NAME~PASSWORD~MAC~IP~x~1": a password login through policy 1.
std::string login_text(const std::string &name, const std::string &password, const std::string &ip,
                       int n);

} // namespace mesh

#endif
