/*
 * Puts a time limit on blocking connects by standing in for the C library's connect(). A scope
 * object stores the limit in thread-local state; connect() reads it, makes the socket non-blocking
 * for the call, and polls until the connection is made, fails or runs out of time. The time-out
 * flag outlives the scope and is cleared when the thread's next scope begins.
 */
#include "mail_connect.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

namespace
{

/* The bound of this thread's connects in milliseconds; 0: none. */
thread_local long t_bound_ms;
thread_local bool t_timed_out;

using connect_fn = int (*)(int, const struct sockaddr *, socklen_t);

connect_fn libc_connect()
{
    // RTLD_NEXT skips the connect() defined below; finding that one would recurse without end.
    static connect_fn real = reinterpret_cast<connect_fn>(dlsym(RTLD_NEXT, "connect"));
    return real;
}

long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The connect in progress on the non-blocking fd, waited for until the
 * bound: 0 when it is made, -1 with errno otherwise. */
int finish_connect(int fd, long bound_ms)
{
    long deadline = now_ms() + bound_ms;
    for (;;) {
        // Recomputed each round, so a signal does not restart the wait: with a bound of 10000, an
        // interruption after 4000 leaves 6000.
        long left = deadline - now_ms();
        if (left <= 0) {
            t_timed_out = true;
            errno = ETIMEDOUT;
            return -1;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int n = poll(&p, 1, (int)left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            continue; /* the deadline check above ends it */
        // A failed connect also makes the socket writable; SO_ERROR tells the two apart.
        int err = 0;
        socklen_t size = sizeof(err);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0)
            return -1;
        if (err != 0) {
            errno = err;
            return -1;
        }
        return 0;
    }
}

} // namespace

mail_connect_bound::mail_connect_bound(long timeout_ms)
{
    t_bound_ms = timeout_ms > 0 ? timeout_ms : 0;
    t_timed_out = false;
}

mail_connect_bound::~mail_connect_bound()
{
    t_bound_ms = 0;
}

bool mail_connect_timed_out(void)
{
    return t_timed_out;
}

extern "C" int connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    connect_fn real = libc_connect();
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    // -1 sends both "no bound" and a failed fcntl to the plain call.
    int flags = t_bound_ms > 0 ? fcntl(fd, F_GETFL) : -1;
    if (flags < 0 || (flags & O_NONBLOCK))
        return real(fd, addr, len);
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return real(fd, addr, len);
    int rc = real(fd, addr, len);
    if (rc != 0 && errno == EINPROGRESS)
        rc = finish_connect(fd, t_bound_ms);
    // Restoring the flags may overwrite errno, which the caller needs.
    int saved = errno;
    fcntl(fd, F_SETFL, flags);
    errno = saved;
    return rc;
}
