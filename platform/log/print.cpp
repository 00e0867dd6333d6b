#include "print.h"

#include "bounded_str.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <mutex>

namespace
{

std::mutex g_trace_mu;

void trace_stamp()
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    printf("\033[0m[%02d-%02d %02d:%02d:%02d] \033[0m", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
}

/* The message part of a trace is escaped (control bytes as \n, \r, \xNN):
 * what it carries from outside cannot forge a line or a terminal escape. The
 * trace's own colour escapes are written around it. */
[[gnu::format(printf, 6, 0)]] void console_vtrace(int bg, int fg, int line, const char *func,
                                                  bool with_pname, const char *fmt, va_list ap)
{
    char msg[4 * STR_FMT_ESCAPED_MAX];
    str_vfmt_escaped(msg, sizeof(msg), fmt, ap);
    std::lock_guard<std::mutex> lock(g_trace_mu);
    trace_stamp();
    if (with_pname)
        printf("\033[1;%d;%dm%04d %-20.20s: [%s] >>>> %s <<<<\n\033[0m", bg, fg, line, func,
               get_self_pname(), msg);
    else
        printf("\033[1;%d;%dm%04d %-20.20s: %s\n\033[0m", bg, fg, line, func, msg);
    fflush(stdout);
}

} // namespace

const char *get_self_pname(void)
{
    return program_invocation_short_name;
}

void console_trace(int bg, int fg, int line, const char *func, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    console_vtrace(bg, fg, line, func, false, fmt, ap);
    va_end(ap);
}

void console_trace_pname(int bg, int fg, int line, const char *func, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    console_vtrace(bg, fg, line, func, true, fmt, ap);
    va_end(ap);
}
