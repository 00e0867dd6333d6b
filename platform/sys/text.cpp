/* Text helpers that hand back new texts: placeholder replacement,
 * character-set conversion and percent-decoding. */
#include "sys.h"

#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include <string>

char *str_replace(const char *text, const char *placeholder, const char *value)
{
    if (!text || !placeholder || !*placeholder || !value)
        return nullptr;
    std::string out;
    size_t plen = strlen(placeholder);
    const char *p = text;
    while (const char *hit = strstr(p, placeholder)) {
        out.append(p, (size_t)(hit - p));
        out.append(value);
        p = hit + plen;
    }
    out.append(p);
    return strdup(out.c_str());
}

char *encode_chinese(const char *charset, const char *text)
{
    if (!charset || !*charset || !text)
        return nullptr;
    iconv_t cd = iconv_open(charset, "UTF-8");
    if (cd == (iconv_t)-1)
        return nullptr;
    size_t in_left = strlen(text);
    /* no character of these sets takes more bytes than its UTF-8 form; the
     * loop grows the buffer anyway should a set need more */
    size_t cap = in_left + 16;
    char *out = (char *)malloc(cap);
    char *in = const_cast<char *>(text);
    size_t used = 0;
    bool ok = out != nullptr;
    while (ok) {
        char *dst = out + used;
        size_t out_left = cap - used - 1;
        size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
        used = (size_t)(dst - out);
        if (rc != (size_t)-1) {
            /* flush any shift state */
            rc = iconv(cd, nullptr, nullptr, &dst, &out_left);
            used = (size_t)(dst - out);
            if (rc != (size_t)-1)
                break;
        }
        if (errno != E2BIG) {
            ok = false; /* a character the set cannot hold, or bad UTF-8 */
            break;
        }
        char *bigger = (char *)realloc(out, cap * 2);
        if (!bigger) {
            ok = false;
            break;
        }
        out = bigger;
        cap *= 2;
    }
    iconv_close(cd);
    if (!ok) {
        free(out);
        return nullptr;
    }
    out[used] = '\0';
    return out;
}

std::string url_decode(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        int hi, lo;
        if (text[i] == '%' && i + 2 < text.size() && (hi = hex_digit_value(text[i + 1])) >= 0 &&
            (lo = hex_digit_value(text[i + 2])) >= 0) {
            out += (char)(hi * 16 + lo);
            i += 2;
        } else if (text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}
