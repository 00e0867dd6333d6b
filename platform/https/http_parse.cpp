#include "http_parse.h"

#include <string.h>

#include <string_view>

namespace
{

using sv = std::string_view;

/* Classes of the bytes, one table lookup each. */
constexpr unsigned char kTchar = 1;    /* a token's byte */
constexpr unsigned char kBadHead = 2;  /* a control byte but HT, CR and LF, or DEL */
constexpr unsigned char kHostName = 4; /* a host name's: letters, digits, "-._~" */

struct ByteClasses {
    unsigned char of[256];
    constexpr ByteClasses() : of()
    {
        for (int c = 0; c < 256; c++) {
            bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            bool tchar = alnum;
            for (const char *p = "!#$%&'*+-.^_`|~"; *p; p++)
                tchar = tchar || c == *p;
            unsigned char k = 0;
            if (tchar)
                k |= kTchar;
            if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f)
                k |= kBadHead;
            if (alnum || c == '-' || c == '.' || c == '_' || c == '~')
                k |= kHostName;
            of[c] = k;
        }
    }
};
constexpr ByteClasses kClasses;

bool is_tchar(unsigned char c)
{
    return kClasses.of[c] & kTchar;
}

bool is_hex(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

/* Origin form, as browsers send it: "/" first, then any byte above space
 * but DEL. Browsers leave [ ] { } | ^ \ and " and the bytes of UTF-8 text
 * unencoded, and a stray "%" is theirs to send; the answer percent-encodes
 * the whole target, so none of them reaches it raw. Space ends the target,
 * HT is refused here, and the other control bytes refuse the head before. */
bool valid_target(sv t)
{
    if (t.empty() || t[0] != '/')
        return false;
    for (unsigned char c : t) {
        if (c <= 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

bool ieq(sv a, sv b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z')
            x = (unsigned char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = (unsigned char)(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

sv trim_ows(sv v)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

/* Host header value: host [":" port]; host is a name of letters, digits and
 * "-._~", or a bracketed IPv6 literal. Fills host (relative to v) and port. */
bool parse_host(sv v, size_t *host_off, size_t *host_len, int *port)
{
    size_t end;
    if (v.empty())
        return false;
    if (v[0] == '[') {
        end = v.find(']');
        if (end == sv::npos || end < 2)
            return false;
        for (size_t i = 1; i < end; i++) {
            unsigned char c = (unsigned char)v[i];
            if (!is_hex(c) && c != ':' && c != '.')
                return false;
        }
        end++;
    } else {
        end = 0;
        while (end < v.size() && v[end] != ':') {
            if (!(kClasses.of[(unsigned char)v[end]] & kHostName))
                return false;
            end++;
        }
        if (end == 0)
            return false;
    }
    *host_off = 0;
    *host_len = end;
    *port = -1;
    if (end == v.size())
        return true;
    if (v[end] != ':')
        return false;
    sv p = v.substr(end + 1);
    if (p.empty())
        return true; /* "host:" means the default port */
    if (p.size() > 5)
        return false;
    int n = 0;
    for (char c : p) {
        if (!is_digit((unsigned char)c))
            return false;
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535)
        return false;
    *port = n;
    return true;
}

/* Comma list of tokens, case-insensitive. */
bool has_token(sv v, sv token)
{
    while (!v.empty()) {
        size_t comma = v.find(',');
        sv item = trim_ows(v.substr(0, comma));
        if (ieq(item, token))
            return true;
        if (comma == sv::npos)
            break;
        v.remove_prefix(comma + 1);
    }
    return false;
}

/* Whether the start of a head can still become a request: a token, and no
 * control byte anywhere. */
bool plausible_prefix(sv in)
{
    size_t i = 0;
    while (i < in.size() && in[i] != ' ') {
        if (!is_tchar((unsigned char)in[i]))
            return false;
        i++;
    }
    if (i == 0 && !in.empty())
        return false;
    for (; i < in.size(); i++) {
        unsigned char c = (unsigned char)in[i];
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f)
            return false;
        if (c == '\r' && i + 1 < in.size() && in[i + 1] != '\n')
            return false;
    }
    return true;
}

} // namespace

const char *http_parse_result_str(http_parse_result_t res)
{
    switch (res) {
    case HTTP_PARSE_OK:
        return "ok";
    case HTTP_PARSE_INCOMPLETE:
        return "incomplete";
    case HTTP_PARSE_BAD:
        return "malformed request";
    case HTTP_PARSE_BAD_TARGET:
        return "bad request target";
    case HTTP_PARSE_BAD_HOST:
        return "bad or missing Host";
    case HTTP_PARSE_TOO_LARGE:
        return "request head too large";
    case HTTP_PARSE_BODY_TOO_LARGE:
        return "request body too large";
    case HTTP_PARSE_UNSUPPORTED:
        return "unsupported request";
    case HTTP_PARSE_NUM:
        break;
    }
    return "?";
}

http_parse_result_t http_parse_head(const char *data, size_t len, size_t max_head, long max_body,
                                    http_head_t *head)
{
    sv in(data, len);
    http_head_t h;
    memset(&h, 0, sizeof(h));
    h.host_port = -1;

    /* Empty lines before the request line are ignored (bounded by max_head). */
    size_t pos = 0;
    while (pos < in.size() && (in[pos] == '\r' || in[pos] == '\n')) {
        if (in[pos] == '\r' && (pos + 1 >= in.size() || in[pos + 1] != '\n'))
            break;
        pos += in[pos] == '\r' ? 2 : 1;
    }
    h.skip = pos;

    /* Find the end of the head: an empty line. */
    size_t end = sv::npos, scan = pos;
    while (scan < in.size()) {
        size_t lf = in.find('\n', scan);
        if (lf == sv::npos)
            break;
        size_t next = lf + 1;
        if (next < in.size() && in[next] == '\n') {
            end = next + 1;
            break;
        }
        if (next + 1 < in.size() && in[next] == '\r' && in[next + 1] == '\n') {
            end = next + 2;
            break;
        }
        if (next >= max_head)
            break;
        scan = next;
    }
    if (end == sv::npos) {
        if (in.size() >= max_head)
            return HTTP_PARSE_TOO_LARGE;
        sv rest = in.substr(pos);
        /* The CR of an empty line before the request, its LF still to come. */
        if (rest == "\r")
            return HTTP_PARSE_INCOMPLETE;
        /* Refuse garbage at once instead of waiting for its time-out. */
        return plausible_prefix(rest) ? HTTP_PARSE_INCOMPLETE : HTTP_PARSE_BAD;
    }
    if (end > max_head)
        return HTTP_PARSE_TOO_LARGE;
    h.head_len = end;

    /* Every byte of the head: no NUL, no control byte other than HT, CR
     * before LF, LF. */
    for (size_t i = pos; i < end; i++) {
        unsigned char c = (unsigned char)in[i];
        if (kClasses.of[c] & kBadHead)
            return HTTP_PARSE_BAD;
        if (c == '\r' && (i + 1 >= end || in[i + 1] != '\n'))
            return HTTP_PARSE_BAD;
    }

    auto next_line = [&](size_t from, size_t *line_end, size_t *after) {
        size_t lf = in.find('\n', from);
        *after = lf + 1;
        *line_end = (lf > from && in[lf - 1] == '\r') ? lf - 1 : lf;
    };

    /* Request line: method SP target SP HTTP/1.x */
    size_t le, after;
    next_line(pos, &le, &after);
    sv line = in.substr(pos, le - pos);
    size_t sp1 = line.find(' ');
    if (sp1 == sv::npos || sp1 == 0)
        return HTTP_PARSE_BAD;
    for (size_t i = 0; i < sp1; i++)
        if (!is_tchar((unsigned char)line[i]))
            return HTTP_PARSE_BAD;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == sv::npos || sp2 == sp1 + 1)
        return HTTP_PARSE_BAD;
    sv target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    sv version = line.substr(sp2 + 1);
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/")
        return HTTP_PARSE_BAD;
    if (!is_digit((unsigned char)version[5]) || version[6] != '.' ||
        !is_digit((unsigned char)version[7]))
        return HTTP_PARSE_BAD;
    if (version[5] != '1' || (version[7] != '0' && version[7] != '1'))
        return HTTP_PARSE_UNSUPPORTED;
    h.minor = version[7] - '0';
    if (!valid_target(target))
        return HTTP_PARSE_BAD_TARGET;
    h.method = {pos, sp1};
    h.target = {pos + sp1 + 1, target.size()};
    size_t q = target.find('?');
    h.path = {h.target.off, q == sv::npos ? target.size() : q};

    /* Header lines. */
    h.headers = {after, 0};
    int conn_close = 0, conn_keep = 0, have_cl = 0;
    size_t lpos = after;
    while (true) {
        next_line(lpos, &le, &after);
        if (le == lpos)
            break; /* the empty line */
        line = in.substr(lpos, le - lpos);
        if (line[0] == ' ' || line[0] == '\t')
            return HTTP_PARSE_BAD; /* folded lines are refused */
        size_t colon = line.find(':');
        if (colon == sv::npos || colon == 0)
            return HTTP_PARSE_BAD;
        sv name = line.substr(0, colon);
        for (char c : name)
            if (!is_tchar((unsigned char)c))
                return HTTP_PARSE_BAD;
        sv value = trim_ows(line.substr(colon + 1));
        size_t value_off = (size_t)(value.data() - data);

        if (ieq(name, "host")) {
            if (h.has_host)
                return HTTP_PARSE_BAD_HOST;
            size_t hoff, hlen;
            int port;
            if (!parse_host(value, &hoff, &hlen, &port))
                return HTTP_PARSE_BAD_HOST;
            h.has_host = 1;
            h.host = {value_off + hoff, hlen};
            h.host_port = port;
        } else if (ieq(name, "content-length")) {
            if (value.empty() || value.size() > 18)
                return value.empty() ? HTTP_PARSE_BAD : HTTP_PARSE_BODY_TOO_LARGE;
            long n = 0;
            for (char c : value) {
                if (!is_digit((unsigned char)c))
                    return HTTP_PARSE_BAD;
                n = n * 10 + (c - '0');
            }
            if (have_cl && n != h.content_length)
                return HTTP_PARSE_BAD;
            have_cl = 1;
            h.content_length = n;
        } else if (ieq(name, "transfer-encoding")) {
            return HTTP_PARSE_UNSUPPORTED;
        } else if (ieq(name, "connection")) {
            conn_close |= has_token(value, "close");
            conn_keep |= has_token(value, "keep-alive");
        }
        h.headers.len = after - h.headers.off;
        lpos = after;
    }

    if (h.content_length > max_body)
        return HTTP_PARSE_BODY_TOO_LARGE;
    if (!h.has_host && h.minor == 1)
        return HTTP_PARSE_BAD_HOST;
    h.keep_alive = h.minor == 1 ? !conn_close : (conn_keep && !conn_close);
    *head = h;
    return HTTP_PARSE_OK;
}
