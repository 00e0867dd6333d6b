/* Request-head parser of the HTTP(S) server: a pure function over received
 * bytes, kept apart from the sockets so that it can be tested on its own.
 *
 * It accepts HTTP/1.0 and HTTP/1.1 requests in origin form only ("/path?q"),
 * with header lines ended by CRLF or a bare LF. The target may hold every
 * byte above space except DEL (browsers send "[ ] { } | ^ \" and raw UTF-8
 * unencoded); whoever puts it into an answer encodes it. Refused is
 * everything that could smuggle text into an answer or split a request:
 * control bytes (NUL, CR, LF, DEL and the rest; HT only in header lines),
 * bare CR, folded header lines, a Host that is not a host name, IPv4
 * or bracketed IPv6 literal with an optional port, several Host or differing
 * Content-Length headers. Leading empty lines before the request line are
 * skipped. The input is not changed; results are offsets into it. */
#ifndef PLATFORM_HTTPS_HTTP_PARSE_H
#define PLATFORM_HTTPS_HTTP_PARSE_H

#include <stddef.h>

typedef enum {
    HTTP_PARSE_OK = 0,         /* a whole head; see http_head_t */
    HTTP_PARSE_INCOMPLETE,     /* no end of head yet, and still within the limit */
    HTTP_PARSE_BAD,            /* malformed: 400 */
    HTTP_PARSE_BAD_TARGET,     /* target not in origin form: 400 */
    HTTP_PARSE_BAD_HOST,       /* Host missing (HTTP/1.1), repeated or malformed: 400 */
    HTTP_PARSE_TOO_LARGE,      /* head longer than the limit: 431 */
    HTTP_PARSE_BODY_TOO_LARGE, /* Content-Length above the limit: 413 */
    HTTP_PARSE_UNSUPPORTED,    /* Transfer-Encoding, or a version other than 1.0/1.1: 501/505 */
    HTTP_PARSE_NUM
} http_parse_result_t;

/* Text of a result, for logs. */
const char *http_parse_result_str(http_parse_result_t res);

/* A piece of the input: offset and length. */
typedef struct {
    size_t off;
    size_t len;
} http_span_t;

typedef struct {
    size_t skip;     /* empty lines skipped before the request line */
    size_t head_len; /* bytes from the start of the input to the end of
                        the empty line that ends the head */
    http_span_t method;
    http_span_t target;  /* whole target, begins with "/" */
    http_span_t path;    /* target up to "?" */
    int minor;           /* 0 or 1: HTTP/1.<minor> */
    http_span_t headers; /* header lines, from the first to the last line end */
    int has_host;
    http_span_t host;    /* host of the Host header (IPv6 with brackets) */
    int host_port;       /* port of the Host header, -1 when it has none */
    long content_length; /* 0 when none */
    int keep_alive;      /* the client wants the connection kept */
} http_head_t;

/* Parses the head at the start of data[0..len). max_head bounds the head,
 * max_body the Content-Length. On HTTP_PARSE_OK *head is filled. */
http_parse_result_t http_parse_head(const char *data, size_t len, size_t max_head, long max_body,
                                    http_head_t *head);

#endif
