/* The kernel event listener: the "kmsg" thread, which waits on the
 * module's event socket and publishes the IP of each offline event on
 * "portal.user.kick.ip"; its reset after the module was reloaded, and the
 * pipe that wakes it for one. Owns the event socket (the thread alone), the
 * reset flag and the count of reopenings (under kernel_mutex) and the wake
 * pipe (made before the thread starts), and the count of departures on
 * their way to their handler, which paces the publishing. Touches the module
 * only through its event socket, and the bus only to publish. */
#include "adapter.h"
#include "adapter_impl.h"

#include "bounded_str.h"
#include "cjson_extras.h"
#include "km_portal.h"
#include "prod_common_debug.h"
#include "ravmsg.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

using adapter_impl::kModPortal;

namespace
{

/* Owned by the "kmsg" thread: only it opens, closes, reads and waits on it. */
int kernel_sock = -1;

/* State below is protected by kernel_mutex, held only for one read or write
 * (or while waiting on kernel_reopened). */
pthread_mutex_t kernel_mutex = PTHREAD_MUTEX_INITIALIZER;
int reset_flag = 0;
/* Counts the listener's reopenings of its socket; kernel_reopened is
 * signalled at each. */
unsigned reopen_count = 0;
pthread_cond_t kernel_reopened = PTHREAD_COND_INITIALIZER;

/* A pipe that wakes the listener from its wait: a reset does not wait for
 * the receive's time-out, during which a reloaded module would have no
 * listener and its events would be lost. Made before the thread starts. */
int wake_pipe[2] = {-1, -1};

/* How long a reset waits for the listener to reopen its socket. */
const int kReopenWaitMs = 2000;

int get_reset_flag(void)
{
    pthread_mutex_lock(&kernel_mutex);
    int flag = reset_flag;
    pthread_mutex_unlock(&kernel_mutex);
    return flag;
}

/* (Re)opens the event socket; on failure kernel_sock stays negative and the
 * next failed receive tries again. */
void kernel_init_portal_sock(void)
{
    if (kernel_sock >= 0) {
        PROD_DBG_DBG(kModPortal, "deinit kernel_sock %d", kernel_sock);
        km_netlink_user_socket_deinit(kernel_sock);
        kernel_sock = -1;
    }
    kernel_sock = km_portal_user_rcv_msg_init();
    int err = errno;
    PROD_DBG_DBG(kModPortal, "kernel_sock = %d", kernel_sock);
    if (kernel_sock < 0) {
        char buf[128];
        PROD_DBG_ERR(kModPortal, "Failed(%d) to km_portal_user_rcv_msg_init, %s.", err,
                     strerror_r(err, buf, sizeof(buf)));
        return;
    }
    struct timeval tv = {10, 0};
    setsockopt(kernel_sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

/* Reopens the socket and tells whoever waits for it in
 * kernel_set_portal_reset_flag. */
void kernel_reopen_portal_sock(void)
{
    kernel_init_portal_sock();
    pthread_mutex_lock(&kernel_mutex);
    reopen_count++;
    pthread_cond_broadcast(&kernel_reopened);
    pthread_mutex_unlock(&kernel_mutex);
}

/* One event into doc, as km_portal_user_rcv_msg, but a wake-up through
 * wake_pipe ends the wait too (-1 with errno EINTR). */
int kernel_receive(cJSON *doc)
{
    if (kernel_sock < 0) {
        errno = EBADF;
        return -1;
    }
    struct pollfd fds[2] = {{kernel_sock, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    int n = poll(fds, wake_pipe[0] >= 0 ? 2 : 1, 10000);
    if (n < 0)
        return -1;
    if (fds[1].revents & POLLIN) {
        char drain[64];
        while (read(wake_pipe[0], drain, sizeof(drain)) > 0) {
        }
        errno = EINTR;
        return -1;
    }
    if (n == 0) {
        errno = EAGAIN;
        return -1;
    }
    return km_portal_user_rcv_msg(kernel_sock, doc);
}

} // namespace

int kernel_event_kick_payload(const cJSON *event, char *payload, size_t size)
{
    if (!payload || size == 0)
        return 0;
    payload[0] = '\0';
    const char *ip = cJSON_GetString(event, "Ip", nullptr);
    if (!ip || !ip[0])
        return 0;
    str_copy(payload, size, ip);
    return 1;
}

void kernel_set_portal_reset_flag(int flag)
{
    PROD_DBG_DBG(kModPortal, "flag = %d", flag);
    pthread_mutex_lock(&kernel_mutex);
    reset_flag = flag;
    unsigned seen = reopen_count;
    pthread_mutex_unlock(&kernel_mutex);
    if (!flag || wake_pipe[1] < 0)
        return;
    /* wake the listener and wait until it has reopened its socket: from
     * then on the reloaded module's events reach it */
    if (write(wake_pipe[1], "r", 1) != 1 && errno != EAGAIN)
        return;
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += kReopenWaitMs / 1000;
    pthread_mutex_lock(&kernel_mutex);
    while (reopen_count == seen) {
        if (pthread_cond_clockwait(&kernel_reopened, &kernel_mutex, CLOCK_MONOTONIC, &until) ==
            ETIMEDOUT)
            break;
    }
    bool reopened = reopen_count != seen;
    pthread_mutex_unlock(&kernel_mutex);
    if (!reopened)
        PROD_DBG_ERR(kModPortal, "the kernel event listener did not reopen its socket in time");
}

namespace
{

/* Departures published and not yet handled (kernel_event_handled). */
std::atomic<int> g_kicks_in_flight{0};

/* Publishes a departure once fewer than KERNEL_KICKS_IN_FLIGHT_MAX are on
 * their way. */
void kernel_publish_kick(const char *payload)
{
    int last = g_kicks_in_flight.load();
    int still_ms = 0; // how long the handler took none of them
    while (last >= KERNEL_KICKS_IN_FLIGHT_MAX) {
        usleep(5 * 1000);
        int now = g_kicks_in_flight.load();
        still_ms = now < last ? 0 : still_ms + 5;
        last = now;
        if (still_ms >= 2000) {
            PROD_DBG_ERR(kModPortal, "%d departures were not handled in 2 s: taken as lost", now);
            g_kicks_in_flight.store(0);
            break;
        }
    }
    g_kicks_in_flight.fetch_add(1);
    ravmsg_publish("portal.user.kick.ip", payload, (unsigned int)strlen(payload) + 1);
}

} // namespace

void kernel_event_handled(void)
{
    /* never below 0: a relayed or hand-sent message is no departure of ours */
    int n = g_kicks_in_flight.load();
    while (n > 0 && !g_kicks_in_flight.compare_exchange_weak(n, n - 1)) {
    }
}

void *kernel_wait_portal_msg(void *arg)
{
    (void)arg;
    pthread_setname_np(pthread_self(), "kmsg");
    kernel_reopen_portal_sock();
    cJSON *doc = nullptr;
    for (;;) {
        cJSON_Delete(doc);
        doc = cJSON_CreateObject();
        if (!doc) {
            PROD_DBG_ERR(kModPortal, "Failed to create json");
            sleep(1);
            continue;
        }
        PROD_DBG_DBG(kModPortal, "wait kernel_sock = %d", kernel_sock);
        while (kernel_receive(doc) != 0) {
            int err = errno;
            if (err == EAGAIN)
                PROD_DBG_INF(kModPortal, "km_portal_user_rcv_msg timeout (EAGAIN)");
            else if (err != EINTR)
                PROD_DBG_DBG(kModPortal, "km_portal_user_rcv_msg");
            bool reset = get_reset_flag();
            if (kernel_sock < 0 || err == EBADF || reset) {
                kernel_set_portal_reset_flag(0);
                kernel_reopen_portal_sock();
            }
            // a reset is served at once; other failures are retried each second
            if (!reset && err != EINTR)
                sleep(1);
        }
        PTRACE_JSON(doc);
        char payload[KERNEL_KICK_PAYLOAD_SIZE];
        if (kernel_event_kick_payload(doc, payload, sizeof(payload)))
            kernel_publish_kick(payload);
    }
    return nullptr;
}

int kernel_start_portal_listener(void)
{
    static std::once_flag once;
    static int started = 0;
    std::call_once(once, [] {
        if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            wake_pipe[0] = wake_pipe[1] = -1; // resets then wait for a time-out
        pthread_attr_t attr;
        pthread_t thread;
        if (pthread_attr_init(&attr) != 0)
            return;
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        started = pthread_create(&thread, &attr, kernel_wait_portal_msg, nullptr) == 0;
        pthread_attr_destroy(&attr);
    });
    return started;
}
