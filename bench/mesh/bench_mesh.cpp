// Three nodes as one under load: one-key logins at a steady rate, spread
// round-robin over the three nodes of the test mesh (own namespaces, TLS
// bridges, meshsync on each). For each login, the time from its publication
// until every node's online table and module hold it. Prints the rate
// reached and that time's percentiles, and how long after the last login
// all three hold everything. It measures and prints; it fails (exit 1) only
// when it cannot run: a node that does not come up, or a login that is not
// everywhere 30 s after the last one (the nodes never agreed).
//
// bench_mesh [RATE [SECONDS]]: 100 logins a second for 10 seconds by default.
#include "mesh_rig.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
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

} // namespace

int main(int argc, char **argv)
{
    int rate = argc > 1 ? atoi(argv[1]) : 100;
    int seconds = argc > 2 ? atoi(argv[2]) : 10;
    if (rate <= 0 || seconds <= 0 || rate * seconds > 60000) {
        fprintf(stderr, "usage: bench_mesh [RATE [SECONDS]] (at most 60000 logins)\n");
        return 2;
    }
    harness::enter_private_netns();
    mesh::Mesh m(true); // var/ in memory, as on the router
    int total = rate * seconds;
    std::vector<Clock::time_point> sent(total), agreed(total);
    std::vector<char> done(total, 0);
    std::atomic<int> published{0};
    std::atomic<bool> stop{false};

    // polls what the nodes hold and stamps each login when all hold it
    std::thread poller([&] {
        int first_open = 0;
        while (!stop) {
            std::vector<std::set<std::string>> held;
            for (auto &n : m.nodes) {
                held.push_back(n->table());
                held.push_back(n->module());
            }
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

    Clock::time_point start = Clock::now();
    for (int i = 0; i < total; i++) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
        char mac[18];
        snprintf(mac, sizeof(mac), "02:00:00:01:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
        sent[i] = Clock::now();
        published = i + 1;
        m.nodes[(size_t)i % 3]->pub("auth.request.auth", "onekey~guest~x~" + std::string(mac) +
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
    printf("logins: %d over three nodes at %.1f/s (asked %d/s)\n", total, rate_reached, rate);
    printf("until all three tables and modules hold a login: p50 %.0f ms, p90 %.0f ms, "
           "p99 %.0f ms, max %.0f ms\n",
           pct(0.50), pct(0.90), pct(0.99), lat.empty() ? -1.0 : lat.back());
    printf("all three agree %.0f ms after the last login; %zu of %d never seen everywhere\n",
           ms(all_done - last), (size_t)total - lat.size(), total);
    return lat.size() == (size_t)total ? 0 : 1;
}
