// Fuzz target "http_parse": the request-head parser of the HTTP(S) server.
//
// Input: one byte choosing the limits (the server's defaults, or small ones
// that the input can exceed), then the bytes a client sent. Checks: every
// field of an accepted head lies inside the head and holds only what the
// parser's contract allows, and the answer does not depend on how the bytes
// were split into reads: every shorter prefix of an accepted head is still
// incomplete, and the head alone parses to the same fields.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_check.h"
#include "http_parse.h"

namespace
{

bool is_tchar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c && strchr("!#$%&'*+-.^_`|~", c));
}

/* Browsers send brackets, braces, quotes and raw UTF-8 in targets: every
 * byte above the space but DEL is taken, no control byte ever. */
bool is_target_char(unsigned char c)
{
    return c > 0x20 && c != 0x7f;
}

bool is_host_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c && strchr("-._~[]:", c));
}

bool inside(http_span_t s, size_t from, size_t to)
{
    return s.off >= from && s.off <= to && s.len <= to - s.off;
}

bool same_span(http_span_t a, http_span_t b)
{
    return a.off == b.off && a.len == b.len;
}

bool same_head(const http_head_t &a, const http_head_t &b)
{
    return a.skip == b.skip && a.head_len == b.head_len && same_span(a.method, b.method) &&
           same_span(a.target, b.target) && same_span(a.path, b.path) && a.minor == b.minor &&
           same_span(a.headers, b.headers) && a.has_host == b.has_host &&
           (!a.has_host || same_span(a.host, b.host)) && a.host_port == b.host_port &&
           a.content_length == b.content_length && a.keep_alive == b.keep_alive;
}

void check_accepted(const char *d, size_t n, size_t max_head, long max_body, const http_head_t &h)
{
    FUZZ_CHECK(h.skip <= h.head_len && h.head_len <= n && h.head_len <= max_head);
    FUZZ_CHECK(d[h.head_len - 1] == '\n');
    FUZZ_CHECK(h.method.off == h.skip && h.method.len > 0 && inside(h.method, h.skip, h.head_len));
    for (size_t i = 0; i < h.method.len; i++)
        FUZZ_CHECK(is_tchar((unsigned char)d[h.method.off + i]));
    FUZZ_CHECK(inside(h.target, h.skip, h.head_len) && h.target.len > 0);
    FUZZ_CHECK(d[h.target.off] == '/');
    for (size_t i = 0; i < h.target.len; i++)
        FUZZ_CHECK(is_target_char((unsigned char)d[h.target.off + i]));
    FUZZ_CHECK(h.path.off == h.target.off && h.path.len <= h.target.len);
    FUZZ_CHECK(memchr(d + h.path.off, '?', h.path.len) == nullptr);
    FUZZ_CHECK(h.minor == 0 || h.minor == 1);
    FUZZ_CHECK(inside(h.headers, h.skip, h.head_len));
    if (h.has_host) {
        FUZZ_CHECK(inside(h.host, h.skip, h.head_len) && h.host.len > 0);
        for (size_t i = 0; i < h.host.len; i++)
            FUZZ_CHECK(is_host_char((unsigned char)d[h.host.off + i]));
        FUZZ_CHECK(h.host_port == -1 || (h.host_port >= 1 && h.host_port <= 65535));
    } else {
        FUZZ_CHECK(h.minor == 0 && h.host_port == -1);
    }
    FUZZ_CHECK(h.content_length >= 0 && h.content_length <= max_body);
    FUZZ_CHECK(h.keep_alive == 0 || h.keep_alive == 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool small = data[0] & 1;
    const size_t max_head = small ? 256 : 8192;
    const long max_body = small ? 64 : 16384;
    const char *d = (const char *)data + 1;
    const size_t n = size - 1;

    http_head_t h;
    memset(&h, 0x5a, sizeof(h));
    http_parse_result_t res = http_parse_head(d, n, max_head, max_body, &h);
    FUZZ_CHECK(res >= HTTP_PARSE_OK && res < HTTP_PARSE_NUM);
    FUZZ_CHECK(http_parse_result_str(res)[0] != '?');
    if (res != HTTP_PARSE_OK)
        return 0;
    check_accepted(d, n, max_head, max_body, h);

    // The head alone gives the same fields: bytes after it (a body, the next
    // request) change nothing.
    http_head_t alone;
    memset(&alone, 0, sizeof(alone));
    FUZZ_CHECK(http_parse_head(d, h.head_len, max_head, max_body, &alone) == HTTP_PARSE_OK);
    FUZZ_CHECK(same_head(h, alone));

    // A client may send the head in pieces: any shorter prefix must wait for
    // more. Short heads are tried at every length, long ones at a sample.
    for (size_t k = 0; k < h.head_len; k += (h.head_len <= 512 || k < 64) ? 1 : h.head_len / 61) {
        http_head_t part;
        FUZZ_CHECK(http_parse_head(d, k, max_head, max_body, &part) == HTTP_PARSE_INCOMPLETE);
    }
    return 0;
}
