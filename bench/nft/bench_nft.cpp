// The kernel portal backends at 20,000 admissions (bench_nft [nft|sim]...,
// both by default, each in a child process; nft needs root and runs in
// network namespaces of its own, net_rig.h):
//
//   - a re-application of 20,000 rows (one batch: clear, then every row
//     again with its remaining time): how long it takes, and, with nft, the
//     longest moment an admitted guest (re-added last) was held, seen as
//     the longest gap in its datagrams to the outside host (one every ms);
//   - the nftables watcher's share of one core at 20,000 admissions, at its
//     fastest idle pace (an aging time of 4 s: @active listed every second);
//   - single admissions (the module's part of a login) with 0 and with
//     20,000 admitted;
//   - admissions in turns of 32, one batch each (what admitd does with the
//     logins of one turn), with 0 and with 20,000 admitted.
#include "harness.h"
#include "km_portal.h"
#include "net_rig.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int call(int (*fn)(const cJSON *), const std::string &json)
{
    cJSON *d = cJSON_Parse(json.c_str());
    int rc = fn(d);
    cJSON_Delete(d);
    return rc;
}

std::string row_ip(int i)
{
    return "10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

std::string row_mac(int i)
{
    char b[32];
    snprintf(b, sizeof(b), "02:10:00:%02x:%02x:%02x", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
    return b;
}

int admit(const std::string &ip, const std::string &mac, int seconds)
{
    return call(km_portal_add_auth_user, "{\"Ip\":\"" + ip + "\",\"Temp\":false,\"ExpireTime\":" +
                                             std::to_string(seconds) + ",\"Mac\":\"" + mac + "\"}");
}

const int kRows = 20000;

/* Admits rows 0..n-1 (and the guest last, when given) in one batch. */
bool admit_rows(int n, const rig::Guest *g, int seconds)
{
    if (km_portal_batch_begin() != KM_PORTAL_OK)
        return false;
    bool ok = true;
    for (int i = 0; i < n; i++)
        ok = ok && admit(row_ip(i), row_mac(i), seconds - i % 60) == KM_PORTAL_OK;
    if (g)
        ok = ok && admit(g->ip, g->mac, seconds) == KM_PORTAL_OK;
    return km_portal_batch_end() == KM_PORTAL_OK && ok;
}

/* CPU seconds of this process's thread named name, or -1. */
double thread_cpu(const char *name)
{
    DIR *d = opendir("/proc/self/task");
    double cpu = -1;
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string c;
        if (!std::getline(comm, c) || c != name)
            continue;
        std::ifstream stat(base + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), {});
        size_t p = all.rfind(')');
        std::vector<std::string> f;
        std::string w;
        for (size_t i = p + 2; i < all.size(); i++) {
            if (all[i] == ' ') {
                f.push_back(w);
                w.clear();
            } else {
                w += all[i];
            }
        }
        // fields after the name: state is f[0]; utime f[11], stime f[12]
        if (f.size() > 12)
            cpu = (atof(f[11].c_str()) + atof(f[12].c_str())) / (double)sysconf(_SC_CLK_TCK);
    }
    if (d)
        closedir(d);
    return cpu;
}

/* Admissions one at a time: per second. */
double admission_rate(int count, int offset)
{
    auto t = Clock::now();
    for (int i = 0; i < count; i++)
        if (admit(row_ip(offset + i), row_mac(offset + i), 3600) != KM_PORTAL_OK)
            return -1;
    return count / (ms_since(t) / 1000);
}

/* Admissions in batches of kTurn: admissions per second. */
const int kTurn = 32;
double turn_rate(int count, int offset)
{
    auto t = Clock::now();
    for (int i = 0; i < count; i += kTurn) {
        if (km_portal_batch_begin() != KM_PORTAL_OK)
            return -1;
        for (int j = i; j < i + kTurn && j < count; j++)
            if (admit(row_ip(offset + j), row_mac(offset + j), 3600) != KM_PORTAL_OK)
                return -1;
        if (km_portal_batch_end() != KM_PORTAL_OK)
            return -1;
    }
    return count / (ms_since(t) / 1000);
}

void print_rates(const char *backend, const char *what, double empty, double full)
{
    printf("%s: %s %.0f/s with 0 admitted, %.0f/s with %d admitted (%.0f%%)\n", backend, what,
           empty, full, kRows, 100 * full / empty);
}

int run_sim()
{
    harness::TempRoot root;
    if (km_portal_backend_start() != KM_PORTAL_OK || km_portal_enable() != KM_PORTAL_OK)
        return 1;
    double empty_rate = admission_rate(1000, 30000);
    km_portal_clear_auth_user();
    double empty_turns = turn_rate(3200, 50000);
    call(km_portal_del_auth_user, "{\"Ip\":\"1.1.1.1\",\"Temp\":false}");
    km_portal_clear_auth_user();
    if (!admit_rows(kRows, nullptr, 7200))
        return 1;
    auto t = Clock::now();
    if (!admit_rows(kRows, nullptr, 7100))
        return 1;
    double reapply = ms_since(t);
    double full_rate = admission_rate(1000, 40000);
    double full_turns = turn_rate(3200, 60000);
    printf("sim: re-application of %d rows %.0f ms; longest hold n/a (holds nothing); "
           "watcher n/a (no thread: what ran out goes at the next call)\n",
           kRows, reapply);
    print_rates("sim", "single admissions", empty_rate, full_rate);
    print_rates("sim", "admissions in turns of 32", empty_turns, full_turns);
    return 0;
}

