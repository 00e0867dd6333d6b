/*
 * Carries a verification request from its caller to a worker thread and the result back to the
 * local web server, and supplies the code generator and policy id reader used along the way.
 * Requests pass through a message queue: verify_enqueue refuses what would not fit the worker's
 * buffer, and verify_dequeue hands the text out terminated. A result is sent either by
 * verify_report, which waits for the web server, or through verify_report_later, which leaves that
 * wait to a single background thread. That thread's queue is the state kept here; the count of
 * started workers belongs to the caller.
 */
#include "verify_send.h"

#include "events.h"
#include "admitd.h"
#include "bounded_str.h"
#include "https.h"
#include "prod_common_debug.h"
#include "ravmsg.h"
#include "sys.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace
{

/* How much of a refused request goes to the log. */
constexpr size_t kShownMax = 64;

/* The first bytes of a request, for a log line (the logger escapes control
 * bytes). */
void shown_request(char (&out)[kShownMax + 1], const char *text, size_t len)
{
    size_t n = len < kShownMax ? len : kShownMax;
    memcpy(out, text, n);
    out[n] = '\0';
}

/* Reports waiting for the report thread at most. */
constexpr size_t kReportsWaitingMax = 256;

// The strings are copies, so a caller's buffers may be reused as soon as verify_report_later
// returns.
struct Report {
    std::string msg, key, extra;
    int test, result;
};

/* The report thread's queue; everything here is guarded by mu. */
struct Reports {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<Report> waiting;
    // Stays false when the thread could not be created, so the next report tries again.
    bool started = false;
};
Reports g_reports;

// Takes one report at a time under the lock and sends it after the lock is released. A slow web
// server therefore delays this thread, not the callers adding reports.
void *report_body(void *)
{
    set_thread_name("verify.report");
    for (;;) {
        Report r;
        {
            std::unique_lock<std::mutex> lock(g_reports.mu);
            // The condition is checked before sleeping and after each wake-up, so a report queued
            // earlier is not missed and a spurious wake-up does not reach front() on an empty
            // queue.
            g_reports.ready.wait(lock, [] { return !g_reports.waiting.empty(); });
            r = std::move(g_reports.waiting.front());
            g_reports.waiting.pop_front();
        }
        verify_report(r.msg.c_str(), r.test, r.key.c_str(), r.result, r.extra.c_str());
    }
    return nullptr;
}

} // namespace

// Needs room for the digits and the NUL: a 4-digit code takes a size of at least 5. Returns 0 with
// an empty text on failure, provided there is a buffer to write to.
int verify_gen_code(char *out, size_t size, int digits)
{
    if (!out || size == 0)
        return 0;
    out[0] = '\0';
    if (digits < 0 || (size_t)digits >= size)
        return 0;
    int have = 0;
    while (have < digits) {
        unsigned char pool[32];
        ssize_t n = getrandom(pool, sizeof(pool), 0);
        if (n < 0) {
            // An interrupted call is repeated, and the digits gathered so far are kept.
            if (errno == EINTR)
                continue;
            // Wipes the digits already written, so that a partial code cannot be taken for a whole
            // one.
            out[0] = '\0';
            return 0;
        }
        /* 250 is the largest multiple of 10 a byte can reach: bytes from 250
         * up are dropped, so each digit stands for exactly 25 byte values */
        for (ssize_t i = 0; i < n && have < digits; i++) {
            // Byte 37 gives '7' and 249 gives '9', while 253 is skipped; if too few bytes remain,
            // the outer loop draws another pool.
            if (pool[i] < 250)
                out[have++] = (char)('0' + pool[i] % 10);
        }
    }
    out[digits] = '\0';
    return 1;
}

int verify_read_policy_id(const char *text, int *id)
{
    if (!text || !id)
        return 0;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good id.
    errno = 0;
    long long v = strtoll(text, &end, 10);
    // Text after the number is accepted, as in "12~". 4294967296 fits a long long but is refused
    // here, since a cast to int could turn it into 0. On refusal *id is left untouched.
    if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return 0;
    *id = (int)v;
    return 1;
}

