/* Whether the running system is there: the broker's socket, admitd's lock,
 * and admitd's answer on the bus. */
#include "ctl.h"

#include "sys.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

namespace ctl
{

namespace
{

/* The topic admitd relays an "auth.update.speed" under, from any node. */
const char kBarrierRelay[] = "mesh/+/auth.update.speed";
// The topic barrier publishes on, and the ending relay_of expects after the node part of a relayed
// topic.
const char kBarrierTopic[] = "auth.update.speed";

/* admitd relays the update to the mesh first and then reads it; this text
 * has no "~" and more than 17 characters, so the reading fails at once and
 * nothing changes on any node. */
std::string barrier_text()
{
    // The process id keeps two tools running at once apart, and seq keeps this process's barriers
    // apart, so a late relay of an earlier one does not match. The fixed part alone has 17
    // characters; the numbers take it past that, as in "admitctl.barrier.4242.1".
    static int seq = 0;
    return "admitctl.barrier." + std::to_string(getpid()) + "." + std::to_string(++seq);
}

// Recognises our own text coming back. In "mesh/n1/auth.update.speed" the search starts at 5, just
// after "mesh/", finds the slash behind n1 and compares the whole rest. Which node it was does not
// matter; the payload identifies the message.
bool relay_of(const BusMessage &m, const std::string &text)
{
    if (m.topic.compare(0, 5, "mesh/") != 0)
        return false;
    size_t slash = m.topic.find('/', 5);
    // Going through c_str() ends the payload at its first null byte, so one sent with a closing
    // null still compares equal.
    return slash != std::string::npos &&
           m.topic.compare(slash + 1, std::string::npos, kBarrierTopic) == 0 &&
           std::string(m.payload.c_str()) == text;
}

} // namespace

std::string bus_socket_path()
{
    return root_path(std::string("/var/run/bus.sock"));
}

std::string admitd_lock_path()
{
    return root_path(std::string("/var/run/admitd.lock"));
}

// Connects and closes at once, purely as a test; a command that talks to the broker opens its own
// connection afterwards.
std::string broker_problem(const std::string &socket_path)
{
    struct stat st;
    if (stat(socket_path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return "the bus broker is not running: no socket at " + socket_path;
        return "cannot see the bus socket " + socket_path + ": " + strerror(errno);
    }
    if (!S_ISSOCK(st.st_mode))
        return socket_path + " is not a socket";
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path and its closing null must both fit in sun_path, so a path of exactly that size is
    // already too long.
    if (socket_path.size() >= sizeof(addr.sun_path))
        return "the bus socket path is too long: " + socket_path;
    memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    // Non-blocking, so a broker whose queue is full gives EAGAIN at once instead of holding the
    // tool up.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("cannot make a socket: ") + strerror(errno);
    int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
    // Saved before close, which may change errno.
    int err = errno;
    close(fd);
    if (rc == 0)
        return "";
    switch (err) {
    case ECONNREFUSED:
        return "the bus broker is not running: nothing listens on " + socket_path;
    case EAGAIN:
        return "the bus broker does not accept connections on " + socket_path;
    case EACCES:
        return "no permission to use the bus socket " + socket_path + " (run as root)";
    default:
        return "cannot connect to the bus broker at " + socket_path + ": " + strerror(err);
    }
}

LockState admitd_lock_state()
{
    struct stat st;
    // Without the lock file nobody can be found holding it, so that counts as free. Any other
    // failure leaves the question open.
    if (stat(admitd_lock_path().c_str(), &st) != 0)
        return errno == ENOENT ? LOCK_FREE : LOCK_UNKNOWN;
    FILE *f = fopen("/proc/locks", "re");
    if (!f)
        return LOCK_UNKNOWN;
    /* "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953041 0 EOF"; waiters show "->" */
    char line[256];
    LockState state = LOCK_FREE;
    while (fgets(line, sizeof(line), f)) {
        char kind[16];
        unsigned maj, min;
        unsigned long ino;
        // Device numbers are hexadecimal and the inode decimal: "fe:00:10953041" gives 254, 0 and
        // 10953041. The starred fields are read but not stored, so a full match counts 4; lines of
        // any other shape are passed over.
        if (strstr(line, "->") ||
            sscanf(line, "%*d: %15s %*s %*s %*d %x:%x:%lu", kind, &maj, &min, &ino) != 4)
            continue;
        // The lock is recognised by the file's device and inode, not its path, and only as an
        // flock lock.
        if (strcmp(kind, "FLOCK") == 0 && maj == major(st.st_dev) && min == minor(st.st_dev) &&
            ino == (unsigned long)st.st_ino) {
            state = LOCK_HELD;
            break;
        }
    }
    fclose(f);
    return state;
}

// Works only on a bus that subscribed kBarrierRelay, as reach_admitd arranges; otherwise the relay
// never arrives and the wait runs to the deadline. Sending and waiting share that one deadline.
bool barrier(Bus &bus, Clock::time_point deadline, const std::function<void()> &idle)
{
    std::string text = barrier_text();
    std::string err;
    if (!bus.publish_text(kBarrierTopic, text, deadline, &err))
        return false;
    return bus.wait([&](const BusMessage &m) { return relay_of(m, text); }, deadline, idle);
}

bool reach_admitd(Bus &bus, const std::vector<std::string> &topics, std::string *err,
                  bool *broker_fault)
{
    bool unused;
    bool &broker = broker_fault ? *broker_fault : unused;
    broker = true;
    Clock::time_point deadline = after_ms(1800);
    std::string socket = bus_socket_path();
    *err = broker_problem(socket);
    if (!err->empty())
        return false;
    std::vector<std::string> all(topics);
    all.push_back(kBarrierRelay);
    /* a broker that takes the connection and never answers (stopped,
     * frozen, hung) fails here, before admitd is asked anything */
    if (!bus.open(socket, all, deadline, err))
        return false;
    broker = false;
    LockState lock = admitd_lock_state();
    /* a running admitd answers in milliseconds; without its lock the ping
     * only covers a lock this process cannot see (another PID namespace) */
    if (lock == LOCK_FREE)
        deadline = std::min(deadline, after_ms(300));
    /* the barrier, in its two halves: the broker takes the message, then
     * admitd's relay comes back */
    std::string text = barrier_text();
    bool taken = bus.publish_text(kBarrierTopic, text, deadline, err);
    if (taken && bus.wait([&](const BusMessage &m) { return relay_of(m, text); }, deadline))
        return true;
    if (bus.lost() || !taken) {
        broker = true;
        if (bus.lost())
            *err = "lost the connection to the bus broker";
    } else if (lock == LOCK_FREE) {
        *err = "admitd is not running (nothing holds " + admitd_lock_path() + ")";
    } else {
        *err = "admitd does not answer on the bus";
    }
    return false;
}

int tables_presence()
{
    Bus bus;
    std::string err;
    if (reach_admitd(bus, {}, &err))
        return EXIT_DONE;
    fprintf(stderr, "admitctl: %s; the tables may be out of date\n", err.c_str());
    return EXIT_SYSTEM;
}

// Counted from the moment of the call, so each call gives a fresh deadline: 20000 ms ahead by
// default.
Clock::time_point work_deadline(const Options &o)
{
    return after_ms((long)o.timeout_s * 1000);
}

} // namespace ctl