int run_nft()
{
    rig::enter_router_namespaces();
    harness::TempRoot root;
    if (!rig::use_nft_backend(root.path(), rig::kPortalIp))
        return 1;
    rig::Net net(root.path());
    rig::Guest &g = net.guest(0);
    if (km_portal_backend_start() != KM_PORTAL_OK)
        return 1;
    bool ok = call(km_portal_add_interface_auth_info,
                   "{\"InterfaceAuthInfo\":[{\"RedirectPort\":4433,\"Interface\":\"Guest\",\"Ip\":"
                   "\"192.168.0.1\",\"Url\":\"\"}]}") == KM_PORTAL_OK &&
              km_portal_enable() == KM_PORTAL_OK &&
              call(km_portal_set_aging_time, "{\"AgingTime\":300}") == KM_PORTAL_OK;
    if (!ok)
        return 1;
    double empty_rate = admission_rate(1000, 30000);
    km_portal_clear_auth_user();
    double empty_turns = turn_rate(3200, 50000);
    km_portal_clear_auth_user();
    if (!admit_rows(kRows - 1, &g, 7200))
        return 1;

    // the guest's datagrams, one a millisecond, and the outside host's
    // longest gap between two of them
    std::string sink = root.file("/sink.py"), send = root.file("/send.py");
    {
        std::ofstream(sink) << "import socket, time, sys\n"
                               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                               "s.bind(('0.0.0.0', 9999)); s.settimeout(3)\n"
                               "print('ready', flush=True)\n"
                               "last = None; gap = 0; n = 0; top = -1\n"
                               "while True:\n"
                               "    try: top = max(top, int(s.recv(64)))\n"
                               "    except socket.timeout: break\n"
                               "    now = time.monotonic(); n += 1\n"
                               "    if last is not None: gap = max(gap, now - last)\n"
                               "    last = now\n"
                               "print('longest gap %.1f ms, %d of %d datagrams dropped' % "
                               "(gap * 1000, top + 1 - n, top + 1), flush=True)\n";
        std::ofstream(send) << "import socket, time\n"
                               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                               "end = time.monotonic() + float(__import__('sys').argv[1])\n"
                               "i = 0\n"
                               "while time.monotonic() < end:\n"
                               "    s.sendto(str(i).encode(), ('10.9.0.2', 9999)); i += 1\n"
                               "    time.sleep(0.001)\n";
    }
    std::string outside = "/proc/" + std::to_string(net.outside_pid()) + "/ns/net";
    harness::Process sinker({"/usr/bin/nsenter", "--net=" + outside, "/usr/bin/python3", sink});
    if (!sinker.wait_output("ready", 10000))
        return 1;
    harness::Process sender({"/usr/bin/nsenter",
                             "--net=/proc/" + std::to_string(g.ns.pid()) + "/ns/net",
                             "/usr/bin/python3", send, "4"});
    usleep(1500 * 1000);
    auto t = Clock::now();
    if (!admit_rows(kRows - 1, &g, 7100))
        return 1;
    double reapply = ms_since(t);
    sender.wait(10000);
    sinker.wait(10000);
    std::string gap = sinker.out();
    while (!gap.empty() && gap.back() == '\n')
        gap.pop_back();
    gap = gap.substr(gap.find('\n') + 1);
    printf("nft: re-application of %d rows %.0f ms (one transaction); the guest re-added last: "
           "%s (one datagram a ms for 4 s around it)\n",
           kRows, reapply, gap.c_str());

    // the watcher at its fastest idle pace; the admissions are kept busy by
    // nobody, so they would age out: an aging time far beyond the run keeps
    // them while @active is listed every second
    ok = call(km_portal_set_aging_time, "{\"AgingTime\":4}") == KM_PORTAL_OK;
    // @active refilled with a fresh idle time, and looked at at once; the
    // share is taken over the three looks that follow, once a second,
    // before the first client ages out
    usleep(500 * 1000);
    double c0 = thread_cpu("kmnft");
    auto w = Clock::now();
    usleep(3000 * 1000);
    double share = (thread_cpu("kmnft") - c0) / (ms_since(w) / 1000);
    call(km_portal_set_aging_time, "{\"AgingTime\":300}");
    double c1 = thread_cpu("kmnft");
    w = Clock::now();
    usleep(20000 * 1000);
    double share300 = (thread_cpu("kmnft") - c1) / (ms_since(w) / 1000);
    printf("nft: watcher at %d admissions: %.2f%% of a core at its fastest pace "
           "(aging 4 s: a look at @active every second or more), %.2f%% with aging 300 s "
           "(every 30 s)\n",
           kRows, 100 * share, 100 * share300);
    double full_rate = admission_rate(1000, 40000);
    double full_turns = turn_rate(3200, 60000);
    print_rates("nft", "single admissions", empty_rate, full_rate);
    print_rates("nft", "admissions in turns of 32", empty_turns, full_turns);
    km_portal_backend_stop();
    km_portal_backend_remove();
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> backends;
    for (int i = 1; i < argc; i++)
        backends.push_back(argv[i]);
    if (backends.empty())
        backends = {"nft", "sim"};
    int rc = 0;
    for (const std::string &b : backends) {
        if (b != "nft" && b != "sim") {
            fprintf(stderr, "usage: bench_nft [nft|sim]...\n");
            return 2;
        }
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            // the backend is picked once per process, from the root's setting
            int r = b == "nft" ? run_nft() : run_sim();
            fflush(stdout);
            _exit(r);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "bench_nft %s failed\n", b.c_str());
            rc = 1;
        }
    }
    return rc;
}
