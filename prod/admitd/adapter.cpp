#include "adapter.h"

#include "bounded_str.h"
#include "cjson_extras.h"
#include "events.h"
#include "km_portal.h"
#include "print.h"
#include "prod_common_debug.h"
#include "ravmsg.h"
#include "retry_queue.h"
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace
{

const char *const kModAdmitd = "admitd";
const char *const kModPortal = "portal";

/* Builds a white-list document for kind, clears the module's list of that
 * kind, then adds the entries one call each. */
void kernel_upd_portal_white(const char *kind, const char *const *entries, int num)
{
    cJSON *doc = cJSON_CreateObject();
    cJSON *type = cJSON_CreateArray();
    cJSON *list = cJSON_CreateArray();
    if (!doc || !type || !list) {
        PROD_DBG_ERR(kModAdmitd, "Failed to create json");
        cJSON_Delete(doc);
        cJSON_Delete(type);
        cJSON_Delete(list);
        return;
    }
    // the object owns each array once it has taken it
    bool ok = cJSON_AddItemToObject(doc, "Type", type);
    if (!ok)
        cJSON_Delete(type);
    ok = ok && cJSON_AddItemToObject(doc, kind, list);
    if (!ok)
        cJSON_Delete(list);
    if (!ok || !cJSON_AddStringToArray(type, kind)) {
        PROD_DBG_ERR(kModAdmitd, "Failed to create json");
        cJSON_Delete(doc);
        return;
    }

    /* one change of the module: nobody sees the list emptied half-way */
    bool batched = kernel_batch_begin();
    PTRACE_JSON(doc);
    if (km_portal_clear_white_list(doc) != 0) {
        PROD_DBG_ERR(kModAdmitd, "km_portal_clear_white_list failed!");
        event_module_failure("clear_white_list");
    }

    if (num > 0 && entries) {
        PROD_DBG_DBG(kModAdmitd, "update white (num=%d)", num);
        for (int i = 0; i < num; i++) {
            if (!entries[i])
                continue;
            if (!cJSON_AddStringToArray(list, entries[i])) {
                PROD_DBG_ERR(kModAdmitd, "Failed to create json");
                continue;
            }
            PTRACE_JSON(doc);
            if (km_portal_add_white_list(doc) != 0) {
                PROD_DBG_ERR(kModAdmitd, "km_portal_add_white_list failed!");
                event_module_failure("add_white_list");
            }
            cJSON_DeleteItemFromArray(list, 0);
        }
    }
    if (batched)
        kernel_batch_end();
    cJSON_Delete(doc);
}

void kernel_upd_portal_white_mac(const char *const *macs, int num)
{
    kernel_upd_portal_white("Mac", macs, num);
}

void kernel_upd_portal_white_ip(const char *const *ips, int num)
{
    kernel_upd_portal_white("Ip", ips, num);
}

/* A user document: "Ip", "Temp", "Mac" when a device is named (a text the
 * module does not read as a MAC makes it refuse the document: nothing is
 * admitted for a device nobody can tell) and, when expire_time is given,
 * "ExpireTime"; NULL when memory ran out. */
cJSON *kernel_user_doc(const char *ip, const char *mac, bool temp, const int *expire_time)
{
    cJSON *doc = cJSON_CreateObject();
    if (!doc)
        return nullptr;
    if (!cJSON_AddStringToObject(doc, "Ip", ip ? ip : "") ||
        !cJSON_AddBoolToObject(doc, "Temp", temp) ||
        (mac && mac[0] && !cJSON_AddStringToObject(doc, "Mac", mac)) ||
        (expire_time && !cJSON_AddNumberToObject(doc, "ExpireTime", *expire_time))) {
        cJSON_Delete(doc);
        return nullptr;
    }
    return doc;
}

/* Withdrawals the module refused. Their guests are offline for admitd
 * (their rows are gone) but the module still lets them through, so they are
 * done again until it lets them go: in the order they came, each address
 * once, no more than the module can hold admissions. */
RetryQueue<std::string> &pending_withdrawals()
{
    static auto *w = new RetryQueue<std::string>(KM_PORTAL_USERS_MAX);
    return *w;
}

/* Batches open (kernel_batch_begin) and whether a clear was taken inside
 * them: the module keeps it only when the outermost end is taken. */
int g_batch_depth;
bool g_cleared_in_batch;

/* Admissions taken inside the open batches: their waiting withdrawals are
 * forgotten only when the module keeps the batch. */
std::vector<std::string> &admitted_in_batch()
{
    static auto *a = new std::vector<std::string>;
    return *a;
}

void forget_withdrawal(const char *ip)
{
    if (g_batch_depth > 0)
        admitted_in_batch().push_back(ip);
    else
        pending_withdrawals().forget(ip);
}

void keep_withdrawal(const char *ip)
{
    switch (pending_withdrawals().keep(ip)) {
    case RetryQueue<std::string>::KEPT:
        PROD_DBG_ERR(kModAdmitd, "Cannot withdraw %s: it waits for a retry.", ip);
        break;
    case RetryQueue<std::string>::FULL:
        PROD_DBG_ERR(kModAdmitd, "Cannot withdraw %s: too many withdrawals wait; it is dropped.",
                     ip);
        break;
    case RetryQueue<std::string>::ALREADY:
        break;
    }
}

/* Set while kernel_retry_withdrawals goes through the list. */
bool g_retrying;

} // namespace

