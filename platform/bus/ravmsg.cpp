/* Message bus over a local mosquitto broker.
 *
 * A network thread owns the connection: it connects (again and again while
 * the broker is away, logging why), then runs libmosquitto's loop, which
 * reconnects by itself; every (re)connection subscribes all topics again.
 * Received messages are queued for the bus thread (the one in ravmsg_run),
 * which runs handlers and timers one at a time. */
#include "ravmsg.h"

#include "bounded_str.h"
#include "cfm.h"
#include "print.h"
#include "log.h"
#include "sys.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <mosquitto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define BUS_LOG "bus"

namespace
{

using Clock = std::chrono::steady_clock;

struct Message {
    std::string topic;
    std::vector<char> payload; // len + 1 bytes, the last one zero
    bool relayed;
    std::string origin; // the node a relayed message names in its topic
};

/* At most one log line a second for one kind of refusal, telling how many
 * messages were refused since the last line; what a burst leaves unreported
 * is reported by the bus loop once the second is over. */
struct RefusalLog {
    Clock::time_point last{};
    bool logged = false;
    unsigned long unreported = 0;

    /* Counts one refusal; the number to report when a line is due, else 0. */
    unsigned long note(Clock::time_point now)
    {
        unreported++;
        return take(now);
    }
    /* The refusals not yet reported when a line is due, else 0. */
    unsigned long take(Clock::time_point now)
    {
        if (unreported == 0 || (logged && now - last < std::chrono::seconds(1)))
            return 0;
        logged = true;
        last = now;
        unsigned long n = unreported;
        unreported = 0;
        return n;
    }
};

struct Timer {
    std::chrono::nanoseconds period;
    Clock::time_point due;
    ravmsg_timer_t handler;
    void *arg;
};

struct Bus {
    std::mutex mu;
    std::condition_variable cv;
    struct mosquitto *mosq = nullptr; // set once under mu
    bool connected = false;           // guarded by mu
    bool stopping = false;            // guarded by mu; ends the network thread
    bool run_stop = false;            // guarded by mu; ends ravmsg_run
    std::map<std::string, std::vector<ravmsg_handler_t>> handlers; // guarded by mu
    std::deque<Message> inbox;                                     // guarded by mu
    size_t inbox_bytes = 0;                                        // guarded by mu
    RefusalLog oversize_log;                                       // guarded by mu
    RefusalLog inbox_full_log;                                     // guarded by mu
    size_t payload_max = RAVMSG_PAYLOAD_MAX_DEFAULT;               // set once at start
    std::deque<Message> outbox; // guarded by mu; publications made while away
    std::vector<Timer> timers;  // guarded by mu
    std::string node_id;
    std::string socket_path;
    std::thread net;
    std::atomic<int> pending{0}; // QoS 1 publications not yet acknowledged
};

Bus g_bus;
thread_local bool t_in_relayed = false;
/* Messages the full inbox dropped since the process started. */
std::atomic<unsigned long> g_inbox_dropped{0};
thread_local const std::string *t_origin = nullptr;

const char kMeshPrefix[] = "mesh/";
constexpr size_t kOutboxMax = 10000;
/* What a message holds beyond its payload and topic (the record, the
 * allocations), counted against the inbox's byte bound. */
constexpr size_t kMessageOverhead = sizeof(Message) + 64;

size_t inbox_cost(const Message &m)
{
    return m.payload.size() + m.topic.size() + kMessageOverhead;
}

void subscribe_topic_locked(const std::string &topic)
{
    mosquitto_subscribe(g_bus.mosq, nullptr, topic.c_str(), 1);
    std::string relayed = std::string(kMeshPrefix) + "+/" + topic;
    mosquitto_subscribe(g_bus.mosq, nullptr, relayed.c_str(), 1);
}

void on_connect(struct mosquitto *, void *, int rc)
{
    std::lock_guard<std::mutex> lock(g_bus.mu);
    if (rc != 0) {
        PROD_DBG_ERR(BUS_LOG, "broker refused the connection: %s", mosquitto_connack_string(rc));
        return;
    }
    g_bus.connected = true;
    for (auto &entry : g_bus.handlers)
        subscribe_topic_locked(entry.first);
    for (Message &m : g_bus.outbox) {
        g_bus.pending++;
        mosquitto_publish(g_bus.mosq, nullptr, m.topic.c_str(), (int)m.payload.size(),
                          m.payload.empty() ? nullptr : m.payload.data(), 1, false);
    }
    g_bus.outbox.clear();
    PROD_DBG_DBG(BUS_LOG, "connected to %s", g_bus.socket_path.c_str());
}

void on_disconnect(struct mosquitto *, void *, int rc)
{
    std::lock_guard<std::mutex> lock(g_bus.mu);
    g_bus.connected = false;
    if (rc != 0 && !g_bus.stopping)
        PROD_DBG_ERR(BUS_LOG, "connection to the broker lost, reconnecting");
}

void on_publish(struct mosquitto *, void *, int)
{
    g_bus.pending--;
}

/* Runs on the network thread. A payload above the limit is refused before
 * it is copied, and a full inbox refuses new messages, so a flood costs at
 * most the inbox's bound, whatever a sender sends. */
void on_message(struct mosquitto *, void *, const struct mosquitto_message *m)
{
    size_t len = m->payloadlen > 0 ? (size_t)m->payloadlen : 0;
    if (len > g_bus.payload_max) {
        std::lock_guard<std::mutex> lock(g_bus.mu);
        if (unsigned long n = g_bus.oversize_log.note(Clock::now()))
            PROD_DBG_ERR(BUS_LOG,
                         "payload of %zu bytes on %s refused: more than %zu (setting %s); "
                         "%lu refused since the last report",
                         len, m->topic, g_bus.payload_max, RAVMSG_PAYLOAD_MAX_KEY, n);
        return;
    }
    Message msg;
    msg.relayed = false;
    const char *topic = m->topic;
    if (strncmp(topic, kMeshPrefix, sizeof(kMeshPrefix) - 1) == 0) {
        const char *node = topic + sizeof(kMeshPrefix) - 1;
        const char *slash = strchr(node, '/');
        if (!slash)
            return;
        msg.origin.assign(node, (size_t)(slash - node));
        if (msg.origin == g_bus.node_id)
            return; /* our own relay, already handled here */
        topic = slash + 1;
        msg.relayed = true;
    }
    std::lock_guard<std::mutex> lock(g_bus.mu);
    if (g_bus.handlers.count(topic) == 0)
        return;
    size_t cost = len + 1 + strlen(topic) + kMessageOverhead;
    if (g_bus.inbox.size() >= RAVMSG_INBOX_MAX_MESSAGES ||
        g_bus.inbox_bytes + cost > RAVMSG_INBOX_MAX_BYTES) {
        g_inbox_dropped.fetch_add(1, std::memory_order_relaxed);
        if (unsigned long n = g_bus.inbox_full_log.note(Clock::now()))
            PROD_DBG_ERR(BUS_LOG,
                         "inbox full (%zu messages, %zu bytes): message on %s dropped; "
                         "%lu dropped since the last report",
                         g_bus.inbox.size(), g_bus.inbox_bytes, topic, n);
        return;
    }
    msg.topic = topic;
    msg.payload.resize(len + 1, '\0');
    if (len)
        memcpy(msg.payload.data(), m->payload, len);
    g_bus.inbox_bytes += inbox_cost(msg);
    g_bus.inbox.push_back(std::move(msg));
    g_bus.cv.notify_one();
}

void net_main()
{
    int failures = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_bus.mu);
            if (g_bus.stopping)
                return;
        }
        int rc = mosquitto_connect(g_bus.mosq, g_bus.socket_path.c_str(), 0, 30);
        if (rc == MOSQ_ERR_SUCCESS) {
            failures = 0;
            /* returns only after a disconnect requested by us */
            mosquitto_loop_forever(g_bus.mosq, 1000, 1);
            continue;
        }
        if (failures++ % 30 == 0) {
            PROD_DBG_ERR(BUS_LOG, "cannot reach the broker at %s: %s; retrying",
                         g_bus.socket_path.c_str(),
                         rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
        }
        std::unique_lock<std::mutex> lock(g_bus.mu);
        g_bus.cv.wait_for(lock, std::chrono::seconds(1), [] { return g_bus.stopping; });
    }
}

