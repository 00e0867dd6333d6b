// The request-head parser, url_encode and the redirect answer, as tables of
// inputs and what must come of them.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "http_parse.h"
#include "https.h"
#include "redirect.h"

namespace
{

constexpr size_t kMaxHead = 8192;
constexpr long kMaxBody = 16384;

std::string span(const std::string &in, http_span_t s)
{
    return in.substr(s.off, s.len);
}

struct ParseCase {
    const char *name;
    std::string input;
    http_parse_result_t want;
};

// Every case is also fed one byte short of its end: a complete request must
// not be taken before its last byte, and a refused one must not wait for it.
TEST(HttpParse, ResultsForRequests)
{
    const std::string longline = "X-Fill: " + std::string(9000, 'a') + "\r\n";
    const ParseCase cases[] = {
        {"simple 1.1", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", HTTP_PARSE_OK},
        {"1.0 without host", "GET /x HTTP/1.0\r\n\r\n", HTTP_PARSE_OK},
        {"bare LF lines", "GET / HTTP/1.1\nHost: a\n\n", HTTP_PARSE_OK},
        {"leading empty lines", "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", HTTP_PARSE_OK},
        {"host with port", "GET / HTTP/1.1\r\nHost: a.b-c_d:8080\r\n\r\n", HTTP_PARSE_OK},
        {"ipv6 host", "GET / HTTP/1.1\r\nHost: [fe80::1]:81\r\n\r\n", HTTP_PARSE_OK},
        {"host with empty port", "GET / HTTP/1.1\r\nHost: a:\r\n\r\n", HTTP_PARSE_OK},
        {"percent and sub-delims", "GET /a%2Fb?x=1&y='(*)!,;:@ HTTP/1.1\r\nHost: a\r\n\r\n",
         HTTP_PARSE_OK},
        {"missing host 1.1", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", HTTP_PARSE_BAD_HOST},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HTTP_PARSE_BAD_HOST},
        {"empty host", "GET / HTTP/1.1\r\nHost: \r\n\r\n", HTTP_PARSE_BAD_HOST},
        {"quote in host", "GET / HTTP/1.1\r\nHost: a\"b\r\n\r\n", HTTP_PARSE_BAD_HOST},
        {"angle in host", "GET / HTTP/1.1\r\nHost: a<script>\r\n\r\n", HTTP_PARSE_BAD_HOST},
        {"space in host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", HTTP_PARSE_BAD_HOST},
        {"slash in host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", HTTP_PARSE_BAD_HOST},
        {"port zero", "GET / HTTP/1.1\r\nHost: a:0\r\n\r\n", HTTP_PARSE_BAD_HOST},
        {"port too big", "GET / HTTP/1.1\r\nHost: a:65536\r\n\r\n", HTTP_PARSE_BAD_HOST},
        {"port not digits", "GET / HTTP/1.1\r\nHost: a:8x\r\n\r\n", HTTP_PARSE_BAD_HOST},
        {"bare CR in host", "GET / HTTP/1.1\r\nHost: a\rLocation: x\r\n\r\n", HTTP_PARSE_BAD},
        {"folded header", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", HTTP_PARSE_BAD},
        {"NUL in header", std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29), HTTP_PARSE_BAD},
        {"absolute form", "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", HTTP_PARSE_BAD_TARGET},
        {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", HTTP_PARSE_BAD_TARGET},
        {"authority form", "CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\n", HTTP_PARSE_BAD_TARGET},
        // What browsers leave unencoded in a target is taken as it is.
        {"brackets in query", "GET /?tags[]=a HTTP/1.1\r\nHost: a\r\n\r\n", HTTP_PARSE_OK},
        {"braces, bar, caret, backslash", "GET /{}|^\\`/ HTTP/1.1\r\nHost: a\r\n\r\n",
         HTTP_PARSE_OK},
        {"quote and angles", "GET /a\"<x>#b HTTP/1.1\r\nHost: a\r\n\r\n", HTTP_PARSE_OK},
        {"stray percent", "GET /a%zz?100% HTTP/1.1\r\nHost: a\r\n\r\n", HTTP_PARSE_OK},
        {"utf-8 in target", "GET /\xc3\xa4?q=\xe2\x82\xac HTTP/1.1\r\nHost: a\r\n\r\n",
         HTTP_PARSE_OK},
        {"any high byte", "GET /\x80\xff HTTP/1.1\r\nHost: a\r\n\r\n", HTTP_PARSE_OK},
        // Control bytes are not.
        {"DEL in target", "GET /a\x7f HTTP/1.1\r\nHost: a\r\n\r\n", HTTP_PARSE_BAD},
        {"ESC in target", "GET /a\x1b[1m HTTP/1.1\r\nHost: a\r\n\r\n", HTTP_PARSE_BAD},
        {"NUL in target", std::string("GET /a\0b HTTP/1.1\r\nHost: a\r\n\r\n", 30), HTTP_PARSE_BAD},
        {"tab in target", "GET /a\tb HTTP/1.1\r\nHost: a\r\n\r\n", HTTP_PARSE_BAD_TARGET},
        {"bare CR in target", "GET /a\rb HTTP/1.1\r\nHost: a\r\n\r\n", HTTP_PARSE_BAD},
        {"LF in target", "GET /a\nb HTTP/1.1\r\nHost: a\r\n\r\n", HTTP_PARSE_BAD},
        {"two spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", HTTP_PARSE_BAD},
        {"no version", "GET /\r\nHost: a\r\n\r\n", HTTP_PARSE_BAD},
        {"lowercase version", "GET / http/1.1\r\nHost: a\r\n\r\n", HTTP_PARSE_BAD},
        {"http 2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", HTTP_PARSE_UNSUPPORTED},
        {"http 0.9 style", "GET /\r\n\r\n", HTTP_PARSE_BAD},
        {"method with slash", "GE/T / HTTP/1.1\r\nHost: a\r\n\r\n", HTTP_PARSE_BAD},
        {"header without colon", "GET / HTTP/1.1\r\nHost: a\r\nBroken\r\n\r\n", HTTP_PARSE_BAD},
        {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", HTTP_PARSE_BAD},
        {"chunked body", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
         HTTP_PARSE_UNSUPPORTED},
        {"body too large", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 16385\r\n\r\n",
         HTTP_PARSE_BODY_TOO_LARGE},
        {"huge content length",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         HTTP_PARSE_BODY_TOO_LARGE},
        {"signed content length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
         HTTP_PARSE_BAD},
        {"differing lengths",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         HTTP_PARSE_BAD},
        {"head too large", "GET / HTTP/1.1\r\nHost: a\r\n" + longline + "\r\n",
         HTTP_PARSE_TOO_LARGE},
        {"garbage", "\x01\x02\x03\xff\xfe", HTTP_PARSE_BAD},
        {"binary after method", "GET \x01\x02", HTTP_PARSE_BAD},
    };
    for (const auto &c : cases) {
        http_head_t h;
        EXPECT_EQ(http_parse_head(c.input.data(), c.input.size(), kMaxHead, kMaxBody, &h), c.want)
            << c.name;
        if (c.want == HTTP_PARSE_OK) {
            EXPECT_EQ(http_parse_head(c.input.data(), c.input.size() - 1, kMaxHead, kMaxBody, &h),
                      HTTP_PARSE_INCOMPLETE)
                << c.name << " (one byte short)";
        }
    }
}

// A client may send its head in pieces of any size; every piece before the
// last must be waited for, also one that ends between the CR and the LF of an
// empty line before the request line (found by the fuzz target http_parse,
// fuzz/regressions/http_parse/).
TEST(HttpParse, EveryPrefixOfARequestIsIncomplete)
{
    for (const std::string in :
         {"\r\nGET / HTTP/1.0\r\n\r\n", "\r\n\r\nGET /a?b HTTP/1.1\r\nHost: a:1\r\nX: y\r\n\r\n",
          "\n\r\nPOST / HTTP/1.1\nHost: a\nContent-Length: 0\n\n"}) {
        http_head_t h;
        ASSERT_EQ(http_parse_head(in.data(), in.size(), kMaxHead, kMaxBody, &h), HTTP_PARSE_OK)
            << in;
        for (size_t k = 0; k < in.size(); k++)
            EXPECT_EQ(http_parse_head(in.data(), k, kMaxHead, kMaxBody, &h), HTTP_PARSE_INCOMPLETE)
                << "first " << k << " bytes of " << in;
    }
}

TEST(HttpParse, FieldsOfARequest)
{
    const std::string in = "\r\nPOST /a/b?c=d&e HTTP/1.1\r\nHost: Example.COM:8080\r\n"
                           "Content-Length: 3\r\nConnection: close\r\n\r\nxyzGET";
    http_head_t h;
    ASSERT_EQ(http_parse_head(in.data(), in.size(), kMaxHead, kMaxBody, &h), HTTP_PARSE_OK);
    EXPECT_EQ(h.skip, 2u);
    EXPECT_EQ(span(in, h.method), "POST");
    EXPECT_EQ(span(in, h.target), "/a/b?c=d&e");
    EXPECT_EQ(span(in, h.path), "/a/b");
    EXPECT_EQ(h.minor, 1);
    EXPECT_EQ(span(in, h.host), "Example.COM");
    EXPECT_EQ(h.host_port, 8080);
    EXPECT_EQ(h.content_length, 3);
    EXPECT_FALSE(h.keep_alive);
    EXPECT_EQ(in.substr(h.head_len, 3), "xyz");
    EXPECT_EQ(span(in, h.headers),
              "Host: Example.COM:8080\r\nContent-Length: 3\r\nConnection: close\r\n");
}

TEST(HttpParse, KeepAliveByVersionAndConnection)
{
    struct {
        const char *head;
        int keep;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 1},
        {"GET / HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n", 0},
        {"GET / HTTP/1.1\r\nHost: a\r\nConnection: upgrade, close\r\n\r\n", 0},
        {"GET / HTTP/1.0\r\n\r\n", 0},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 1},
    };
    for (const auto &c : cases) {
        http_head_t h;
        ASSERT_EQ(http_parse_head(c.head, strlen(c.head), kMaxHead, kMaxBody, &h), HTTP_PARSE_OK)
            << c.head;
        EXPECT_EQ(h.keep_alive, c.keep) << c.head;
    }
}

TEST(HttpParse, HostForms)
{
    struct {
        const char *host;
        const char *name;
        int port;
    } cases[] = {
        {"10.0.0.5", "10.0.0.5", -1},
        {"10.0.0.5:80", "10.0.0.5", 80},
        {"[::1]", "[::1]", -1},
        {"[2001:db8::7]:8443", "[2001:db8::7]", 8443},
        {"a:", "a", -1},
    };
    for (const auto &c : cases) {
        std::string in = std::string("GET / HTTP/1.1\r\nHost: ") + c.host + "\r\n\r\n";
        http_head_t h;
        ASSERT_EQ(http_parse_head(in.data(), in.size(), kMaxHead, kMaxBody, &h), HTTP_PARSE_OK)
            << c.host;
        EXPECT_EQ(span(in, h.host), c.name);
        EXPECT_EQ(h.host_port, c.port);
    }
}

TEST(UrlEncode, EscapesAllButUnreserved)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"", ""},
        {"AZaz09-_.", "AZaz09-_."},
        // the form handler splits its data at "~" before decoding it
        {"a~b", "a%7Eb"},
        {"http://10.0.0.5:80/a?b=c", "http%3A%2F%2F10.0.0.5%3A80%2Fa%3Fb%3Dc"},
        {"a b\"<>'&", "a%20b%22%3C%3E%27%26"},
        {"\r\n\x7f\xff", "%0D%0A%7F%FF"},
    };
    for (const auto &c : cases) {
        char *e = url_encode(c.in);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e, c.out);
        free(e);
    }
    EXPECT_EQ(url_encode(nullptr), nullptr);
}

