#include "auth_report.h"

#include "admitd.h"
#include "bounded_str.h"
#include "https.h"
#include "online.h"
#include "prod_common_debug.h"

#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

struct Report {
    std::string url; // empty: too long to send (logged when it was queued)
    bool announce;
};

struct Reporter {
    std::mutex mu;
    std::condition_variable work; // a report was queued
    std::condition_variable room; // reports were taken or finished
    std::deque<Report> queue;     // guarded by mu
    bool busy = false;            // guarded by mu; the thread holds reports
    bool started = false;         // guarded by mu
};

Reporter *reporters()
{
    /* never destroyed: the threads may still wait on them while the
     * process exits */
    static auto *r = new Reporter[AUTH_REPORT_THREADS];
    return r;
}

void send_callback(const Report &r)
{
    if (r.url.empty())
        return;
    char *rsp = https_post(r.url.c_str());
    if (!rsp) {
        PROD_DBG_ERR("prod", "rsp is null");
        return;
    }
    PROD_DBG_DBG("prod", "rsp = `%s`", rsp);
    free(rsp);
}

void run_reporter(Reporter *rp)
{
    std::vector<Report> taken;
    std::unique_lock<std::mutex> lock(rp->mu);
    for (;;) {
        rp->work.wait(lock, [&] { return !rp->queue.empty(); });
        /* everything waiting: the callbacks in their order, then one
         * announcement for all of them */
        taken.assign(std::make_move_iterator(rp->queue.begin()),
                     std::make_move_iterator(rp->queue.end()));
        rp->queue.clear();
        rp->busy = true;
        rp->room.notify_all();
        lock.unlock();
        bool announce = false;
        for (const Report &r : taken) {
            send_callback(r);
            announce = announce || r.announce;
        }
        if (announce)
            sync_online_table();
        taken.clear();
        lock.lock();
        rp->busy = false;
        rp->room.notify_all();
    }
}

} // namespace

void auth_report_queue(const char *ip, int res, const char *extra_info, int auth_id, int announce)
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
    Reporter *rp = &reporters()[std::hash<std::string>()(ip ? ip : "") % AUTH_REPORT_THREADS];
    std::unique_lock<std::mutex> lock(rp->mu);
    if (!rp->started) {
        std::thread(run_reporter, rp).detach();
        rp->started = true;
    }
    rp->room.wait(lock, [&] { return rp->queue.size() < AUTH_REPORT_QUEUE_MAX; });
    rp->queue.push_back(std::move(r));
    rp->work.notify_one();
}

void auth_report_drain(void)
{
    for (int i = 0; i < AUTH_REPORT_THREADS; i++) {
        Reporter *rp = &reporters()[i];
        std::unique_lock<std::mutex> lock(rp->mu);
        rp->room.wait(lock, [&] { return rp->queue.empty() && !rp->busy; });
    }
}
