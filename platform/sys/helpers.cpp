#include "sys.h"

#include "bounded_str.h"
#include "log.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int get_sys_uptime(void)
{
    struct timespec ts;
    // This clock also counts time spent suspended, which the one in get_now_ms leaves out, so the
    // two readings must not be compared.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return (int)ts.tv_sec;
}

long long get_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static struct tm local_now()
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    return tm;
}

char *get_date_str(char *buf, size_t size)
{
    struct tm tm = local_now();
    str_fmt(buf, size, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

char *get_datetime_str(char *buf, size_t size)
{
    struct tm tm = local_now();
    str_fmt(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

int doSystemCmd(const char *fmt, ...)
{
    char cmd[2048];
    va_list ap;
    va_start(ap, fmt);
    int cut = str_vfmt(cmd, sizeof(cmd), fmt, ap);
    va_end(ap);
    // A cut command could mean something else, such as a shortened path to delete, so it never
    // reaches the shell.
    if (cut != 0) {
        PROD_DBG_ERR("prod", "command too long, not run");
        return -1;
    }
    PROD_DBG_DBG("prod", "run: %s", cmd);
    int status = system(cmd);
    if (status == -1)
        return -1;
    // Only a normal exit has a code, 0 to 255; a shell ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int shell_quote(char *out, size_t size, const char *text)
{
    // Even empty text needs three bytes: two quotes and the terminator.
    if (!out || size < 3)
        return -1;
    size_t o = 0;
    out[o++] = '\'';
    for (const char *p = text ? text : ""; *p; p++) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and reopens it: a'b becomes 'a'\''b'.
        const char *piece = *p == '\'' ? "'\\''" : nullptr;
        size_t n = piece ? 4 : 1;
        // The 2 reserves the closing quote and the terminator. The output is emptied on failure
        // because a half-quoted argument would leave the shell text with an open quote.
        if (o + n + 2 > size) {
            out[0] = '\0';
            return -1;
        }
        if (piece) {
            memcpy(out + o, piece, n);
        } else {
            out[o] = *p;
        }
        o += n;
    }
    out[o++] = '\'';
    out[o] = '\0';
    return 0;
}

int file_check_exist_or_not(const char *path)
{
    struct stat st;
    return path && stat(path, &st) == 0;
}

int get_file_content(const char *path, char **content, int *length)
{
    if (!path || !content)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    // The size is only meaningful for a regular file, and the cap bounds the allocation and keeps
    // the length within an int.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64 * 1024 * 1024) {
        close(fd);
        return 0;
    }
    size_t size = (size_t)st.st_size;
    char *buf = (char *)malloc(size + 1);
    size_t got = 0;
    while (buf && got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    // A file that shrank while being read fails as a whole, and *content stays as it was.
    if (!buf || got != size) {
        free(buf);
        return 0;
    }
    // The extra byte lets the content be used as a C string, though it may hold NULs of its own;
    // the caller must free it.
    buf[size] = '\0';
    *content = buf;
    if (length)
        *length = (int)size;
    return 1;
}

char *str_to_lower(char *text)
{
    // The cast matters for bytes above 0x7f, which as negative values would be undefined input to
    // tolower.
    for (char *p = text; p && *p; p++)
        *p = (char)tolower((unsigned char)*p);
    return text;
}

char *str_to_upper(char *text)
{
    for (char *p = text; p && *p; p++)
        *p = (char)toupper((unsigned char)*p);
    return text;
}

int system_init_core_dump(void)
{
    struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &rl) == 0)
        return 0;
    /* an unprivileged process may only raise its soft limit to the hard one */
    if (getrlimit(RLIMIT_CORE, &rl) != 0)
        return -1;
    rl.rlim_cur = rl.rlim_max;
    return setrlimit(RLIMIT_CORE, &rl);
}

long system_raise_fd_limit(void)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return -1;
    if (rl.rlim_cur < rl.rlim_max) {
        struct rlimit up = {rl.rlim_max, rl.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &up) == 0)
            rl = up;
        else
            PROD_DBG_ERR("sys", "cannot raise the descriptor limit to %llu: %s",
                         (unsigned long long)rl.rlim_max, strerror(errno));
    }
    // An unlimited value does not fit a long and is clamped. After a failed raise rl still holds
    // the old limit, so the result is the one in force.
    return rl.rlim_cur > (rlim_t)LONG_MAX ? LONG_MAX : (long)rl.rlim_cur;
}

int hex_digit_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int mac_str_to_bin(const char *text, unsigned char *mac)
{
    // Six digit pairs and five separators make 17, which keeps the indexing below inside the text.
    if (!text || strlen(text) != 17)
        return 0;
    unsigned char out[6];
    for (int i = 0; i < 6; i++) {
        const char *p = text + i * 3;
        int hi = hex_digit_value(p[0]), lo = hex_digit_value(p[1]);
        if (hi < 0 || lo < 0)
            return 0;
        if (i < 5 && p[2] != ':' && p[2] != '-')
            return 0;
        // The first digit is the high half: "3f" gives 3 << 4 | 15, which is 0x3f.
        out[i] = (unsigned char)(hi << 4 | lo);
    }
    // Written only after all six pairs parsed, so bad text leaves mac unchanged; a null mac just
    // checks the format.
    if (mac)
        memcpy(mac, out, sizeof(out));
    return 1;
}

char *mac_bin_to_str(const unsigned char *mac, char *out, size_t size)
{
    str_fmt(out, size, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
            mac[5]);
    return out;
}

void system_share_malloc_arena(void)
{
    // With one arena, threads share freed memory at the cost of contending for its lock. Arenas
    // that already exist stay, so this belongs before threads start.
    mallopt(M_ARENA_MAX, 1);
}
