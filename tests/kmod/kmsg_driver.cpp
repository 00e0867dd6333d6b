// Runs admitd's kmsg listener alone, as admitd's start-up starts it.
// SIGUSR1 plays restart_service setting the reset flag after a module reload;
// SIGTERM or SIGINT ends the process.
#include "adapter.h"
#include "ravmsg.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

int main()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // blocked before the thread starts, so that only sigwait below takes them
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (!kernel_start_portal_listener()) {
        fputs("kmsg_driver: cannot start the listener\n", stderr);
        return 1;
    }
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        if (sig == SIGUSR1) {
            kernel_set_portal_reset_flag(1);
            continue;
        }
        ravmsg_flush(1000);
        fflush(stdout);
        // the listener thread never ends: leave without running destructors
        _exit(0);
    }
}
