// The message bus binding against a real mosquitto broker: dispatch order,
// the zero byte after every payload, timers, publishing from other threads,
// reconnecting, and the mesh relay between two bridged brokers.
#include "harness.h"
#include "ravmsg.h"

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

harness::TempRoot *g_root;
harness::Broker *g_broker;
std::thread::id g_bus_thread;

struct Seen {
    std::string topic;
    std::string handler;
    unsigned len;
    bool zero_after;
    bool on_bus_thread;
    std::string text;
};

std::mutex g_mu;
std::vector<Seen> g_seen;

void record(const char *which, char *type, void *data, unsigned len)
{
    const char *p = static_cast<const char *>(data);
    std::lock_guard<std::mutex> lock(g_mu);
    g_seen.push_back({type, which, len, p[len] == '\0', std::this_thread::get_id() == g_bus_thread,
                      std::string(p, len < 64 ? len : 64)});
}

void first(char *t, void *d, unsigned l)
{
    record("first", t, d, l);
}
void second(char *t, void *d, unsigned l)
{
    record("second", t, d, l);
}

std::vector<Seen> seen_on(const std::string &topic)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<Seen> out;
    for (auto &s : g_seen)
        if (s.topic == topic)
            out.push_back(s);
    return out;
}

bool wait_count(const std::string &topic, size_t n, int ms = 5000)
{
    return harness::wait_until([&] { return seen_on(topic).size() >= n; }, ms);
}

TEST(Bus, HandlersOfATopicRunInSubscriptionOrderOnTheBusThread)
{
    // published from this thread, received back by this process
    ASSERT_EQ(ravmsg_publish("t.order", "hi", 3), 0);
    ASSERT_TRUE(wait_count("t.order", 2));
    auto s = seen_on("t.order");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].handler, "first");
    EXPECT_EQ(s[1].handler, "second");
    for (auto &x : s) {
        EXPECT_TRUE(x.on_bus_thread);
        EXPECT_EQ(x.len, 3u);
        EXPECT_EQ(x.text, std::string("hi\0", 3));
    }
}

TEST(Bus, EveryPayloadHasAZeroByteAfterIt)
{
    std::string big(RAVMSG_PAYLOAD_MAX_DEFAULT, 'x');
    g_root->write("/var/big.bin", big);
    struct Case {
        std::string args;
        unsigned len;
    } cases[] = {
        {"-m abc", 3},                                 // a text sent without its NUL
        {"-n", 0},                                     // an empty payload
        {"-f " + g_root->file("/var/big.bin"), 65536}, // the largest taken
    };
    size_t n = 0;
    for (auto &c : cases) {
        harness::sh("mosquitto_pub --unix " + g_broker->socket() + " -q 1 -t t.guard " + c.args);
        ASSERT_TRUE(wait_count("t.guard", ++n)) << c.args;
        Seen last = seen_on("t.guard").back();
        EXPECT_EQ(last.len, c.len) << c.args;
        EXPECT_TRUE(last.zero_after) << c.args;
    }
}

std::atomic<int> g_ticks{0};
std::atomic<bool> g_tick_on_bus{true};
void tick(void *arg)
{
    g_ticks += *static_cast<int *>(arg);
    if (std::this_thread::get_id() != g_bus_thread)
        g_tick_on_bus = false;
}

TEST(Bus, TimersRunRepeatedlyOnTheBusThread)
{
    static int step = 1;
    ASSERT_EQ(ravmsg_set_interval(0.05, tick, &step), 0);
    EXPECT_TRUE(harness::wait_until([] { return g_ticks >= 3; }));
    EXPECT_TRUE(g_tick_on_bus);
    EXPECT_NE(ravmsg_set_interval(0, tick, &step), 0);
}

