// Measures the bus (round trip publish -> handler, p50/p99, and messages per
// second, in one process and between two, and the broker's own round trip
// without the bus's threads as the floor under both, and what a thread
// wake-up costs here: a round trip between two threads through a socket
// pair, as the publisher wakes libmosquitto's network thread, and through a
// condition variable, as the network thread wakes the bus thread) and the table store (operations
// per second on a database file under /var, which is memory on the router
// and here, and on a kept database under cfg/, on the machine's disk).
// Prints its figures.
#include "db.h"
#include "../bench_root.h"
#include "harness.h"
#include "ravmsg.h"

#include <mosquitto.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

std::mutex g_mu;
std::condition_variable g_cv;
long g_received = 0;

void on_pong(char *, void *, unsigned)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_received++;
    g_cv.notify_all();
}

void on_ping(char *, void *data, unsigned len)
{
    ravmsg_publish("bench.pong", data, len);
}

bool wait_received(long n)
{
    std::unique_lock<std::mutex> lock(g_mu);
    return g_cv.wait_for(lock, std::chrono::seconds(20), [&] { return g_received >= n; });
}

double pct(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[(size_t)(p * (double)(v.size() - 1))];
}

void bus_round(const char *label, const char *topic, int rounds, int burst)
{
    std::vector<double> us;
    for (int i = 0; i < rounds; i++) {
        long want;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            want = g_received + 1;
        }
        auto t0 = Clock::now();
        ravmsg_publish(topic, "ping", 5);
        if (!wait_received(want)) {
            printf("%s: no answer\n", label);
            return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    long start;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        start = g_received;
    }
    auto t0 = Clock::now();
    for (int i = 0; i < burst; i++)
        ravmsg_publish(topic, "ping", 5);
    wait_received(start + burst);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    printf("%-28s round trip p50 %7.1f us  p99 %7.1f us   %8.0f messages/s\n", label, pct(us, 0.5),
           pct(us, 0.99), burst / secs);
}

/* The floor under the bus's figures: one libmosquitto client on one thread,
 * no network thread and no bus thread, publishing at QoS 1 to a topic it
 * subscribed and running the client's loop until the message is back: the
 * broker's own round trip. */
struct Floor {
    bool got = false;
};

void floor_message(struct mosquitto *, void *arg, const struct mosquitto_message *)
{
    static_cast<Floor *>(arg)->got = true;
}

void broker_floor(const harness::Broker &broker, int rounds)
{
    Floor f;
    struct mosquitto *m = mosquitto_new(nullptr, true, &f);
    if (!m || mosquitto_connect(m, broker.socket().c_str(), 0, 30) != MOSQ_ERR_SUCCESS) {
        printf("broker floor: cannot connect\n");
        mosquitto_destroy(m);
        return;
    }
    mosquitto_message_callback_set(m, floor_message);
    mosquitto_subscribe(m, nullptr, "bench.floor", 1);
    for (int i = 0; i < 20; i++)
        mosquitto_loop(m, 10, 1);
    std::vector<double> us;
    for (int i = 0; i < rounds; i++) {
        f.got = false;
        auto t0 = Clock::now();
        mosquitto_publish(m, nullptr, "bench.floor", 5, "ping", 1, false);
        while (!f.got)
            if (mosquitto_loop(m, 1000, 1) != MOSQ_ERR_SUCCESS)
                break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    printf("%-28s round trip p50 %7.1f us  p99 %7.1f us\n", "broker alone (one thread)",
           pct(us, 0.5), pct(us, 0.99));
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
}

/* Two threads passing a turn back and forth, each waking the other: a
 * round trip is two wake-ups. Through a socket pair (a byte each way, the
 * reader blocked in read) and through a mutex and a condition variable. */
void wake_rounds(int rounds)
{
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0) {
        perror("socketpair");
        return;
    }
    std::thread echo([&] {
        char c;
        while (read(sp[1], &c, 1) == 1 && c)
            if (write(sp[1], &c, 1) != 1)
                break;
    });
    std::vector<double> us;
    for (int i = 0; i < rounds; i++) {
        char c = 1;
        auto t0 = Clock::now();
        if (write(sp[0], &c, 1) != 1 || read(sp[0], &c, 1) != 1)
            break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    char zero = 0;
    if (write(sp[0], &zero, 1) != 1)
        perror("socketpair");
    echo.join();
    close(sp[0]);
    close(sp[1]);
    printf("%-28s round trip p50 %7.1f us  p99 %7.1f us\n", "two threads, socket pair",
           pct(us, 0.5), pct(us, 0.99));

    std::mutex mu;
    std::condition_variable cv;
    int turn = 0; // odd: the echo thread's turn
    bool done = false;
    std::thread cv_echo([&] {
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            cv.wait(lock, [&] { return done || turn % 2 == 1; });
            if (done)
                return;
            turn++;
            cv.notify_all();
        }
    });
    us.clear();
    for (int i = 0; i < rounds; i++) {
        auto t0 = Clock::now();
        std::unique_lock<std::mutex> lock(mu);
        turn++;
        cv.notify_all();
        cv.wait(lock, [&] { return turn % 2 == 0; });
        lock.unlock();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        done = true;
        cv.notify_all();
    }
    cv_echo.join();
    printf("%-28s round trip p50 %7.1f us  p99 %7.1f us\n", "two threads, condition var",
           pct(us, 0.5), pct(us, 0.99));
}

