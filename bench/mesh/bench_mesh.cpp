// The mesh under load: N nodes (own namespaces, TLS bridges between every
// two, meshsync on each), optionally holding many guests already, and
// one-key logins at a steady rate spread round-robin over the nodes. For each
// login, the time from its publication until every node's online table holds
// it; at the end, that every node's module admits every login. Prints the
// rate reached, that time's percentiles, how long after the last login all
// nodes hold everything, what node a's copy cost on the bus per row it
// changed, and each node's CPU share (broker, admitd, meshsync). It measures
// and prints; it fails (exit 1) only when it cannot run: a node that does not
// come up, or a login that is not everywhere 30 s after the last one.
//
// bench_mesh [RATE [SECONDS]] [--nodes N] [--rows N]: 100 logins a second for
// 10 seconds on 3 nodes holding no other guests by default.
#include "mesh_rig.h"

#include <mosquitto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

std::string ip_of(int i)
{
    return "10.30." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// CPU time of a process so far, in seconds (user and system).
double cpu_seconds(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; rest >> field && i <= 15; i++) {
        if (i == 14 || i == 15)
            ticks += atof(field.c_str());
    }
    return ticks / (double)sysconf(_SC_CLK_TCK);
}

// Counts the bytes of what node a sends to the others for the copy.
struct CopyMeter {
    struct mosquitto *mosq = nullptr;
    std::atomic<long long> copy_bytes{0}, fill_bytes{0}, hello_bytes{0};

