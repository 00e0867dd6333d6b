/*
 * Formats, copies, appends and escapes text into fixed-size buffers, returning 0 when everything
 * fitted and -1 when it was cut or could not be done. The formatting calls all go through
 * str_vfmt, and str_append is str_copy applied to the unused tail.
 */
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
    // vsnprintf returns the length it wanted: 8 characters into size 8 leave 7 and the terminator,
    // so the result is -1.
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
    // A buffer without a terminator inside size is refused untouched; otherwise the copy starts on
    // the old terminator.
    size_t used = strnlen(buf, size);
    if (used >= size)
        return -1;
    return str_copy(buf + used, size - used, src);
}

int str_copy_escaped(char *buf, size_t size, const char *src)
{
    if (!buf || size == 0)
        return -1;
    if (!src)
        src = "";
    static const char kHex[] = "0123456789abcdef";
    size_t len = 0;
    for (const unsigned char *p = (const unsigned char *)src; *p; p++) {
        char esc[4];
        size_t n;
        if (*p >= 0x20 && *p != 0x7f) {
            esc[0] = (char)*p;
            n = 1;
        } else if (*p == '\n' || *p == '\r') {
            esc[0] = '\\';
            esc[1] = *p == '\n' ? 'n' : 'r';
            n = 2;
        } else {
            esc[0] = '\\';
            esc[1] = 'x';
            esc[2] = kHex[*p >> 4];
            esc[3] = kHex[*p & 0xf];
            n = 4;
        }
        // An escape is stored whole or not at all, and >= reserves the terminator: with size 4,
        // byte 0x01 needs 4 characters and is left out.
        if (len + n >= size) {
            buf[len] = '\0';
            return -1;
        }
        memcpy(buf + len, esc, n);
        len += n;
    }
    buf[len] = '\0';
    return 0;
}

int str_vfmt_escaped(char *buf, size_t size, const char *fmt, va_list ap)
{
    char raw[STR_FMT_ESCAPED_MAX];
    int cut = str_vfmt(raw, sizeof(raw), fmt, ap);
    // Escaping can lengthen the text fourfold, so either step may cut; what fitted is still
    // stored.
    return str_copy_escaped(buf, size, raw) == 0 && cut == 0 ? 0 : -1;
}
