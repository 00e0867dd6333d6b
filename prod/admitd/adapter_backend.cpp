/* The backend of the kernel portal bridge: its start at start-up, its stop
 * when the process ends on purpose, and the "kmstop" thread that stops it
 * when a signal ends the process (kernel_stop_on_signal hands the signal
 * over a pipe, since stopping is not async-signal-safe). Owns the write end
 * of that pipe; touches the module only through its backend calls. */
#include "adapter.h"
#include "adapter_impl.h"

#include "km_portal.h"
#include "prod_common_debug.h"
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include <atomic>

using adapter_impl::kModPortal;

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
