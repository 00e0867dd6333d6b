// Drives guest logins end to end through admitd (bus in, decision, online
// row, module admission, callback to the form handler, which this program
// plays on 127.0.0.1:80 in a private network namespace, keeping connections
// alive as a web server does) with 10,000 accounts and a growing online
// table. Prints logins per second, latency from publish to callback
// (p50/p99), how many logins were admitted and how many refused (with the
// commonest result code of the refusals), and admitd's resident and private
// (anonymous) memory. First it prints what counting a login costs in the
// metrics (atomic counters, no lock), from one thread and from four.
//
// It runs once per portal module backend named on the command line ("sim",
// "nft"; both by default), each in a child process with a network
// namespace, a root and a broker of its own: the simulated module rewrites
// its state file at every admission, the nftables backend adds one element
// to a set (the namespace's own firewall, never the host's).
#include "../bench_mem.h"
#include "account.h"
#include "admitd.h"
#include "../bench_root.h"
#include "harness.h"
#include "metrics.h"
#include "portal_auth.h"
#include "ravmsg.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int kAccounts = 10000;

std::vector<Clock::time_point> g_sent, g_done;
std::vector<int> g_result;
std::atomic<int> g_callbacks{0};
std::mutex g_mu;

// "/goform/localMsg?msg=portal.auth.result&data=RES~SEQ~ID": records the
// result of login SEQ. Requests follow each other on the connection until
// the client closes it (or asks to).
void form_conn(int fd)
{
    std::string in;
    char buf[4096];
    for (;;) {
        size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0) {
                close(fd);
                return;
            }
            in.append(buf, (size_t)n);
        }
        std::string head = in.substr(0, end + 4);
        in.erase(0, end + 4);
        size_t p = head.find("&data=");
        if (p != std::string::npos) {
            int res = atoi(head.c_str() + p + 6);
            size_t t = head.find('~', p);
            int seq = t == std::string::npos ? -1 : atoi(head.c_str() + t + 1);
            std::lock_guard<std::mutex> lock(g_mu);
            if (seq >= 0 && (size_t)seq < g_done.size()) {
                g_done[(size_t)seq] = Clock::now();
                g_result[(size_t)seq] = res;
            }
            g_callbacks++;
        }
        bool close_after = head.find("Connection: close") != std::string::npos;
        const char rsp[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (write(fd, rsp, sizeof(rsp) - 1) != (ssize_t)sizeof(rsp) - 1 || close_after)
            break;
    }
    close(fd);
}

void form_server()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(s, 1024) != 0) {
        perror("form handler");
        exit(1);
    }
    for (;;) {
        int c = accept(s, nullptr, nullptr);
        if (c >= 0)
            std::thread(form_conn, c).detach();
    }
}

double pct(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[(size_t)(p * (double)(v.size() - 1))];
}

std::string login_text(int seq, int policy)
{
    char text[256];
    int acct = seq % kAccounts;
    snprintf(text, sizeof(text), "Web~user%d~pass%d~02:00:%02x:%02x:%02x:%02x~10.%d.%d.%d~%d~%d",
             acct, acct, (seq >> 24) & 255, (seq >> 16) & 255, (seq >> 8) & 255, seq & 255,
             1 + (seq >> 16) % 200, (seq >> 8) & 255, seq & 255, seq, policy);
    return text;
}

