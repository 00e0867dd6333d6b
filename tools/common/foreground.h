/* What the tools that serve in the foreground until a signal ends them
 * (portalweb, rdserver) share: the stop signals kept for the main thread,
 * the wait for their ports, and the end. */
#ifndef TOOLS_FOREGROUND_H
#define TOOLS_FOREGROUND_H

#include <initializer_list>

/* Blocks SIGTERM and SIGINT in the calling thread; threads started after
 * it inherit the blocked set, so that only foreground_wait_and_exit takes
 * them. Call before starting any thread. */
void foreground_block_stop_signals();

/* True once every port accepts TCP connections on 127.0.0.1; false when one
 * still does not after about ten seconds. */
bool foreground_wait_ports(std::initializer_list<int> ports);

/* Waits for SIGTERM or SIGINT, runs the leak check in a sanitizer build,
 * and ends the process with status 0 without running destructors (the
 * server threads are still running). */
[[noreturn]] void foreground_wait_and_exit();

#endif
