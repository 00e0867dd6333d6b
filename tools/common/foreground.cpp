/*
 * Keeps a process with server threads running until SIGTERM or SIGINT ends it. The signals are
 * blocked before the threads start, the ports are probed until the servers answer, and the main
 * thread then collects a signal with sigwait. That order matters: a thread with the signals
 * unblocked could take one and die by its default action.
 */
#include "foreground.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace
{

sigset_t stop_signals()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    return stop;
}

bool port_open(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0;
    close(fd);
    return ok;
}

} // namespace

void foreground_block_stop_signals()
{
    sigset_t stop = stop_signals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

bool foreground_wait_ports(std::initializer_list<int> ports)
{
    for (int i = 0; i < 1000; i++) {
        bool all = true;
        // The first closed port ends the probing for this round.
        for (int port : ports)
            all = all && port_open(port);
        if (all)
            return true;
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

void foreground_wait_and_exit()
{
    sigset_t stop = stop_signals();
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    // _exit does not flush stdio, so buffered output would be lost without this.
    fflush(stdout);
    _exit(0);
}
