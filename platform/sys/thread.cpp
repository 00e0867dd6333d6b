/* Detached threads and thread names. */
#include "sys.h"

#include "bounded_str.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>

int start_thread(void *(*fn)(void *), void *arg)
{
    if (!fn) {
        errno = EINVAL;
        return 0;
    }
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        // The pthread calls return their error instead of setting errno, so it is copied there for
        // the caller.
        errno = rc;
        return 0;
    }
    // No one receives tid to join it, so the thread must release its own resources when it ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    rc = pthread_create(&tid, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return 0;
    }
    return 1;
}

int set_thread_name(const char *fmt, ...)
{
    /* the kernel keeps 15 characters of a thread's name */
    char name[16];
    va_list ap;
    va_start(ap, fmt);
    // A longer name is cut but still terminated, whereas pthread_setname_np would reject it whole.
    str_vfmt(name, sizeof(name), fmt, ap);
    va_end(ap);
    return pthread_setname_np(pthread_self(), name) == 0 ? 1 : 0;
}
