/* HTTP client over libcurl, and the percent-encoding helper.
 *
 * Each thread that posts keeps one curl handle, and with it the connections
 * it made: the next request to the same server (the web server's form
 * handler on 127.0.0.1, at every login) goes over the kept connection
 * instead of a new one. A connection the server closed is noticed by curl,
 * which connects anew. */
#include "https.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>

#include <curl/curl.h>

#include "bounded_str.h"
#include "cfm.h"
#include "log.h"
#include "sys.h"

namespace
{

const char *kMod = "prod";
constexpr long kConnectTimeoutMs = 5000;
constexpr long kTotalTimeoutMs = 15000;
constexpr size_t kMaxAnswer = 1u << 20;

std::once_flag g_init_once;
bool g_init_ok = false;

struct CurlFree {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};

/* The calling thread's handle, made at its first request; its options are
 * set anew for every request. Lives as long as the thread. */
CURL *thread_handle()
{
    thread_local std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (handle)
        curl_easy_reset(handle.get());
    return handle.get();
}

/* Collects status line and headers, then the body. Headers of interim
 * answers (100 Continue) and of redirects are not kept: only the final one. */
struct Answer {
    std::string head;
    std::string body;
    bool too_big = false;
};

size_t on_header(char *data, size_t size, size_t n, void *arg)
{
    Answer *a = (Answer *)arg;
    size_t len = size * n;
    if (len >= 5 && memcmp(data, "HTTP/", 5) == 0)
        a->head.clear(); /* a new status line starts a new answer */
    if (a->head.size() + len > kMaxAnswer) {
        a->too_big = true;
        return 0;
    }
    a->head.append(data, len);
    return len;
}

size_t on_body(char *data, size_t size, size_t n, void *arg)
{
    Answer *a = (Answer *)arg;
    size_t len = size * n;
    if (a->head.size() + a->body.size() + len > kMaxAnswer) {
        a->too_big = true;
        return 0;
    }
    a->body.append(data, len);
    return len;
}

/* The CA file named by "https.ca.file", below the root, into out; false when
 * the setting is unset (the system's store is used then). A set but unusable
 * value still names a file, so that verification fails rather than falls
 * back to another store. */
bool ca_file_setting(char *out, size_t size)
{
    char value[256];
    if (!GetValue("https.ca.file", value) || !value[0])
        return false;
    if (root_path(out, size, value) != 0) {
        PROD_DBG_ERR(kMod, "https.ca.file is too long");
        str_copy(out, size, "/nonexistent/https.ca.file");
    }
    return true;
}

} // namespace

int https_init(void)
{
    std::call_once(g_init_once, [] { g_init_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == 0; });
    return g_init_ok ? 1 : 0;
}

char *https_post(const char *url)
{
    if (!url || !https_init())
        return nullptr;
    CURL *c = thread_handle();
    if (!c)
        return nullptr;
    Answer a;
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a);
    /* HTTP/1.1 also where a server offers HTTP/2: callers read the answer's
     * status line as "HTTP/1.1 200 OK" */
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
    char ca_file[512];
    if (ca_file_setting(ca_file, sizeof(ca_file)))
        curl_easy_setopt(c, CURLOPT_CAINFO, ca_file);
    CURLcode rc = curl_easy_perform(c);
    /* A NUL byte would end the text early, and its reader would judge the
     * answer by its first part only (an SMS gateway's refusal after it would
     * pass for a success). */
    bool nul = a.head.find('\0') != std::string::npos || a.body.find('\0') != std::string::npos;
    if (rc != CURLE_OK || a.head.empty() || nul) {
        char shown[512];
        url_for_log(url, shown, sizeof(shown));
        PROD_DBG_DBG(kMod, "request to %s failed: %s", shown,
                     a.too_big        ? "answer too large"
                     : rc != CURLE_OK ? curl_easy_strerror(rc)
                     : nul            ? "answer holds a NUL byte"
                                      : "no answer");
        return nullptr;
    }
    size_t len = a.head.size() + a.body.size();
    char *text = (char *)malloc(len + 1);
    if (!text)
        return nullptr;
    memcpy(text, a.head.data(), a.head.size());
    memcpy(text + a.head.size(), a.body.data(), a.body.size());
    text[len] = '\0';
    return text;
}

char *url_encode(const char *text)
{
    static const char hex[] = "0123456789ABCDEF";
    if (!text)
        return nullptr;
    size_t n = strlen(text);
    char *out = (char *)malloc(n * 3 + 1);
    if (!out)
        return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.') {
            out[o++] = (char)c;
        } else {
            out[o++] = '%';
            out[o++] = hex[c >> 4];
            out[o++] = hex[c & 15];
        }
    }
    out[o] = '\0';
    return out;
}

int url_for_log(const char *url, char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    std::string u(url ? url : "");
    size_t end = u.find_first_of("?#");
    if (end != std::string::npos)
        u.resize(end);
    /* user:password@ sits between "//" and the end of the host part */
    size_t host = u.find("//");
    host = host == std::string::npos ? 0 : host + 2;
    size_t host_end = u.find('/', host);
    if (host_end == std::string::npos)
        host_end = u.size();
    size_t at = u.rfind('@', host_end);
    if (at != std::string::npos && at >= host)
        u.erase(host, at + 1 - host);
    return str_copy(out, size, u.c_str());
}
