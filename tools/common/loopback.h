/* A TCP server socket on the loopback address, for the stand-ins that play
 * a local peer of the system (admitctl's result callback, the SMS gateway,
 * the form handler of the tests). */
#ifndef TOOLS_LOOPBACK_H
#define TOOLS_LOOPBACK_H

/* A socket listening on 127.0.0.1:port with the backlog (SO_REUSEADDR set;
 * flags are socket type flags such as SOCK_NONBLOCK | SOCK_CLOEXEC), or -1
 * with errno set by the call that failed. */
int loopback_listen(int port, int backlog, int flags);

#endif
