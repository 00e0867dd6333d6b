/* A file descriptor owned by a scope: closed when its owner goes, so every
 * return path releases it (and a flock held on it with it). C++ only; the
 * descriptor stays a plain int in .fd for the calls that take one. */
#ifndef PLATFORM_UNIQUE_FD_H
#define PLATFORM_UNIQUE_FD_H

#include <unistd.h>

struct unique_fd {
    int fd = -1;

    explicit unique_fd(int f = -1) : fd(f) {}
    ~unique_fd()
    {
        if (fd >= 0)
            close(fd);
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
};

#endif