void kernel_retry_withdrawals(void)
{
    RetryQueue<std::string> &w = pending_withdrawals();
    if (g_retrying || w.empty())
        return;
    /* in the order they came; the first that is refused again means the
     * module still refuses, and the rest wait with it */
    g_retrying = true;
    size_t done = w.retry([](const std::string &ip) { return kernel_del_portal_user(ip.c_str()); });
    g_retrying = false;
    if (done == 0)
        return;
    PROD_DBG_DBG(kModAdmitd, "%zu waiting withdrawal(s) done", done);
    if (!w.empty())
        PROD_DBG_ERR(kModAdmitd, "Cannot withdraw the guests: %zu withdrawal(s) still wait.",
                     w.size());
}

void kernel_trace_json(int line, const char *func, const cJSON *doc)
{
    if (get_dbg_level("json") <= PROD_DBG_ERROR)
        return;
    char *text = doc ? cJSON_Print(doc) : nullptr;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // the stdio lock keeps the two writes of one trace together
    flockfile(stdout);
    printf("\033[0m[%02d-%02d %02d:%02d:%02d] \033[0m", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
    printf("\033[1;%d;%dm%04d %-20.20s: [%s] >>>> [%s] %s <<<<\n\033[0m", PRINT_BG_BLACK,
           PRINT_FG_PURPLE, line, func ? func : "", get_self_pname(), "json",
           text ? text : "[PTRACE_JSON: out of memory]");
    fflush(stdout);
    funlockfile(stdout);
    cJSON_free(text);
}

void kernel_upd_white_mac(const char *const *macs, int num)
{
    kernel_upd_portal_white_mac(macs, num);
}

void kernel_upd_white_ip(const char *const *ips, int num)
{
    kernel_upd_portal_white_ip(ips, num);
}

int kernel_add_portal_user(const char *ip, const char *mac, int expire_time)
{
    cJSON *doc = kernel_user_doc(ip, mac, false, &expire_time);
    if (!doc) {
        PROD_DBG_ERR(kModAdmitd, "Failed to create json");
        return 0;
    }
    PROD_DBG_DBG(kModAdmitd, "kernel_add_portal_user ip:%s expire_time %d", ip ? ip : "",
                 expire_time);
    PTRACE_JSON(doc);
    int ok = km_portal_add_auth_user(doc) == 0;
    if (!ok) {
        PROD_DBG_ERR(kModAdmitd, "km_portal_add_auth_user failed!");
        event_module_failure("add_auth_user");
    } else if (ip) {
        forget_withdrawal(ip); // let in again: a waiting withdrawal must not end it
    }
    cJSON_Delete(doc);
    return ok;
}

int kernel_del_portal_user(const char *ip)
{
    if (!ip)
        ip = "";
    kernel_retry_withdrawals();
    int rc = KM_PORTAL_ERR_STATE;
    cJSON *doc = kernel_user_doc(ip, nullptr, false, nullptr);
    if (!doc) {
        PROD_DBG_ERR(kModAdmitd, "Failed to create json");
    } else {
        PROD_DBG_DBG(kModAdmitd, "%s", ip);
        PTRACE_JSON(doc);
        rc = km_portal_del_auth_user(doc);
        if (rc != KM_PORTAL_OK) {
            PROD_DBG_ERR(kModAdmitd, "km_portal_del_auth_user failed!");
            event_module_failure("del_auth_user");
        }
        cJSON_Delete(doc);
    }
    /* an unloaded module holds nobody (and starts empty when loaded again);
     * one that cannot read the document could not have admitted the
     * address it names */
    int gone = rc == KM_PORTAL_OK || rc == KM_PORTAL_ERR_ABSENT || rc == KM_PORTAL_ERR_INVALID;
    if (!g_retrying) {
        if (gone)
            forget_withdrawal(ip);
        else
            keep_withdrawal(ip);
    }
    return gone;
}

int kernel_clr_portal_users(void)
{
    PROD_DBG_DBG(kModAdmitd, "clear portal users");
    int rc = km_portal_clear_auth_user();
    if (rc != KM_PORTAL_OK) {
        PROD_DBG_ERR(kModAdmitd, "km_portal_clear_auth_user failed!");
        event_module_failure("clear_auth_user");
        if (rc != KM_PORTAL_ERR_ABSENT)
            return 0;
    }
    if (g_batch_depth > 0)
        g_cleared_in_batch = true;
    else
        pending_withdrawals().clear();
    return 1;
}

int kernel_batch_begin(void)
{
    if (km_portal_batch_begin() != 0) {
        PROD_DBG_ERR(kModAdmitd, "km_portal_batch_begin failed!");
        event_module_failure("batch_begin");
        return 0;
    }
    g_batch_depth++;
    return 1;
}

int kernel_batch_end(void)
{
    int ok = km_portal_batch_end() == 0;
    if (!ok) {
        PROD_DBG_ERR(kModAdmitd, "km_portal_batch_end failed!");
        event_module_failure("batch_end");
    }
    if (g_batch_depth > 0 && --g_batch_depth == 0) {
        /* a clear in the batch withdrew the waiting ones only when the
         * module kept the batch */
        if (ok && g_cleared_in_batch)
            pending_withdrawals().clear();
        g_cleared_in_batch = false;
        if (ok) {
            for (const std::string &ip : admitted_in_batch())
                pending_withdrawals().forget(ip);
        }
        admitted_in_batch().clear();
    }
    return ok;
}

void kernel_enable_portal(int enable)
{
    PROD_DBG_DBG(kModPortal, "set portal enable=%d", enable);
    int portal_rc, ap_rc;
    if (enable) {
        portal_rc = km_portal_enable();
        ap_rc = km_portal_accesspoint_auth_enable();
    } else {
        portal_rc = km_portal_disable();
        ap_rc = km_portal_accesspoint_auth_disable();
    }
    if (portal_rc != 0 || ap_rc != 0) {
        PROD_DBG_ERR(kModPortal, "Failed to %s portal @ kernel!", enable ? "enable" : "disable");
        event_module_failure(enable ? "enable" : "disable");
    }
}

void kernel_add_portal_user_temp(const char *ip, const char *mac)
{
    cJSON *doc = kernel_user_doc(ip, mac, true, nullptr);
    if (!doc) {
        PROD_DBG_ERR(kModPortal, "Failed to create json");
        return;
    }
    PTRACE_JSON(doc);
    if (km_portal_add_auth_user(doc) != 0) {
        PROD_DBG_ERR(kModPortal, "km_portal_add_auth_user failed!");
        event_module_failure("add_auth_user");
    }
    cJSON_Delete(doc);
}

void kernel_set_portal_global_cfg(int online_time, int aging_time)
{
    cJSON *doc = cJSON_CreateObject();
    if (!doc || !cJSON_AddNumberToObject(doc, "ExpireTime", online_time) ||
        !cJSON_AddNumberToObject(doc, "AgingTime", aging_time)) {
        PROD_DBG_ERR(kModPortal, "Failed to create json");
        cJSON_Delete(doc);
        return;
    }
    PTRACE_JSON(doc);
    if (km_portal_set_expire_time(doc) != 0) {
        PROD_DBG_ERR(kModPortal, "km_portal_set_expire_time failed!");
        event_module_failure("set_expire_time");
    }
    if (km_portal_set_aging_time(doc) != 0) {
        PROD_DBG_ERR(kModPortal, "km_portal_set_aging_time failed!");
        event_module_failure("set_aging_time");
    }
    cJSON_Delete(doc);
}

/* ---- kernel event listener ---- */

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
            ravmsg_publish("portal.user.kick.ip", payload, (unsigned int)strlen(payload) + 1);
    }
    return nullptr;
}