TEST(UrlForLog, NoCredentialsAndNoQuery)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"http://127.0.0.1:8009/sys_port/gateway/index.asp?id=u&pwd=p",
         "http://127.0.0.1:8009/sys_port/gateway/index.asp"},
        {"http://user:pass@gw.example:8080/send?to=1", "http://gw.example:8080/send"},
        {"https://key@gw.example/p#frag", "https://gw.example/p"},
        {"http://a:b@c:d@host", "http://host"},
        {"http://host/path@x/y?q=a@b", "http://host/path@x/y"},
        {"http://host?user:pw@x", "http://host"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[128];
        EXPECT_EQ(url_for_log(c.in, out, sizeof(out)), 0);
        EXPECT_STREQ(out, c.out) << c.in;
    }
    char small[8];
    EXPECT_EQ(url_for_log("http://host/a", small, sizeof(small)), -1);
    EXPECT_STREQ(small, "http://");
}

TEST(RedirectResponse, LengthIsTheBodyLength)
{
    int len = 0;
    char *r = redirect_build_response("192.168.244.244", "authManage/webpage_showpic.html?ID=3",
                                      "http%3A%2F%2Fx%3A80%2F", 12, &len);
    ASSERT_NE(r, nullptr);
    std::string resp(r, (size_t)len);
    free(r);
    EXPECT_EQ(resp.size(), strlen(resp.c_str()));
    size_t sep = resp.find("\r\n\r\n");
    ASSERT_NE(sep, std::string::npos);
    std::string body = resp.substr(sep + 4);
    EXPECT_NE(resp.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(resp.substr(0, sep + 4),
              "HTTP/1.1 302 Redirect\r\nServer: portal-auth\r\nLocation: "
              "http://192.168.244.244/authManage/webpage_showpic.html?ID=3?data="
              "http%3A%2F%2Fx%3A80%2F&rd=12\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_EQ(body, "<html><head></head><body>This document has moved to <a "
                    "href=\"http://192.168.244.244/authManage/webpage_showpic.html?ID=3?data="
                    "http%3A%2F%2Fx%3A80%2F&rd=12\">here</a>.</body></html>");
}

} // namespace