/* "node-" and the first 12 hex digits of text, lower case; "" when text
 * holds fewer. */
std::string id_from_hex(const char *text)
{
    std::string hex;
    for (const char *p = text; *p && hex.size() < 12; p++) {
        if (isxdigit((unsigned char)*p))
            hex += (char)tolower((unsigned char)*p);
    }
    return hex.size() == 12 ? "node-" + hex : "";
}

/* The address of the first interface (by name) that has one other than
 * zero: the loopback has none. "" when none has. */
std::string first_mac()
{
    DIR *dir = opendir("/sys/class/net");
    if (!dir)
        return "";
    std::vector<std::string> names;
    while (struct dirent *d = readdir(dir)) {
        if (d->d_name[0] != '.')
            names.push_back(d->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        char line[64] = "";
        FILE *f = fopen(("/sys/class/net/" + n + "/address").c_str(), "r");
        if (!f)
            continue;
        bool got = fgets(line, sizeof(line), f) != nullptr;
        fclose(f);
        if (got && strspn(line, "0:\n") != strlen(line))
            return line;
    }
    return "";
}

/* The setting "mesh.node.id"; else one that differs between devices: from
 * the machine id under the root, else from the first MAC address. Never
 * the host name: routers of one make share it, and two nodes of one id
 * drop each other's relays and copies. */
std::string default_node_id()
{
    char id[64] = "";
    if (GetValue("mesh.node.id", id) && id[0])
        return id;
    std::string machine;
    FILE *f = fopen(root_path("/etc/machine-id").c_str(), "r");
    if (f) {
        char line[128] = "";
        if (fgets(line, sizeof(line), f))
            machine = id_from_hex(line);
        fclose(f);
    }
    if (!machine.empty())
        return machine;
    std::string mac = id_from_hex(first_mac().c_str());
    if (!mac.empty())
        return mac;
    PROD_DBG_ERR(BUS_LOG, "no machine id and no MAC address: node id \"node\"; set mesh.node.id");
    return "node";
}

/* Creates the client and starts the network thread, once. */
bool bus_start()
{
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        mosquitto_lib_init();
        char client_id[64];
        static std::atomic<int> seq{0};
        str_fmt(client_id, sizeof(client_id), "%s-%d-%d", get_self_pname(), getpid(), seq++);
        struct mosquitto *mosq = mosquitto_new(client_id, true, nullptr);
        if (!mosq) {
            PROD_DBG_ERR(BUS_LOG, "cannot create the bus client");
            return;
        }
        mosquitto_threaded_set(mosq, true);
        mosquitto_max_inflight_messages_set(mosq, 0);
        mosquitto_reconnect_delay_set(mosq, 1, 2, false);
        mosquitto_connect_callback_set(mosq, on_connect);
        mosquitto_disconnect_callback_set(mosq, on_disconnect);
        mosquitto_publish_callback_set(mosq, on_publish);
        mosquitto_message_callback_set(mosq, on_message);
        g_bus.node_id = default_node_id();
        int payload_max = prod_cfm_get_int_val(RAVMSG_PAYLOAD_MAX_KEY);
        if (payload_max > RAVMSG_PAYLOAD_MAX_CEILING) {
            PROD_DBG_ERR(BUS_LOG, "%s = %d is above %d; using %d", RAVMSG_PAYLOAD_MAX_KEY,
                         payload_max, (int)RAVMSG_PAYLOAD_MAX_CEILING,
                         (int)RAVMSG_PAYLOAD_MAX_CEILING);
            payload_max = RAVMSG_PAYLOAD_MAX_CEILING;
        }
        if (payload_max > 0)
            g_bus.payload_max = (size_t)payload_max;
        g_bus.socket_path = root_path("/var/run/bus.sock");
        {
            std::lock_guard<std::mutex> lock(g_bus.mu);
            g_bus.mosq = mosq;
        }
        g_bus.net = std::thread(net_main);
        g_bus.net.detach();
        ok = true;
    });
    return ok;
}

