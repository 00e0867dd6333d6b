/*
 * A blocking client of the MQTT broker, built on libmosquitto's callbacks without a thread of its
 * own. turn() drives the network loop, in which the callbacks note answers, acknowledgements and
 * messages in the Bus object. run_until() repeats it until a condition on those notes holds, the
 * deadline passes or the connection is lost. open() has to succeed before publish() or wait() is
 * used, and messages that arrive during any of these calls collect in inbox_.
 */
#include "bus.h"

#include "bounded_str.h"

#include <errno.h>
#include <mosquitto.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace ctl
{

namespace
{

// Never negative: 0 means the deadline has passed, and less than a whole millisecond counts as
// passed too.
int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? (int)left.count() : 0;
}

} // namespace

Clock::time_point after_ms(long ms)
{
    return Clock::now() + std::chrono::milliseconds(ms);
}

Bus::Bus()
{
    mosquitto_lib_init();
    // The process id keeps two runs at the same time apart, since a broker drops the older of two
    // clients with the same id.
    char id[64];
    str_fmt(id, sizeof(id), "admitctl-%d", (int)getpid());
    // "this" comes back to the callbacks as self, so the object must stay at its address while
    // mosq_ exists.
    mosq_ = mosquitto_new(id, true, this);
    if (!mosq_)
        return;
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_disconnect_callback_set(mosq_, on_disconnect);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    mosquitto_publish_callback_set(mosq_, on_publish);
    mosquitto_message_callback_set(mosq_, on_message);
}

Bus::~Bus()
{
    if (mosq_) {
        // A goodbye makes sense only on a connection that the broker accepted or refused and that
        // still stands.
        if (answered_ && !lost_)
            mosquitto_disconnect(mosq_);
        mosquitto_destroy(mosq_);
    }
    // Pairs with the init in the constructor, so it runs even if no client could be created.
    mosquitto_lib_cleanup();
}

void Bus::on_connect(struct mosquitto *, void *self, int rc)
{
    Bus *b = static_cast<Bus *>(self);
    b->answered_ = true;
    // Kept apart from answered_, so that open() can tell a refusal from silence.
    b->connack_ = rc;
}

void Bus::on_disconnect(struct mosquitto *, void *self, int)
{
    static_cast<Bus *>(self)->lost_ = true;
}

void Bus::on_subscribe(struct mosquitto *, void *self, int mid, int, const int *)
{
    // Ids are collected in a set because the confirmations may come in any order.
    static_cast<Bus *>(self)->subacked_.insert(mid);
}

void Bus::on_publish(struct mosquitto *, void *self, int mid)
{
    static_cast<Bus *>(self)->acked_.insert(mid);
}

void Bus::on_message(struct mosquitto *, void *self, const struct mosquitto_message *m)
{
    BusMessage msg;
    msg.topic = m->topic ? m->topic : "";
    // The library frees the message after the callback, so the bytes are copied. The length is
    // explicit because a payload may contain NULs.
    if (m->payloadlen > 0)
        msg.payload.assign(static_cast<const char *>(m->payload), (size_t)m->payloadlen);
    static_cast<Bus *>(self)->inbox_.push_back(std::move(msg));
}

bool Bus::turn(int ms)
{
    if (lost_)
        return false;
    int rc = mosquitto_loop(mosq_, std::max(ms, 1), 1);
    // Once set, lost_ stays set, and every later turn fails at once.
    if (rc != MOSQ_ERR_SUCCESS)
        lost_ = true;
    return !lost_;
}

// The condition is checked first, so one that already holds succeeds even after the deadline.
// False means time-out or lost connection, and lost_ tells which.
bool Bus::run_until(const std::function<bool()> &done, Clock::time_point deadline,
                    const std::function<void()> &idle)
{
    while (!done()) {
        int left = ms_left(deadline);
        if (left == 0)
            return false;
        // Short slices let idle() run regularly: with 35 ms left, a turn lasts at most 20 ms with
        // idle and 35 without.
        if (!turn(std::min(left, idle ? 20 : 50)))
            return false;
        if (idle)
            idle();
    }
    return true;
}

bool Bus::open(const std::string &socket_path, const std::vector<std::string> &topics,
               Clock::time_point deadline, std::string *err)
{
    if (!mosq_) {
        *err = "cannot create a bus client";
        return false;
    }
    /* port 0: the host is the path of a Unix socket */
    int rc = mosquitto_connect(mosq_, socket_path.c_str(), 0, 30);
    if (rc != MOSQ_ERR_SUCCESS) {
        *err = "cannot connect to the bus broker at " + socket_path + ": " +
               (rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
        return false;
    }
    if (!run_until([&] { return answered_; }, deadline)) {
        *err = lost_ ? "the bus broker at " + socket_path + " closed the connection"
                     : "the bus broker at " + socket_path + " does not answer";
        return false;
    }
    if (connack_ != 0) {
        *err = std::string("the bus broker refused the connection: ") +
               mosquitto_connack_string(connack_);
        return false;
    }
    // All subscriptions are sent first and then awaited together. Returning only after the
    // confirmations means that an answer to a message published next is not missed.
    std::vector<int> mids;
    for (const std::string &t : topics) {
        int mid = 0;
        rc = mosquitto_subscribe(mosq_, &mid, t.c_str(), 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            *err = "cannot subscribe " + t + ": " + mosquitto_strerror(rc);
            return false;
        }
        mids.push_back(mid);
    }
    auto all_acked = [&] {
        for (int mid : mids)
            if (!subacked_.count(mid))
                return false;
        return true;
    };
    if (!run_until(all_acked, deadline)) {
        *err = "the bus broker did not confirm the subscriptions";
        return false;
    }
    return true;
}

bool Bus::publish(const std::string &topic, const void *data, size_t len,
                  Clock::time_point deadline, std::string *err)
{
    int mid = 0;
    int rc =
        mosquitto_publish(mosq_, &mid, topic.c_str(), (int)len, len ? data : nullptr, 1, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        *err = "cannot publish " + topic + ": " + mosquitto_strerror(rc);
        return false;
    }
    // At QoS 1 the id shows up in acked_ when the broker acknowledges the message. That says
    // nothing about a subscriber having received it.
    if (!run_until([&] { return acked_.count(mid) > 0; }, deadline)) {
        *err = lost_ ? "lost the connection to the bus broker"
                     : "the bus broker did not take the message on " + topic;
        return false;
    }
    return true;
}

bool Bus::publish_text(const std::string &topic, const std::string &text,
                       Clock::time_point deadline, std::string *err)
{
    // The terminating NUL is sent along: "ok" goes out as 3 bytes and an empty text as 1.
    return publish(topic, text.c_str(), text.size() + 1, deadline, err);
}

bool Bus::wait(const std::function<bool(const BusMessage &)> &match, Clock::time_point deadline,
               const std::function<void()> &idle)
{
    // Starts at 0 in each call, so messages that came in during an earlier open() or publish() are
    // found. Matched messages stay in the inbox, so a second wait with the same condition finds
    // the same message again.
    size_t seen = 0;
    auto found = [&] {
        for (; seen < inbox_.size(); seen++)
            if (match(inbox_[seen]))
                return true;
        return false;
    };
    return run_until(found, deadline, idle);
}

} // namespace ctl