// *started is both the count and the index given to the next worker, so a failed start leaves no
// gap. With a total of 4 and the second attempt failing, workers 0, 1 and 2 start, and the next
// call starts 3. Limiting the attempts keeps a lasting failure from looping forever.
void verify_start_workers(int *started, int total, void *(*body)(void *))
{
    for (int attempts = 0; *started < total && attempts < total; attempts++) {
        if (start_thread(body, (void *)(intptr_t)*started)) {
            (*started)++;
        } else {
            int err = errno;
            PROD_DBG_ERR(ADMITD_LOG, "Failed(%d) to to create thread, %s.", err, strerror(err));
        }
    }
}

int verify_enqueue(int qid, const char *data, unsigned len, size_t room)
{
    if (!data || len == 0) {
        PROD_DBG_ERR(ADMITD_LOG, "queue %d: empty request refused", qid);
        return 0;
    }
    size_t n = strnlen(data, len);
    char shown[kShownMax + 1];
    shown_request(shown, data, n);
    // room is the size of the worker's buffer including the NUL: 128 admits 127 characters.
    // Testing for 0 first keeps room - 1 from wrapping around.
    if (room == 0 || n > room - 1) {
        PROD_DBG_ERR(ADMITD_LOG,
                     "queue %d: request of %zu characters is longer than %zu, refused: %s", qid, n,
                     room ? room - 1 : 0, shown);
        return 0;
    }
    /* the text and its NUL, whatever followed it in the payload */
    if (!mq_put(qid, data, (unsigned)(n + 1), 1)) {
        PROD_DBG_ERR(ADMITD_LOG, "queue %d is full, request refused: %s", qid, shown);
        return 0;
    }
    return 1;
}

int verify_dequeue(int qid, char *buf, size_t size)
{
    if (!buf || size == 0)
        return 0;
    /* mq_get copies without terminating: the last byte stays zero */
    memset(buf, 0, size);
    return mq_get(qid, buf, (unsigned)(size - 1), 1) ? 1 : 0;
}

// The data field reads test~key~result~extra, for example "0~123~2~abc". Key and extra are
// URL-encoded but msg is inserted as it is, so it must already be fit for a URL.
void verify_report(const char *msg, int test, const char *key, int result, const char *extra)
{
    char *key_enc = url_encode(key ? key : "");
    char *extra_enc = url_encode(extra ? extra : "");
    std::string url = "http://127.0.0.1/goform/localMsg?msg=";
    url += msg ? msg : "";
    url += "&data=" + std::to_string(test) + "~" + (key_enc ? key_enc : "") + "~" +
           std::to_string(result) + "~" + (extra_enc ? extra_enc : "");
    free(key_enc);
    free(extra_enc);
    // Raised before the request, so the event does not depend on the web server answering.
    event_code_result(msg, key, result);
    char *rsp = https_post(url.c_str());
    if (!rsp) {
        PROD_DBG_ERR("prod", "rsp is null");
        return;
    }
    PROD_DBG_DBG("prod", "rsp = `%s`", rsp);
    free(rsp);
}

void verify_report_later(const char *msg, int test, const char *key, int result, const char *extra)
{
    std::lock_guard<std::mutex> lock(g_reports.mu);
    // Checked under the lock, so two callers arriving together cannot start two report threads.
    if (!g_reports.started) {
        if (!start_thread(report_body, nullptr)) {
            int err = errno;
            PROD_DBG_ERR(ADMITD_LOG, "Failed(%d) to to create thread, %s.", err, strerror(err));
            PROD_DBG_ERR("prod", "%s report dropped", msg ? msg : "");
            return;
        }
        g_reports.started = true;
    }
    // With 256 reports waiting the next is dropped and logged, which bounds the memory used while
    // the web server does not answer.
    if (g_reports.waiting.size() >= kReportsWaitingMax) {
        PROD_DBG_ERR("prod", "%s report dropped: %zu reports are waiting", msg ? msg : "",
                     g_reports.waiting.size());
        return;
    }
    // Null texts become empty ones, because a std::string must not be built from a null pointer.
    g_reports.waiting.push_back(
        Report{msg ? msg : "", key ? key : "", extra ? extra : "", test, result});
    g_reports.ready.notify_one();
}
