#include "print.h"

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

} // namespace

const char *get_self_pname(void)
{
    return program_invocation_short_name;
}

void console_trace(int bg, int fg, int line, const char *func, const char *fmt, ...)
{
    char msg[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_trace_mu);
    trace_stamp();
    printf("\033[1;%d;%dm%04d %-20.20s: %s\n\033[0m", bg, fg, line, func, msg);
    fflush(stdout);
}

void console_trace_pname(int bg, int fg, int line, const char *func, const char *fmt, ...)
{
    char msg[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_trace_mu);
    trace_stamp();
    printf("\033[1;%d;%dm%04d %-20.20s: [%s] >>>> %s <<<<\n\033[0m", bg, fg, line, func,
           get_self_pname(), msg);
    fflush(stdout);
}