enum { C_NAME, C_GROUP, C_NOTE, C_NUM };
const db_col_t kCols[] = {
    {C_NAME, "name", DB_COL_STR, 1, 32},
    {C_GROUP, "group", DB_COL_INT, 0, 0},
    {C_NOTE, "note", DB_COL_STR, 0, 64},
};

void store_bench(const char *db_name, db_table_t &tb)
{
    if (!db_table_init(db_name, &tb, "bench", kCols, C_NUM))
        return;
    printf("table store: %s\n", db_name);
    db_table_index(&tb, C_GROUP);
    const int n = 20000;
    char name[32];
    auto rate = [](const char *what, int count, Clock::time_point t0) {
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        printf("store %-24s %9.0f operations/s\n", what, count / secs);
    };
    auto t0 = Clock::now();
    std::vector<int> ids;
    for (int i = 0; i < n; i++) {
        snprintf(name, sizeof(name), "user-%d", i);
        db_val_t v[C_NUM] = {};
        v[C_NAME].s = name;
        v[C_GROUP].i = i % 100;
        v[C_NOTE].s = const_cast<char *>("a note of some length");
        ids.push_back(tb.add(&tb, v));
    }
    rate("add", n, t0);
    t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        snprintf(name, sizeof(name), "user-%d", (i * 7919) % n);
        free(tb.find(&tb, C_NAME, db_str(name)));
    }
    rate("find by unique column", n, t0);
    t0 = Clock::now();
    for (int i = 0; i < n; i++)
        free(tb.find(&tb, C_GROUP, db_int(i % 100)));
    rate("find by indexed column", n, t0);
    t0 = Clock::now();
    for (int id : ids)
        tb.del(&tb, id);
    rate("del", n, t0);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--echo") == 0) {
        ravmsg_subscribe("bench.ping.remote", on_ping);
        return ravmsg_run();
    }
    harness::TempRoot root;
    bench::VarInMemory var(root);
    harness::Broker broker(root);
    ravmsg_subscribe("bench.local", on_pong);
    ravmsg_subscribe("bench.pong", on_pong);
    std::thread bus(ravmsg_run);
    harness::Process echo({argv[0], "--echo"}, root.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    printf("bus (mosquitto on a Unix socket, QoS 1)\n");
    bus_round("one process", "bench.local", 2000, 20000);
    bus_round("two processes (echo)", "bench.ping.remote", 2000, 20000);
    broker_floor(broker, 2000);
    wake_rounds(2000);
    static db_table_t in_memory, kept;
    store_bench("/var/bench.db", in_memory);
    store_bench("bench", kept);
    ravmsg_stop();
    bus.join();
    return 0;
}
