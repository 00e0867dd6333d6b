/* The one way to format and copy text into fixed buffers. Both functions
 * always terminate the buffer (when size > 0), cut what does not fit, and say
 * so: 0 when everything fitted, -1 when the text was cut or size is 0.
 * strcpy, strcat and sprintf are not used in this project. */
#ifndef BOUNDED_STR_H
#define BOUNDED_STR_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int str_fmt(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int str_vfmt(char *buf, size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
/* Copies at most size - 1 bytes of src (null copies as empty). */
int str_copy(char *buf, size_t size, const char *src);
/* Appends src to the text already in buf. */
int str_append(char *buf, size_t size, const char *src);
/* Copies src with every control byte (below 0x20, and DEL) written out as
 * text: \n, \r, and \xNN for the others (\x1b for ESC), so that outside
 * text cannot start a new log line or a terminal escape. Bytes from 0x80 up
 * (UTF-8) stay as they are. An escape is never cut in half. */
int str_copy_escaped(char *buf, size_t size, const char *src);
/* Formats like str_vfmt (the text cut at STR_FMT_ESCAPED_MAX - 1 bytes) and
 * copies the result escaped like str_copy_escaped: how log lines and traces
 * take their messages. A buffer of 4 * STR_FMT_ESCAPED_MAX bytes holds any
 * message whole. */
enum { STR_FMT_ESCAPED_MAX = 2048 };
int str_vfmt_escaped(char *buf, size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

#ifdef __cplusplus
}

template <size_t N>
inline int str_copy(char (&buf)[N], const char *src)
{
    return str_copy(buf, N, src);
}
#endif

#endif