void run_batch(const char *label, int first, int count, int policy, int window)
{
    auto t0 = Clock::now();
    int sent = 0;
    while (sent < count) {
        // keep at most `window` logins in flight, as a busy portal would
        if (sent - (g_callbacks.load() - first) < window) {
            std::string text = login_text(first + sent, policy);
            {
                std::lock_guard<std::mutex> lock(g_mu);
                g_sent[(size_t)(first + sent)] = Clock::now();
            }
            ravmsg_publish("auth.request.auth", text.c_str(), (unsigned)text.size() + 1);
            sent++;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    harness::wait_until([&] { return g_callbacks.load() >= first + count; }, 120000);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> ms;
    int ok = 0;
    std::map<int, int> refused; // result code -> count
    std::lock_guard<std::mutex> lock(g_mu);
    for (int i = first; i < first + count; i++) {
        if (g_done[(size_t)i] > g_sent[(size_t)i])
            ms.push_back(
                std::chrono::duration<double, std::milli>(g_done[(size_t)i] - g_sent[(size_t)i])
                    .count());
        if (g_result[(size_t)i] == AUTH_RES_OK)
            ok++;
        else
            refused[g_result[(size_t)i]]++;
    }
    int common = 0, common_n = 0;
    for (auto [code, n] : refused)
        if (n > common_n)
            common = code, common_n = n;
    printf("%-38s %6d logins  %8.0f logins/s  latency p50 %6.2f ms  p99 %6.2f ms  admitted %d",
           label, count, count / secs, pct(ms, 0.5), pct(ms, 0.99), ok);
    if (ok < count)
        printf(", refused %d (mostly result %d)", count - ok, common);
    printf("\n");
}

void print_mem(const char *when, pid_t pid)
{
    bench::ProcMem m = bench::proc_mem(pid);
    printf("admitd memory %s: resident %ld KiB, private (anonymous) %ld KiB\n", when, m.rss_kb,
           m.anon_kb);
}

// Every login of one backend, from a new root; the child's exit status.
int run_backend(const std::string &backend)
{
    harness::enter_private_netns();
    harness::TempRoot root;
    bench::VarInMemory var(root);
    harness::Broker broker(root);
    db_table_t *acct = get_auth_acct_table();
    db_table_t *pol = get_portal_auth_table();
    db_val_t p[PORTAL_COL_NUM] = {};
    p[PORTAL_COL_AUTH_TYPE].i = WEB_AUTH_TYPE_PASSWORD;
    p[PORTAL_COL_EXPIRE_TIME].i = 8;
    int policy = pol->add(pol, p);
    acct->lock(acct);
    for (int i = 0; i < kAccounts; i++) {
        char name[32], pw[32];
        snprintf(name, sizeof(name), "user%d", i);
        snprintf(pw, sizeof(pw), "pass%d", i);
        db_val_t v[AUTH_ACCT_COL_NUM] = {};
        v[AUTH_ACCT_COL_ENABLED].i = 1;
        v[AUTH_ACCT_COL_USERNAME].s = name;
        v[AUTH_ACCT_COL_PASSWORD].s = pw;
        v[AUTH_ACCT_COL_PERIOD_TYPE].i = AUTH_ACCT_PERIOD_TYPE_FOREVER;
        v[AUTH_ACCT_COL_CONNECT_LIMIT].i = 100;
        v[AUTH_ACCT_COL_UP_SPEED].i = 1000;
        v[AUTH_ACCT_COL_DOWN_SPEED].i = 4000;
        acct->add(acct, v);
    }
    acct->unlock(acct);
    std::thread(form_server).detach();
    std::thread bus(ravmsg_run);

    const int total = 20000;
    g_sent.resize(total);
    g_done.resize(total);
    g_result.assign(total, -1);
    // the portal on, its module file in place: admitd loads the module
    harness::sh(harness::bin("cfm") + " set portal.en 1", nullptr, root.path());
    harness::sh(harness::bin("cfm") + " set portal.module.backend " + backend, nullptr,
                root.path());
    root.write("/lib/modules/portal.ko", "simulated portal module\n");
    harness::Process admitd({harness::bin("admitd")}, root.path());
    // warm-up: admitd is ready once a login (numbered beyond the batches')
    // comes back
    std::string warm = login_text(total, policy);
    if (!harness::wait_until(
            [&] {
                ravmsg_publish("auth.request.auth", warm.c_str(), (unsigned)warm.size() + 1);
                return harness::wait_until([] { return g_callbacks.load() > 0; }, 500);
            },
            20000)) {
        printf("admitd did not answer a login (backend %s)\n", backend.c_str());
        return 1;
    }
    // late answers to repeated warm-ups come in before the count restarts
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_callbacks = 0;
    printf("admitd with %d accounts, module backend %s\n", kAccounts, backend.c_str());
    print_mem("at start", admitd.pid());
    // the rate with few online, to set beside the rate with many (10,000 ->
    // 20,000): logins should cost the same whatever the number online
    run_batch("32 in flight, 0 -> 2,000 online", 0, 2000, policy, 32);
    run_batch("1 in flight, 2,000 -> 4,000 online", 2000, 2000, policy, 1);
    run_batch("32 in flight, 4,000 -> 10,000 online", 4000, 6000, policy, 32);
    run_batch("32 in flight, 10,000 -> 20,000 online", 10000, 10000, policy, 32);
    print_mem(("after " + std::to_string(total) + " logins").c_str(), admitd.pid());
    fflush(stdout);
    ravmsg_stop();
    bus.join();
    return 0;
}

/* What counting adds to a login: the counters a login bumps (its type and
 * result, its event), from 1 and from 4 threads at once on the same
 * counters, with no lock; per login, beside the latency measured above. */
void counting_cost()
{
    constexpr int kRounds = 2000000;
    for (int threads : {1, 4}) {
        std::vector<std::thread> pool;
        auto start = Clock::now();
        for (int t = 0; t < threads; t++)
            pool.emplace_back([t] {
                for (int i = 0; i < kRounds; i++) {
                    metrics_count_login(METRICS_LOGIN_ACCOUNT, (i + t) % AUTH_RES_NUM);
                    metrics_count_event("admitted");
                }
            });
        for (auto &th : pool)
            th.join();
        double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        printf("counting per login (%d thread%s on the same counters): %6.1f ns\n", threads,
               threads == 1 ? "" : "s", ns / kRounds);
    }
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0); // each figure as it comes, into a file too
    std::vector<std::string> backends;
    for (int i = 1; i < argc; i++)
        backends.push_back(argv[i]);
    if (backends.empty())
        backends = {"sim", "nft"};
    counting_cost();
    int rc = 0;
    for (const std::string &b : backends) {
        if (b != "sim" && b != "nft") {
            fprintf(stderr, "usage: bench_login [sim|nft]...\n");
            return 2;
        }
        fflush(stdout);
        pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return 1;
        }
        if (pid == 0) {
            int r = 1;
            try {
                r = run_backend(b);
            } catch (const std::exception &e) {
                fprintf(stderr, "bench_login (%s): %s\n", b.c_str(), e.what());
            }
            fflush(stdout);
            _exit(r);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            printf("backend %s: the run failed\n", b.c_str());
            rc = 1;
        }
    }
    return rc;
}
