#include "sys.h"

#include "bounded_str.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace
{

/* Tells apart the temporary files of one process's threads. */
std::atomic<unsigned> g_tmp_seq{0};

/* The temporary file beside path: the folder's own, with the name hidden
 * (the folder readers of the system, dnsmasq among them, skip dot files). */
int file_tmp_path(char *out, size_t size, const char *path)
{
    const char *slash = strrchr(path, '/');
    int dir_len = slash ? (int)(slash - path + 1) : 0;
    const char *name = path + dir_len;
    if (*name == '\0')
        return -1;
    return str_fmt(out, size, "%.*s.%s.tmp-%d-%u", dir_len, path, name, (int)getpid(),
                   g_tmp_seq.fetch_add(1, std::memory_order_relaxed));
}

} // namespace

int fd_write_all(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

int file_replace(const char *path, const void *data, size_t len, unsigned mode, int flags)
{
    char tmp[1024];
    if (!path || (!data && len > 0) || file_tmp_path(tmp, sizeof(tmp), path) != 0) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, (mode_t)mode);
    if (fd < 0)
        return -1;
    bool ok = fd_write_all(fd, data, len) == 0 && (!(flags & FILE_REPLACE_SYNC) || fsync(fd) == 0);
    if (close(fd) != 0)
        ok = false;
    if (!ok || rename(tmp, path) != 0) {
        int saved = errno;
        unlink(tmp);
        errno = saved;
        return -1;
    }
    return 0;
}
