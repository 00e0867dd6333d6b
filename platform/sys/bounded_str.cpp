#include "bounded_str.h"

#include <stdio.h>
#include <string.h>

int str_vfmt(char *buf, size_t size, const char *fmt, va_list ap)
{
    if (!buf || size == 0)
        return -1;
    int n = vsnprintf(buf, size, fmt, ap);
    if (n < 0) {
        buf[0] = '\0';
        return -1;
    }
    return (size_t)n < size ? 0 : -1;
}

int str_fmt(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int rc = str_vfmt(buf, size, fmt, ap);
    va_end(ap);
    return rc;
}

int str_copy(char *buf, size_t size, const char *src)
{
    if (!buf || size == 0)
        return -1;
    if (!src)
        src = "";
    size_t n = strnlen(src, size);
    int rc = 0;
    if (n >= size) {
        n = size - 1;
        rc = -1;
    }
    memcpy(buf, src, n);
    buf[n] = '\0';
    return rc;
}

int str_append(char *buf, size_t size, const char *src)
{
    if (!buf || size == 0)
        return -1;
    size_t used = strnlen(buf, size);
    if (used >= size)
        return -1;
    return str_copy(buf + used, size - used, src);
}

int str_escape(char *buf, size_t size, const char *text, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    if (!buf || size == 0)
        return -1;
    size_t o = 0;
    for (size_t i = 0; text && i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        char piece[4];
        size_t n = 0;
        if (c == '\\') {
            piece[n++] = '\\';
            piece[n++] = '\\';
        } else if (c >= 0x20 && c < 0x7f) {
            piece[n++] = (char)c;
        } else {
            piece[n++] = '\\';
            piece[n++] = 'x';
            piece[n++] = hex[c >> 4];
            piece[n++] = hex[c & 15];
        }
        if (o + n >= size) {
            buf[o] = '\0';
            return -1;
        }
        memcpy(buf + o, piece, n);
        o += n;
    }
    buf[o] = '\0';
    return 0;
}
