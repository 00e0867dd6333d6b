/*
 * Writes the agent's log lines to standard output along two paths. ate_log and ate_log_stamped
 * hand their arguments to one helper, which formats, escapes, prints through stdio and flushes.
 * ate_safe_line instead builds a line by hand in a buffer its caller owns; its add calls chain,
 * and nothing is output until write_to. ate_log_safe and ate_trace_safe use it with buffers on
 * their own stack.
 */
#include "ate_log.h"

#include "bounded_str.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>
#include <errno.h>

namespace
{

constexpr int kLineMax = 4096;

__attribute__((format(printf, 5, 0))) void
ate_log_line(bool stamped, int colour, int line, const char *func, const char *fmt, va_list ap)
{
    char raw[kLineMax];
    str_vfmt(raw, sizeof(raw), fmt, ap);
    /* control bytes of the station's or the tool's text as \n, \r, \xNN:
     * an echo cannot forge a line or a terminal escape */
    char text[4 * kLineMax];
    // An escaped byte takes up to four characters, so 4095 bytes become at most 16380 and fit the
    // 16384 with the terminator.
    str_copy_escaped(text, sizeof(text), raw);
    if (stamped) {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        fprintf(stdout, "\033[0m[%02d-%02d %02d:%02d:%02d] \033[0m", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
        fprintf(stdout, "\033[1;40;%dm%04d %-20.20s: %s\n\033[0m", colour, line, func ? func : "",
                text);
    } else {
        fprintf(stdout, "\033[1;40;%dm[ATE] %04d %-20.20s: %s\n\033[0m", colour, line,
                func ? func : "", text);
    }
    fflush(stdout);
}

} // namespace

void ate_log(int colour, int line, const char *func, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ate_log_line(false, colour, line, func, fmt, ap);
    va_end(ap);
}

void ate_log_stamped(int colour, int line, const char *func, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ate_log_line(true, colour, line, func, fmt, ap);
    va_end(ap);
}

ate_safe_line &ate_safe_line::add(const char *text)
{
    // One byte stays free for the terminator; what does not fit is dropped, and null adds nothing.
    for (; text && *text && len_ + 1 < size_; text++)
        buf_[len_++] = *text;
    buf_[len_] = '\0';
    return *this;
}

ate_safe_line &ate_safe_line::add_int(long value, int width)
{
    char digits[24];
    int n = 0;
    // Negated as unsigned, because -LONG_MIN does not fit a long; -5 gives 5.
    unsigned long u = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u && n < 20);
    // The digits stand in reverse, so zeros added here come out in front: 42 with width 4 becomes
    // 0042. The sign is not counted: -5 gives -0005.
    while (n < width && n < 20)
        digits[n++] = '0';
    char out[24];
    int k = 0;
    if (value < 0)
        out[k++] = '-';
    while (n > 0)
        out[k++] = digits[--n];
    out[k] = '\0';
    return add(out);
}

ate_safe_line &ate_safe_line::add_fixed(const char *text, int width)
{
    int i = 0;
    for (; text && text[i] && i < width && len_ + 1 < size_; i++)
        buf_[len_++] = text[i];
    for (; i < width && len_ + 1 < size_; i++)
        buf_[len_++] = ' ';
    buf_[len_] = '\0';
    return *this;
}

void ate_safe_line::write_to(int fd) const
{
    // The interrupted code may be about to read errno, which write can change.
    int saved = errno;
    size_t done = 0;
    while (done < len_) {
        ssize_t w = write(fd, buf_ + done, len_ - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        // After a short write the next round sends the remainder.
        done += (size_t)w;
    }
    errno = saved;
}

void ate_log_safe(int colour, int line, const char *func, const char *text)
{
    char buf[512];
    ate_safe_line l(buf, sizeof(buf));
    l.add("\033[1;40;").add_int(colour).add("m[ATE] ").add_int(line, 4).add(" ");
    l.add_fixed(func, 20).add(": ").add(text).add("\n\033[0m");
    l.write_to(STDOUT_FILENO);
}

void ate_trace_safe(int line, const char *func, const char *what, const char *name)
{
    char buf[256];
    ate_safe_line l(buf, sizeof(buf));
    l.add("[ATE] ").add_int(line, 4).add(" ").add_fixed(func, 20).add(": ").add(what).add(name);
    l.add("\n");
    l.write_to(STDOUT_FILENO);
}
