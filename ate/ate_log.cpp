#include "ate_log.h"

#include "bounded_str.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

namespace
{

constexpr int kLineMax = 4096;

void ate_log_line(bool stamped, int colour, int line, const char *func, const char *fmt, va_list ap)
{
    char text[kLineMax];
    str_vfmt(text, sizeof(text), fmt, ap);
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
