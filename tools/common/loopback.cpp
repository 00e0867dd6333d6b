/*
 * Opens a TCP server socket that only this machine can reach; the caller owns the returned
 * descriptor and closes it.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int loopback_listen(int port, int backlog, int flags)
{
    int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0 ||
        listen(fd, backlog) != 0) {
        // close may overwrite errno, so the cause of the failure is carried across it.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}