/* Hands the message to libmosquitto while connected; keeps it in the outbox
 * while the broker is away (libmosquitto's own offline queue does not
 * survive a first connection). */
int publish_raw(const char *topic, const void *data, unsigned int len)
{
    if (!bus_start())
        return -1;
    {
        std::lock_guard<std::mutex> lock(g_bus.mu);
        if (!g_bus.connected) {
            if (g_bus.outbox.size() >= kOutboxMax) {
                PROD_DBG_ERR(BUS_LOG, "broker away and %zu messages waiting: %s dropped",
                             g_bus.outbox.size(), topic);
                return -1;
            }
            const char *p = static_cast<const char *>(data);
            g_bus.outbox.push_back(Message{topic, std::vector<char>(p, p + len), false});
            return 0;
        }
    }
    g_bus.pending++;
    int rc =
        mosquitto_publish(g_bus.mosq, nullptr, topic, (int)len, len ? data : nullptr, 1, false);
    if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN)
        return 0; /* NO_CONN: lost just now; QoS 1 messages are kept and sent again */
    g_bus.pending--;
    PROD_DBG_ERR(BUS_LOG, "publish %s failed: %s", topic, mosquitto_strerror(rc));
    return -1;
}

/* Reports the refusals a burst left unreported. Called with mu held. */
void report_refusals_locked(Clock::time_point now)
{
    if (unsigned long n = g_bus.oversize_log.take(now))
        PROD_DBG_ERR(BUS_LOG,
                     "%lu payloads of more than %zu bytes (setting %s) refused since the "
                     "last report",
                     n, g_bus.payload_max, RAVMSG_PAYLOAD_MAX_KEY);
    if (unsigned long n = g_bus.inbox_full_log.take(now))
        PROD_DBG_ERR(BUS_LOG, "inbox full: %lu messages dropped since the last report", n);
}

