/* Console traces: diagnostics written straight to standard output whatever
 * the debug level, as two writes and a flush (a time stamp, then the line).
 *
 *   console_trace(bg, fg, line, func, fmt, ...)
 *       "\e[1;<bg>;<fg>m<line> <func>: <message>\n\e[0m"
 *   console_trace_pname(bg, fg, line, func, fmt, ...)
 *       "\e[1;<bg>;<fg>m<line> <func>: [<process name>] >>>> <message> <<<<\n\e[0m"
 *
 * Control bytes of <message> are written as \n, \r and \xNN
 * (str_copy_escaped); the trace's own colour escapes stay.
 *
 * The CONSOLE_* macros fill in the line and function. Thread-safe: each
 * trace is written under one lock so that two threads do not interleave. */
#ifndef PRINT_H
#define PRINT_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PRINT_BG_BLACK = 40,
    PRINT_FG_RED = 31,
    PRINT_FG_GREEN = 32,
    PRINT_FG_YELLOW = 33,
    PRINT_FG_BLUE = 34,
    PRINT_FG_PURPLE = 35,
    PRINT_FG_CYAN = 36,
};

void console_trace(int bg, int fg, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void console_trace_pname(int bg, int fg, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

/* The name of this process (the last part of argv[0] as the kernel keeps it). */
const char *get_self_pname(void);

#ifdef __cplusplus
}
#endif

#define CONSOLE_TRACE(fg, fmt, ...)                                                                \
    console_trace(PRINT_BG_BLACK, fg, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define CONSOLE_TRACE_PNAME(fg, fmt, ...)                                                          \
    console_trace_pname(PRINT_BG_BLACK, fg, __LINE__, __func__, fmt, ##__VA_ARGS__)

#endif
