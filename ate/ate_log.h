/* The agent's log lines, on standard output, flushed per line.
 *
 *   ATE_LOG(colour, ...)          ESC[1;40;<colour>m[ATE] <line> <func>: <text>\n ESC[0m
 *   ATE_LOG_STAMPED(colour, ...)  ESC[0m[MM-DD hh:mm:ss] ESC[0m then the coloured
 *                                 "<line> <func>: <text>" without the [ATE] tag
 *
 * <line> is four zero-padded digits, <func> padded or cut to 20 characters.
 * Values from outside go in as arguments, never as the format. Control bytes
 * of <text> are written as \n, \r and \xNN (str_copy_escaped), so no text can
 * forge a line or a terminal escape. Texts longer than 4095 bytes are cut.
 * Single-threaded use (the agent has one thread). */
#ifndef ATE_LOG_H
#define ATE_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ATE_COLOUR_RED = 31,
    ATE_COLOUR_YELLOW = 33,
    ATE_COLOUR_CYAN = 36,
    ATE_COLOUR_WHITE = 37,
};

void ate_log(int colour, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void ate_log_stamped(int colour, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <stddef.h>

/* A line built by hand in the caller's buffer, for signal handlers: no
 * stdio, no allocation, no locks. Cut to the buffer. */
class ate_safe_line
{
  public:
    ate_safe_line(char *buf, size_t size) : buf_(buf), size_(size) { buf_[0] = '\0'; }
    ate_safe_line &add(const char *text);
    /* Decimal; at least width digits, zero-padded. */
    ate_safe_line &add_int(long value, int width = 0);
    /* Padded with spaces or cut to exactly width characters. */
    ate_safe_line &add_fixed(const char *text, int width);
    /* One write(2) of the line; errno is kept. */
    void write_to(int fd) const;

  private:
    char *buf_;
    size_t size_;
    size_t len_ = 0;
};

/* ATE_LOG's line (colour, tag, line, function, text), written with write(2)
 * to standard output: safe in a signal handler. */
void ate_log_safe(int colour, int line, const char *func, const char *text);
/* The plain trace line "[ATE] %04d %-20.20s: <what><name>", uncoloured. */
void ate_trace_safe(int line, const char *func, const char *what, const char *name);
#endif

#define ATE_LOG(colour, fmt, ...) ate_log(colour, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define ATE_LOG_STAMPED(colour, fmt, ...)                                                          \
    ate_log_stamped(colour, __LINE__, __func__, fmt, ##__VA_ARGS__)

#endif