/* Runs the topic's handlers on msg, which is the bus thread's own. */
void dispatch(Message &msg)
{
    /* a topic has one handler or a few: they are copied out of the map
     * without an allocation, as a subscription may come meanwhile */
    constexpr size_t kInline = 8;
    ravmsg_handler_t inline_hs[kInline];
    std::vector<ravmsg_handler_t> many;
    const ravmsg_handler_t *hs = inline_hs;
    size_t n;
    {
        std::lock_guard<std::mutex> lock(g_bus.mu);
        auto it = g_bus.handlers.find(msg.topic);
        if (it == g_bus.handlers.end())
            return;
        n = it->second.size();
        if (n <= kInline) {
            std::copy(it->second.begin(), it->second.end(), inline_hs);
        } else {
            many = it->second;
            hs = many.data();
        }
    }
    t_in_relayed = msg.relayed;
    t_origin = msg.relayed ? &msg.origin : nullptr;
    unsigned int len = (unsigned int)(msg.payload.size() - 1);
    for (size_t i = 0; i + 1 < n; i++) {
        /* each handler gets a fresh copy: one may cut texts in place */
        std::vector<char> data(msg.payload);
        std::string topic(msg.topic);
        hs[i](topic.data(), data.data(), len);
    }
    /* the last one gets the message itself, which nobody reads after it */
    if (n > 0)
        hs[n - 1](msg.topic.data(), msg.payload.data(), len);
    t_in_relayed = false;
    t_origin = nullptr;
}

} // namespace

int ravmsg_subscribe(const char *topic, ravmsg_handler_t handler)
{
    if (!topic || !*topic || !handler || !bus_start())
        return -1;
    std::lock_guard<std::mutex> lock(g_bus.mu);
    auto &list = g_bus.handlers[topic];
    list.push_back(handler);
    if (list.size() == 1 && g_bus.connected)
        subscribe_topic_locked(topic);
    return 0;
}

