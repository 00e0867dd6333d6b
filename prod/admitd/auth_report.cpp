#include "auth_report.h"

#include "admitd.h"
#include "bounded_str.h"
#include "https.h"
#include "online.h"
#include "prod_common_debug.h"

#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace
{

struct Report {
    std::string url;
    bool announce;
};

struct Reporter {
    std::mutex mu;
    std::condition_variable work; // a report was queued
    std::condition_variable room; // a report was taken or finished
    std::deque<Report> queue;     // guarded by mu
    bool busy = false;            // guarded by mu; the thread holds a report
    bool started = false;         // guarded by mu
};

Reporter &reporter()
{
    /* never destroyed: the thread may still wait on it while the process
     * exits */
    static auto *r = new Reporter;
    return *r;
}

void send_report(const Report &r)
{
    char *rsp = r.url.empty() ? nullptr : https_post(r.url.c_str());
    if (r.url.empty()) {
        /* too long to send: logged when it was queued */
    } else if (!rsp) {
        PROD_DBG_ERR("prod", "rsp is null");
    } else {
        PROD_DBG_DBG("prod", "rsp = `%s`", rsp);
        free(rsp);
    }
    if (r.announce)
        sync_online_table();
}

void run_reporter()
{
    Reporter &rp = reporter();
    std::unique_lock<std::mutex> lock(rp.mu);
    for (;;) {
        rp.work.wait(lock, [&] { return !rp.queue.empty(); });
        Report r = std::move(rp.queue.front());
        rp.queue.pop_front();
        rp.busy = true;
        lock.unlock();
        send_report(r);
        lock.lock();
        rp.busy = false;
        rp.room.notify_all();
    }
}

} // namespace

void auth_report_queue(int res, const char *extra_info, int auth_id, int announce)
{
    Report r;
    r.announce = announce != 0;
    char *extra = url_encode(extra_info ? extra_info : "");
    char url[512];
    int cut = str_fmt(url, sizeof(url), "http://127.0.0.1/goform/localMsg?msg=%s&data=%d~%s~%d",
                      "portal.auth.result", res, extra ? extra : "", auth_id);
    free(extra);
    if (cut != 0) {
        PROD_DBG_ERR("prod", "result URL too long");
        /* no callback, but the announcement keeps its place */
        if (!r.announce)
            return;
    } else {
        r.url = url;
    }
    Reporter &rp = reporter();
    std::unique_lock<std::mutex> lock(rp.mu);
    if (!rp.started) {
        std::thread(run_reporter).detach();
        rp.started = true;
    }
    rp.room.wait(lock, [&] { return rp.queue.size() < AUTH_REPORT_QUEUE_MAX; });
    rp.queue.push_back(std::move(r));
    rp.work.notify_one();
}

void auth_report_drain(void)
{
    Reporter &rp = reporter();
    std::unique_lock<std::mutex> lock(rp.mu);
    rp.room.wait(lock, [&] { return rp.queue.empty() && !rp.busy; });
}