    explicit CopyMeter(const mesh::Node &a)
    {
        mosq = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(mosq, [](struct mosquitto *, void *self,
                                                const struct mosquitto_message *m) {
            auto *me = static_cast<CopyMeter *>(self);
            const char *t = strrchr(m->topic, '/');
            if (t && strcmp(t, "/mesh.sync.hello") == 0)
                me->hello_bytes += m->payloadlen;
            else if (t && strcmp(t, "/mesh.sync.copy") == 0)
                (memmem(m->payload, (size_t)m->payloadlen, "\"fill\":true", 11) ? me->fill_bytes
                                                                                : me->copy_bytes) +=
                    m->payloadlen;
        });
        std::string sock = a.root.file("/var/run/bus.sock");
        if (mosquitto_connect(mosq, sock.c_str(), 0, 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(mosq) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("cannot watch the bus of " + a.id);
        mosquitto_subscribe(mosq, nullptr, ("mesh/" + a.id + "/#").c_str(), 0);
    }
    ~CopyMeter()
    {
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, false);
        mosquitto_destroy(mosq);
    }
};

int usage()
{
    fprintf(stderr, "usage: bench_mesh [RATE [SECONDS]] [--nodes N] [--rows N]\n"
                    "  at most 60000 logins; 2 to 26 nodes; at most 100000 rows\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    int rate = 100, seconds = 10, count = 3, rows = 0;
    std::vector<int> positional;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--nodes") == 0 && i + 1 < argc)
            count = atoi(argv[++i]);
        else if (strcmp(argv[i], "--rows") == 0 && i + 1 < argc)
            rows = atoi(argv[++i]);
        else if (argv[i][0] != '-')
            positional.push_back(atoi(argv[i]));
        else
            return usage();
    }
    if (positional.size() > 2)
        return usage();
    if (positional.size() > 0)
        rate = positional[0];
    if (positional.size() > 1)
        seconds = positional[1];
    if (rate <= 0 || seconds <= 0 || rate * seconds > 60000 || count < 2 || count > 26 ||
        rows < 0 || rows > 100000)
        return usage();
    harness::enter_private_netns();
    mesh::Mesh m(true, count); // var/ in memory, as on the router
    mesh::Node &a = m.a();

    if (rows > 0) {
        // the guests online already, written on node a as its own and
        // copied from there to every node
        std::string sql =
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(rows - 1) +
            ") INSERT INTO \"auth-online\" (type, \"user id\", username, mac, ip, "
            "interface, \"start time\", \"last check\", \"ppp notify\", web_auth_id) "
            "SELECT 'Web', 0, 'held', printf('02:00:00:02:%02x:%02x', i / 256, i % "
            "256), printf('10.40.%d.%d', i / 250, i % 250 + 1), 'br0', "
            "'2027-01-02 05:00:00', 0, 0, 1 FROM n";
        if (a.sql("/var/mem.db", sql) != 0) {
            fprintf(stderr, "cannot write the held rows\n");
            return 1;
        }
        Clock::time_point t0 = Clock::now();
        a.pub("mesh.sync.table", "/var/mem.db~auth-online");
        a.pub("auth.update.online.users", "");
        bool held = harness::wait_until(
            [&] {
                for (auto &n : m.nodes)
                    if (n->table_like("10.40.").size() < (size_t)rows)
                        return false;
                return true;
            },
            300000);
        if (!held) {
            fprintf(stderr, "the held rows did not reach every node\n");
            return 1;
        }
        printf("held rows: %d copied to %d nodes in %.0f ms\n", rows, count, ms(Clock::now() - t0));
        for (auto &n : m.nodes)
            n->barrier(60000);
        // and every node's vector says so: node a fills nobody for 2 s
        auto fills = [&] {
            size_t k = 0;
            std::string log = a.sync_log();
            for (size_t at = 0; (at = log.find("misses changes", at)) != std::string::npos; at++)
                k++;
            return k;
        };
        for (int quiet = 0, round = 0; quiet < 4 && round < 120; round++) {
            size_t before = fills();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            quiet = fills() == before ? quiet + 1 : 0;
        }
    }

    int total = rate * seconds;
    std::vector<Clock::time_point> sent(total), agreed(total);
    std::vector<char> done(total, 0);
    std::atomic<int> published{0};
    std::atomic<bool> stop{false};

    // polls what the nodes' tables hold of the logins and stamps each login
    // when all hold it
    std::thread poller([&] {
        int first_open = 0;
        while (!stop) {
            std::vector<std::set<std::string>> held;
            for (auto &n : m.nodes)
                held.push_back(n->table_like("10.30."));
            Clock::time_point now = Clock::now();
            int upto = published.load();
            for (int i = first_open; i < upto; i++) {
                if (done[i])
                    continue;
                std::string ip = ip_of(i);
                bool all = std::all_of(held.begin(), held.end(),
                                       [&](const std::set<std::string> &s) { return s.count(ip); });
                if (all) {
                    agreed[i] = now;
                    done[i] = 1;
                }
            }
            while (first_open < upto && done[first_open])
                first_open++;
            if (first_open == total)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    mosquitto_lib_init();
    CopyMeter meter(a);
    std::vector<std::vector<double>> cpu0;
    for (auto &n : m.nodes) {
        std::vector<double> c;
        for (int pid : n->pids())
            c.push_back(pid > 0 ? cpu_seconds(pid) : 0);
        cpu0.push_back(c);
    }
    Clock::time_point start = Clock::now();
    for (int i = 0; i < total; i++) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
        char mac[18];
        snprintf(mac, sizeof(mac), "02:00:00:01:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
        sent[i] = Clock::now();
        published = i + 1;
        m.nodes[(size_t)i % count]->pub("auth.request.auth", "onekey~guest~x~" + std::string(mac) +
                                                                 "~" + ip_of(i) + "~" +
                                                                 std::to_string(i) + "~1");
    }
    Clock::time_point last = Clock::now();
    double rate_reached = total / (ms(last - start) / 1000.0);
    Clock::time_point deadline = last + std::chrono::seconds(30);
    while (Clock::now() < deadline && std::count(done.begin(), done.end(), 1) < (long)total)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    poller.join();
    double wall = ms(Clock::now() - start) / 1000.0;
    std::vector<std::vector<double>> cpu1;
    for (auto &n : m.nodes) {
        std::vector<double> c;
        for (int pid : n->pids())
            c.push_back(pid > 0 ? cpu_seconds(pid) : 0);
        cpu1.push_back(c);
    }

    std::vector<double> lat;
    Clock::time_point all_done = last;
    for (int i = 0; i < total; i++) {
        if (!done[i])
            continue;
        lat.push_back(ms(agreed[i] - sent[i]));
        all_done = std::max(all_done, agreed[i]);
    }
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) {
        return lat.empty() ? -1.0 : lat[std::min(lat.size() - 1, (size_t)(p * lat.size()))];
    };
    // every module admits every login, once the tables agree
    size_t missing_in_modules = 0;
    bool modules = harness::wait_until(
        [&] {
            missing_in_modules = 0;
            for (auto &n : m.nodes) {
                std::set<std::string> mod = n->module();
                for (int i = 0; i < total; i++)
                    missing_in_modules += mod.count(ip_of(i)) == 0;
            }
            return missing_in_modules == 0;
        },
        30000);
    // what a row of node a costs as JSON (the copy's own content)
    std::string one =
        "{\"type\":\"onekey\",\"user id\":0,\"username\":\"guest\",\"mac\":\"02:00:00:01:00:00\","
        "\"ip\":\"10.30.0.1\",\"interface\":\"br0\",\"start time\":\"2027-01-02 05:00:00\","
        "\"ppp notify\":0,\"web_auth_id\":1}";
    int own = (total + count - 1) / count;
    printf("nodes: %d; rows held before: %d\n", count, rows);
    printf("logins: %d over %d nodes at %.1f/s (asked %d/s)\n", total, count, rate_reached, rate);
    printf("until all tables hold a login: p50 %.0f ms, p90 %.0f ms, p99 %.0f ms, max %.0f ms\n",
           pct(0.50), pct(0.90), pct(0.99), lat.empty() ? -1.0 : lat.back());
    printf("all tables agree %.0f ms after the last login; %zu of %d never seen everywhere; "
           "modules %s\n",
           ms(all_done - last), (size_t)total - lat.size(), total,
           modules ? "admit all" : ("miss " + std::to_string(missing_in_modules)).c_str());
    printf("node a's copy: %.0f bytes per row it changed (%d rows; a row is %zu bytes), of which "
           "fills %.0f; hellos %.0f bytes/s\n",
           (double)(meter.copy_bytes + meter.fill_bytes) / own, own, one.size(),
           (double)meter.fill_bytes / own, (double)meter.hello_bytes / wall);
    for (size_t i = 0; i < m.nodes.size(); i++) {
        printf("cpu of %s over %.1f s: broker %.0f%%, admitd %.0f%%, meshsync %.0f%%\n",
               m.nodes[i]->id.c_str(), wall, 100 * (cpu1[i][0] - cpu0[i][0]) / wall,
               100 * (cpu1[i][1] - cpu0[i][1]) / wall, 100 * (cpu1[i][2] - cpu0[i][2]) / wall);
    }
    return lat.size() == (size_t)total && modules ? 0 : 1;
}