namespace
{

/* Write end of the pipe to the backend's stopper; -1 while there is none. */
std::atomic<int> g_stop_fd{-1};

/* Waits for the signal that ends the process, stops the backend, then ends
 * the process with that signal's default action. */
void *kernel_backend_stopper(void *arg)
{
    int fd = (int)(intptr_t)arg;
    set_thread_name("kmstop");
    unsigned char signo = 0;
    while (read(fd, &signo, 1) != 1) {
        if (errno != EINTR && errno != EAGAIN)
            return nullptr; // the pipe broke: kernel_stop_on_signal sees the write fail
    }
    km_portal_backend_stop();
    signal(signo, SIG_DFL);
    raise(signo);
    return nullptr;
}

} // namespace

int kernel_start_backend(void)
{
    int rc = km_portal_backend_start();
    if (rc != KM_PORTAL_OK) {
        PROD_DBG_ERR(kModPortal, "the kernel portal backend \"%s\" cannot start: %s",
                     km_portal_backend_name(), km_portal_strerror(rc));
        return 0;
    }
    PROD_DBG_DBG(kModPortal, "kernel portal backend \"%s\" started", km_portal_backend_name());
    if (!km_portal_backend_stop_needed())
        return 1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0 ||
        !start_thread(kernel_backend_stopper, (void *)(intptr_t)fds[0])) {
        PROD_DBG_ERR(kModPortal, "cannot start the thread that stops the kernel portal backend");
        km_portal_backend_stop();
        return 0;
    }
    g_stop_fd = fds[1];
    return 1;
}

void kernel_stop_backend(void)
{
    km_portal_backend_stop();
}

int kernel_stop_on_signal(int signo)
{
    int fd = g_stop_fd.exchange(-1); // once: a second signal ends the process at once
    unsigned char b = (unsigned char)signo;
    return fd >= 0 && write(fd, &b, 1) == 1;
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