TEST(Bus, PublishFromManyThreads)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([] {
            for (int k = 0; k < 25; k++)
                ravmsg_publish("t.threads", "x", 2);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_TRUE(wait_count("t.threads", 100));
    for (auto &s : seen_on("t.threads"))
        EXPECT_TRUE(s.on_bus_thread);
}

TEST(Bus, ReconnectsAndSubscribesAgainAfterABrokerRestart)
{
    g_broker->stop();
    // made while the broker is away: kept and sent once it is back
    EXPECT_EQ(ravmsg_publish("t.restart", "while away", 11), 0);
    g_broker->start();
    ASSERT_TRUE(wait_count("t.restart", 1, 10000));
    harness::bus_pub(*g_broker, "t.restart", "after");
    ASSERT_TRUE(wait_count("t.restart", 2, 10000));
    EXPECT_EQ(seen_on("t.restart")[1].text, "after");
}

TEST(Bus, KeyedQueuesKeepOrderAndBounds)
{
    char buf[8];
    EXPECT_EQ(mq_get(0x7001, buf, sizeof(buf), 1), 0);
    EXPECT_TRUE(mq_put(0x7001, "one", 4, 1));
    EXPECT_TRUE(mq_put(0x7001, "two-long", 9, 1));
    EXPECT_TRUE(mq_get(0x7001, buf, sizeof(buf), 1));
    EXPECT_STREQ(buf, "one");
    memset(buf, 0, sizeof(buf));
    EXPECT_TRUE(mq_get(0x7001, buf, 4, 1));
    EXPECT_EQ(std::string(buf, 4), "two-") << "at most size bytes";
    int put = 0;
    while (mq_put(0x7002, "x", 2, 1) && put < 100000)
        put++;
    EXPECT_EQ(put, 256);
}

TEST(Bus, SingleInstanceLock)
{
    EXPECT_TRUE(ipc_lock_nowait("bus-test"));
    EXPECT_FALSE(ipc_lock_nowait("bus-test")) << "held: a second taker is refused";
    EXPECT_FALSE(ipc_lock_nowait("../escape"));
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A broker that takes any size, and a probe whose limit is set to 1000
// bytes: a larger payload is refused with a log line, and messages that find
// the inbox full (the probe's bus thread held) are dropped with a log line,
// by the byte bound and by the count bound; the probe serves on.
TEST(BusBounds, OversizedPayloadsAndAFullInboxAreRefused)
{
    harness::TempRoot r(false);
    harness::Broker broker(r, false, 0, 0);
    harness::sh(harness::bin("cfm") + " set bus.payload.max_bytes 1000", nullptr, r.path());
    harness::BusSub ready(broker, "probe.ready");
    std::string hold = r.file("/var/run/hold");
    harness::Process probe({harness::bin("bus_probe"), "--hold", hold, "t.big"}, r.path());
    ASSERT_TRUE(ready.wait_for("probe.ready"));
    auto pub_file = [&](size_t bytes, int times) {
        r.write("/var/run/payload.bin", std::string(bytes, 'a'));
        return harness::sh("mosquitto_pub --unix " + broker.socket() + " -q 1 -t t.big -f " +
                           r.file("/var/run/payload.bin") + " --repeat " + std::to_string(times));
    };

    ASSERT_EQ(pub_file(1000, 1), 0);
    ASSERT_EQ(pub_file(1001, 1), 0);
    harness::bus_pub(broker, "t.big", "after");
    ASSERT_TRUE(probe.wait_output("t.big 5 6166746572 0")) << probe.err();
    EXPECT_NE(probe.out().find("t.big 1000 6161"), std::string::npos);
    EXPECT_EQ(probe.out().find("t.big 1001"), std::string::npos);
    EXPECT_TRUE(probe.wait_output("payload of 1001 bytes on t.big refused: more than 1000 "
                                  "(setting bus.payload.max_bytes)"));

    struct {
        size_t bytes;
        int times;
    } floods[] = {
        {1000, RAVMSG_INBOX_MAX_BYTES / 1000}, // over the byte bound
        {1, RAVMSG_INBOX_MAX_MESSAGES + 100},  // over the count bound
    };
    for (const auto &f : floods) {
        SCOPED_TRACE(f.bytes);
        size_t full_lines = occurrences(probe.err(), "inbox full");
        r.write("/var/run/hold", "");
        size_t holding = occurrences(probe.out(), "holding");
        harness::bus_pub(broker, "t.big", "held");
        ASSERT_TRUE(
            harness::wait_until([&] { return occurrences(probe.out(), "holding") > holding; }));
        ASSERT_EQ(pub_file(f.bytes, f.times), 0);
        size_t lasts = occurrences(probe.out(), "t.big 4 6c617374 0");
        size_t handled = occurrences(probe.out(), "t.big ");
        unlink(hold.c_str());
        // the inbox is full until the bus thread takes its next message:
        // "last" goes out once it did, so that there is room for it
        ASSERT_TRUE(harness::wait_until(
            [&] { return occurrences(probe.out(), "t.big ") > handled + 1; }, 20000));
        harness::bus_pub(broker, "t.big", "last");
        EXPECT_TRUE(harness::wait_until(
            [&] { return occurrences(probe.out(), "t.big 4 6c617374 0") > lasts; }, 20000));
        // logged at once, or by the bus loop within a second of the last line
        EXPECT_TRUE(harness::wait_until(
            [&] { return occurrences(probe.err(), "inbox full") > full_lines; }, 5000))
            << probe.err().substr(0, 2000);
    }
    EXPECT_TRUE(probe.running());
}

// Two mesh nodes: each with its root, broker (bridged on "mesh/#") and a
// probe that relays every message it handles. A message published on node A
// reaches node B's probe once, and nothing goes round again.
TEST(BusMesh, RelayReachesTheOtherNodeOnceWithoutEcho)
{
    harness::TempRoot a(false), b(false);
    harness::Broker broker_a(a, true);
    harness::Broker broker_b(b, false, broker_a.port());
    harness::sh(harness::bin("cfm") + " set mesh.node.id node-a", nullptr, a.path());
    harness::sh(harness::bin("cfm") + " set mesh.node.id node-b", nullptr, b.path());
    harness::BusSub ready_a(broker_a, "probe.ready"), ready_b(broker_b, "probe.ready");
    harness::Process probe_a({harness::bin("bus_probe"), "--relay", "t.mesh"}, a.path());
    harness::Process probe_b({harness::bin("bus_probe"), "--relay", "t.mesh"}, b.path());
    ASSERT_TRUE(ready_a.wait_for("probe.ready"));
    ASSERT_TRUE(ready_b.wait_for("probe.ready"));
    // the bridge is up once a relayed probe message crosses it
    harness::BusSub cross(broker_b, "mesh/#");
    ASSERT_TRUE(harness::wait_until(
        [&] {
            harness::bus_pub(broker_a, "mesh/x/ping", "1");
            return cross.lines().find("mesh/x/ping") != std::string::npos;
        },
        10000));

    harness::bus_pub(broker_a, "t.mesh", "hello", true);
    ASSERT_TRUE(probe_b.wait_output("t.mesh 6 68656c6c6f00 0"));
    ASSERT_TRUE(probe_a.wait_output("t.mesh 6 68656c6c6f00 0"));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    auto count = [](const std::string &s) {
        size_t n = 0;
        for (size_t p = s.find("t.mesh"); p != std::string::npos; p = s.find("t.mesh", p + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count(probe_a.out()), 1u) << probe_a.out();
    EXPECT_EQ(count(probe_b.out()), 1u) << probe_b.out();
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::TempRoot root;
    harness::Broker broker(root);
    g_root = &root;
    g_broker = &broker;
    ravmsg_subscribe("t.order", first);
    ravmsg_subscribe("t.order", second);
    for (const char *t : {"t.guard", "t.threads", "t.restart"})
        ravmsg_subscribe(t, first);
    std::thread bus(ravmsg_run);
    g_bus_thread = bus.get_id(); // read by handlers only after a publish reached them
    int rc = RUN_ALL_TESTS();
    ravmsg_stop();
    bus.join();
    return rc;
}