int ravmsg_publish(const char *topic, const void *data, unsigned int len)
{
    if (!topic || !*topic)
        return -1;
    return publish_raw(topic, data, len);
}

int ravmsg_set_interval(double seconds, ravmsg_timer_t handler, void *arg)
{
    if (!handler || !(seconds > 0))
        return -1;
    auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds));
    std::lock_guard<std::mutex> lock(g_bus.mu);
    g_bus.timers.push_back(Timer{period, Clock::now() + period, handler, arg});
    g_bus.cv.notify_one();
    return 0;
}

int ravmsg_run(void)
{
    if (!bus_start())
        return -1;
    std::unique_lock<std::mutex> lock(g_bus.mu);
    while (!g_bus.run_stop) {
        Clock::time_point next = Clock::now() + std::chrono::seconds(1);
        for (auto &t : g_bus.timers)
            next = std::min(next, t.due);
        g_bus.cv.wait_until(lock, next, [] { return g_bus.run_stop || !g_bus.inbox.empty(); });
        if (g_bus.run_stop)
            break;
        Clock::time_point now = Clock::now();
        report_refusals_locked(now);
        for (size_t i = 0; i < g_bus.timers.size(); i++) {
            Timer &t = g_bus.timers[i];
            if (t.due > now)
                continue;
            while (t.due <= now)
                t.due += t.period; /* a slow tick does not make a burst */
            ravmsg_timer_t h = t.handler;
            void *arg = t.arg;
            lock.unlock();
            h(arg);
            lock.lock();
        }
        if (!g_bus.inbox.empty()) {
            Message msg = std::move(g_bus.inbox.front());
            g_bus.inbox.pop_front();
            g_bus.inbox_bytes -= inbox_cost(msg);
            lock.unlock();
            dispatch(msg);
            lock.lock();
        }
    }
    g_bus.run_stop = false;
    return 0;
}

void ravmsg_stop(void)
{
    std::lock_guard<std::mutex> lock(g_bus.mu);
    g_bus.run_stop = true;
    g_bus.cv.notify_all();
}

int ravmsg_flush(int timeout_ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    auto waiting = [] {
        std::lock_guard<std::mutex> lock(g_bus.mu);
        return g_bus.pending > 0 || !g_bus.outbox.empty();
    };
    while (waiting()) {
        if (Clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

int mesh_sync_msg(const char *topic, const void *data, unsigned int len)
{
    if (!topic || !*topic || t_in_relayed)
        return 0;
    if (!bus_start())
        return -1;
    std::string relayed = std::string(kMeshPrefix) + g_bus.node_id + "/" + topic;
    return publish_raw(relayed.c_str(), data, len);
}

const char *ravmsg_relay_origin(void)
{
    return t_origin ? t_origin->c_str() : nullptr;
}

int ravmsg_take_next(const char *topic, char **data, unsigned int *len)
{
    if (!topic || !data || !len || t_in_relayed)
        return 0;
    std::lock_guard<std::mutex> lock(g_bus.mu);
    if (g_bus.inbox.empty())
        return 0;
    Message &head = g_bus.inbox.front();
    if (head.relayed || head.topic != topic)
        return 0;
    /* a copy that cannot be made leaves the message to the loop */
    char *copy = static_cast<char *>(malloc(head.payload.size()));
    if (!copy)
        return 0;
    memcpy(copy, head.payload.data(), head.payload.size());
    *data = copy;
    *len = (unsigned int)(head.payload.size() - 1);
    g_bus.inbox_bytes -= inbox_cost(head);
    g_bus.inbox.pop_front();
    return 1;
}

const char *mesh_node_id(void)
{
    return bus_start() ? g_bus.node_id.c_str() : "";
}

unsigned long ravmsg_inbox_waiting(void)
{
    std::lock_guard<std::mutex> lock(g_bus.mu);
    return (unsigned long)g_bus.inbox.size();
}

unsigned long ravmsg_inbox_dropped(void)
{
    return g_inbox_dropped.load(std::memory_order_relaxed);
}

int ravmsg_in_relayed(void)
{
    return t_in_relayed ? 1 : 0;
}
