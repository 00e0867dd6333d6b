/* A short-lived client of the router's bus: connects to the broker's socket,
 * subscribes, publishes with QoS 1 and waits for the broker's acknowledgement,
 * and waits for messages, every step bounded by a deadline. One thread; no
 * reconnection: a tool that loses the broker says so and ends. */
#ifndef ADMITCTL_BUS_H
#define ADMITCTL_BUS_H

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace ctl
{

using Clock = std::chrono::steady_clock;

/* A deadline ms milliseconds from now. */
Clock::time_point after_ms(long ms);

struct BusMessage {
    std::string topic;
    std::string payload; // the bytes as sent (a text's NUL included)
};

class Bus
{
  public:
    Bus();
    ~Bus();
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    /* Connects to the broker on the Unix socket and subscribes the topics
     * (QoS 1), all by the deadline. false with the reason in *err. */
    bool open(const std::string &socket_path, const std::vector<std::string> &topics,
              Clock::time_point deadline, std::string *err);
    /* Publishes and waits until the broker has taken the message. */
    bool publish(const std::string &topic, const void *data, size_t len, Clock::time_point deadline,
                 std::string *err);
    /* The text with its terminating NUL, as the system's text payloads go. */
    bool publish_text(const std::string &topic, const std::string &text, Clock::time_point deadline,
                      std::string *err);
    /* Runs the client until match holds for a received message (those that
     * came earlier included) or the deadline passes; idle, when given, runs
     * about every 20 ms in between. false on time-out or a lost connection. */
    bool wait(const std::function<bool(const BusMessage &)> &match, Clock::time_point deadline,
              const std::function<void()> &idle = {});
    /* Forgets the messages received so far (a client that follows a topic
     * for long); a later wait looks only at what comes after. */
    void clear_inbox() { inbox_.clear(); }
    /* Set once the connection to the broker broke. */
    bool lost() const { return lost_; }

  private:
    static void on_connect(struct mosquitto *, void *self, int rc);
    static void on_disconnect(struct mosquitto *, void *self, int rc);
    static void on_subscribe(struct mosquitto *, void *self, int mid, int n, const int *granted);
    static void on_publish(struct mosquitto *, void *self, int mid);
    static void on_message(struct mosquitto *, void *self, const struct mosquitto_message *m);
    /* One turn of the client's loop, at most ms long; false once lost. */
    bool turn(int ms);
    bool run_until(const std::function<bool()> &done, Clock::time_point deadline,
                   const std::function<void()> &idle = {});

    struct mosquitto *mosq_ = nullptr;
    bool answered_ = false; // the broker's CONNACK came
    int connack_ = -1;
    bool lost_ = false;
    std::set<int> subacked_, acked_;
    std::vector<BusMessage> inbox_;
};

} // namespace ctl

#endif
