/*
 * Counts what the daemon does and renders the totals as Prometheus text. The metrics_count_* calls
 * map a name, code or port to a slot in g_counters and add one there without a lock, so they can
 * come from different threads. build_text reads those slots, adds figures taken at that moment
 * from the online table, the bus, the store and /proc, and returns one string. That string goes
 * out by three paths: the HTTP handler on its own server thread, a thread that rewrites a text
 * file periodically, and metrics_text for a direct caller. metrics_start reads the settings and
 * launches the threads, at most once per process.
 */
#include "metrics.h"

#include "admitd.h"
#include "bounded_str.h"
#include "cfm.h"
#include "db.h"
#include "events.h"
#include "https.h"
#include "online.h"
#include "prod_common_debug.h"
#include "ravmsg.h"
#include "sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace
{

using Counter = std::atomic<unsigned long long>;

// Relaxed order is enough because each counter stands alone: no other data is published through
// it, and only the atomic add matters so that two threads cannot lose an increment.
void bump(Counter &c)
{
    c.fetch_add(1, std::memory_order_relaxed);
}

// Indexed by the METRICS_LOGIN_* values, so the order here has to follow theirs. A missing entry
// would still compile and leave a null name.
const char *const kLoginTypes[METRICS_LOGIN_NUM] = {"onekey", "account", "sms",
                                                    "email",  "wewifi",  "other"};
// Indexed by the AUTH_RES_* values. The assertion below checks the number of names but not their
// order, so a result inserted in the middle needs its name at the same place.
const char *const kResults[] = {"ok",      "timeout",      "internal",       "password",
                                "expired", "online_limit", "already_online", "code"};
static_assert(sizeof(kResults) / sizeof(kResults[0]) == AUTH_RES_NUM, "a name for every result");

/* The events counted, in the order they are listed. */
const char *const kEvents[] = {"admitted",  "refused",     "withdrawn",      "roamed",
                               "code_sent", "code_failed", "module_failure", "store_failure"};
// Also serves as index_of's "not found" answer for this list, which is why callers compare the
// index with it before touching the counters.
constexpr size_t kEventNum = sizeof(kEvents) / sizeof(kEvents[0]);

/* The redirect servers' ports, and the API's answers by status. */
const int kRedirectPorts[] = {4433, 443};
// Has to stay equal to the length of kRedirectPorts, since it sizes the counter array and bounds
// the loops over the ports.
constexpr size_t kRedirectPortNum = 2;
// The closing 0 is no HTTP status but the catch-all slot, printed as "other". It must stay last,
// because the search in metrics_count_capi stops at the last slot when nothing matches.
const int kCapiStatuses[] = {200, 400, 404, 405, 500, 0};
constexpr size_t kCapiStatusNum = sizeof(kCapiStatuses) / sizeof(kCapiStatuses[0]);

// Position 0 and 1 match the channel index that metrics_count_code picks.
const char *const kChannels[] = {"sms", "email"};
// "none" must stay last: metrics_count_code puts unknown gateway names into the last slot.
const char *const kGateways[] = {"jxt", "nexmo", "custom", "smtp", "none"};
constexpr size_t kGatewayNum = sizeof(kGateways) / sizeof(kGateways[0]);

// One slot per label combination, so the set of series is fixed at compile time and counting never
// allocates. Where the last dimension is 2, index 1 holds the good outcome (served, sent) and
// index 0 the bad one (refused, failed).
struct Counters {
    Counter logins[METRICS_LOGIN_NUM][AUTH_RES_NUM];
    Counter kicks[EVENT_REASON_NUM];
    Counter events[kEventNum];
    Counter redirects[kRedirectPortNum][2];
    Counter capi[kCapiStatusNum];
    Counter codes[2][kGatewayNum][2];
    Counter module_failures;
};
// Static storage, so the counts begin at zero with each start of the process and are not kept
// across a restart.
Counters g_counters;

// Returns n when the name is not in the list, so the result must be checked before it is used as
// an index. The name goes straight to strcmp and must not be null.
size_t index_of(const char *const *names, size_t n, const char *name)
{
    for (size_t i = 0; i < n; i++)
        if (strcmp(names[i], name) == 0)
            return i;
    return n;
}

/* Appends the lines of one metric family: its HELP and TYPE, then each
 * sample given by `samples`. */
void family(std::string &out, const char *name, const char *type, const char *help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

/* A label value with \\, \" and \n escaped. */
void label_value(std::string &out, const char *v)
{
    // A null value is written as an empty label rather than dropped.
    for (const char *p = v ? v : ""; *p; p++) {
        if (*p == '\\' || *p == '"')
            out += '\\';
        // A raw line break would end the sample in the middle, so it becomes a backslash followed
        // by the letter n.
        if (*p == '\n') {
            out += "\\n";
            continue;
        }
        out += *p;
    }
}

// Writes one line, such as admitd_redirects_total{port="443",outcome="served"} 7. With no labels
// the braces are left out too. The labels are bare pointers that are read during the call only, so
// a caller's temporary string has to live just that long.
void sample(std::string &out, const char *name,
            std::initializer_list<std::pair<const char *, const char *>> labels,
            unsigned long long value)
{
    out += name;
    if (labels.size() > 0) {
        out += '{';
        bool first = true;
        for (const auto &l : labels) {
            if (!first)
                out += ',';
            first = false;
            out += l.first;
            out += "=\"";
            label_value(out, l.second);
            out += '"';
        }
        out += '}';
    }
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// Each counter is read on its own, so one rendering is not a snapshot of a single instant: events
// counted meanwhile may show in a later family and not in an earlier one.
unsigned long long get(const Counter &c)
{
    return c.load(std::memory_order_relaxed);
}

/* Resident memory of the process in bytes, 0 when unknown. */
unsigned long long resident_bytes()
{
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    // The first two fields of statm are counted in pages, hence the page size below: 1500 resident
    // pages of 4096 bytes give 6144000.
    unsigned long long size = 0, resident = 0;
    int n = fscanf(f, "%llu %llu", &size, &resident);
    fclose(f);
    return n == 2 ? resident * (unsigned long long)sysconf(_SC_PAGESIZE) : 0;
}

unsigned long long open_fds()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return 0;
    unsigned long long n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n > 0 ? n - 1 : 0; /* the directory's own descriptor */
}

/* Guests online by type and policy, from the online table; false when it
 * cannot be read. */
bool online_by_type(std::map<std::pair<std::string, int>, unsigned long long> &out)
{
    db_table_t *online = get_auth_ol_table();
    if (!online)
        return false;
    db_result_t users;
    db_result_init(&users);
    // A false result without a store error still counts as readable, so an empty table is not
    // reported as a failure.
    bool ok = online->all(online, &users) || !db_last_error();
    struct list_head *pos;
    list_for_each(pos, &users.rows)
    {
        const db_val_t *v = list_entry(pos, db_row_t, link)->values;
        // operator[] creates a missing group at 0 before the increment. Rows without a type are
        // grouped under the empty string.
        out[{v[AUTH_OL_COL_TYPE].s ? v[AUTH_OL_COL_TYPE].s : "", v[AUTH_OL_COL_WEB_AUTH_ID].i}]++;
    }
    users.free(&users);
    return ok;
}

// Each family's header is written once, directly before its samples, as the text format wants.
// Counter families list their slots even at zero, so a series exists before its first event; the
// online users are listed only for groups that have guests.
std::string build_text()
{
    std::string out;
    out.reserve(8192);
    const Counters &c = g_counters;

    family(out, "admitd_logins_total", "counter", "Logins decided, by login type and result.");
    for (int t = 0; t < METRICS_LOGIN_NUM; t++)
        for (int r = 0; r < AUTH_RES_NUM; r++)
            sample(out, "admitd_logins_total", {{"type", kLoginTypes[t]}, {"result", kResults[r]}},
                   get(c.logins[t][r]));

    family(out, "admitd_kicks_total", "counter", "Online users withdrawn, by reason.");
    for (int r = 1; r < EVENT_REASON_NUM; r++)
        sample(out, "admitd_kicks_total", {{"reason", event_reason_name(r)}}, get(c.kicks[r]));

    family(out, "admitd_events_total", "counter", "Events published, by event.");
    for (size_t e = 0; e < kEventNum; e++)
        sample(out, "admitd_events_total", {{"event", kEvents[e]}}, get(c.events[e]));

    std::map<std::pair<std::string, int>, unsigned long long> online;
    // The table is read before the header is written, and the outcome goes into a gauge of its
    // own. Without that gauge, a failed read would look the same as nobody being online.
    bool online_ok = online_by_type(online);
    family(out, "admitd_online_users", "gauge", "Guests online on this node, by type and policy.");
    for (const auto &o : online) {
        // Held in a named string because the label list takes only its pointer.
        std::string policy = std::to_string(o.first.second);
        sample(out, "admitd_online_users",
               {{"type", o.first.first.c_str()}, {"policy", policy.c_str()}}, o.second);
    }
    family(out, "admitd_online_users_readable", "gauge",
           "1 when the online table could be read for admitd_online_users, else 0.");
    sample(out, "admitd_online_users_readable", {}, online_ok ? 1 : 0);

    family(out, "admitd_redirects_total", "counter",
           "Requests of the redirect servers, by port and outcome (served or refused).");
    for (size_t p = 0; p < kRedirectPortNum; p++) {
        std::string port = std::to_string(kRedirectPorts[p]);
        sample(out, "admitd_redirects_total", {{"port", port.c_str()}, {"outcome", "served"}},
               get(c.redirects[p][1]));
        sample(out, "admitd_redirects_total", {{"port", port.c_str()}, {"outcome", "refused"}},
               get(c.redirects[p][0]));
    }

    family(out, "admitd_capi_answers_total", "counter",
           "Answers of the captive-portal API, by HTTP status (\"other\" for the rest).");
    for (size_t s = 0; s < kCapiStatusNum; s++) {
        std::string status = kCapiStatuses[s] ? std::to_string(kCapiStatuses[s]) : "other";
        sample(out, "admitd_capi_answers_total", {{"status", status.c_str()}}, get(c.capi[s]));
    }

    family(out, "admitd_codes_sent_total", "counter",
           "Verification codes sent, by channel and gateway.");
    for (size_t ch = 0; ch < 2; ch++)
        for (size_t g = 0; g < kGatewayNum; g++)
            sample(out, "admitd_codes_sent_total",
                   {{"channel", kChannels[ch]}, {"gateway", kGateways[g]}}, get(c.codes[ch][g][1]));
    family(out, "admitd_codes_failed_total", "counter",
           "Verification code requests that failed, by channel and gateway.");
    for (size_t ch = 0; ch < 2; ch++)
        for (size_t g = 0; g < kGatewayNum; g++)
            sample(out, "admitd_codes_failed_total",
                   {{"channel", kChannels[ch]}, {"gateway", kGateways[g]}}, get(c.codes[ch][g][0]));

    family(out, "admitd_bus_inbox_dropped_total", "counter",
           "Bus messages dropped because the inbox was full.");
    sample(out, "admitd_bus_inbox_dropped_total", {}, ravmsg_inbox_dropped());
    family(out, "admitd_store_failures_total", "counter", "Table store operations that failed.");
    sample(out, "admitd_store_failures_total", {}, db_failure_count());
    family(out, "admitd_module_failures_total", "counter",
           "Operations the kernel portal module refused.");
    sample(out, "admitd_module_failures_total", {}, get(c.module_failures));

    family(out, "admitd_process_resident_memory_bytes", "gauge", "Resident memory of admitd.");
    sample(out, "admitd_process_resident_memory_bytes", {}, resident_bytes());
    family(out, "admitd_process_open_fds", "gauge", "Open file descriptors of admitd.");
    sample(out, "admitd_process_open_fds", {}, open_fds());
    family(out, "admitd_uptime_seconds", "gauge", "Seconds since the system started.");
    sample(out, "admitd_uptime_seconds", {}, (unsigned long long)get_sys_uptime());
    return out;
}

// Answers one request. The path must match exactly, so "/metrics?x=1" gets 404, and the path is
// checked before the method.
void metrics_http(uint16_t port_redirect, https_conn_t *peer, https_req_t *req)
{
    (void)port_redirect;
    if (!peer || !req)
        return;
    std::string resp;
    if (!req->uri || strcmp(req->uri, "/metrics") != 0) {
        resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    } else if (!req->method ||
               (strcmp(req->method, "GET") != 0 && strcmp(req->method, "HEAD") != 0)) {
        resp = "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\n\r\n";
    } else {
        std::string body = build_text();
        resp = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n";
        // HEAD gets the same headers, including the length of the body it would have had, but not
        // the body itself.
        if (strcmp(req->method, "GET") == 0)
            resp += body;
    }
    if (https_send(peer, resp.data(), (int)resp.size()) != 0)
        PROD_DBG_ERR(ADMITD_LOG, "metrics: cannot send %zu bytes", resp.size());
}

// Allocated by metrics_start and owned by the server thread, which outlives the function that
// filled it in.
struct ServerArgs {
    std::string addr;
    int port;
};

void *server_thread(void *arg)
{
    ServerArgs *a = static_cast<ServerArgs *>(arg);
    set_thread_name("metrics");
    // Holds this thread for as long as the server runs; the lines after it are reached only once
    // it has ended, which is why they log and release the arguments.
    https_run_server(a->addr.c_str(), (uint16_t)a->port, metrics_http);
    PROD_DBG_ERR(ADMITD_LOG, "metrics server on %s:%d stopped", a->addr.c_str(), a->port);
    delete a;
    return nullptr;
}

// Writes first and sleeps afterwards, so the file appears right after the start. A failed write is
// logged by the callee and simply tried again in the next round. The loop has no exit, so the path
// string is kept for the life of the process.
void *textfile_thread(void *arg)
{
    std::string *path = static_cast<std::string *>(arg);
    set_thread_name("metrics-file");
    for (;;) {
        metrics_write_textfile(path->c_str());
        sleep(METRICS_TEXTFILE_SECONDS);
    }
    return nullptr;
}

bool start_thread_of(void *(*body)(void *), void *arg)
{
    pthread_t t;
    // pthread_create returns its error number instead of setting errno, so err is what gets
    // printed.
    int err = pthread_create(&t, nullptr, body, arg);
    if (err != 0) {
        PROD_DBG_ERR(ADMITD_LOG, "cannot start a metrics thread: %s", strerror(err));
        return false;
    }
    // Nobody joins these threads; detaching lets the system reclaim one when it ends.
    pthread_detach(t);
    return true;
}

} // namespace

// Turns the word for a login type into an index for metrics_count_login. "Web" stands for the
// account login and matches in any case, while the others must match exactly. Null and unknown
// words become "other", so the result is always a valid index.
int metrics_login_type(const char *word)
{
    if (!word)
        return METRICS_LOGIN_OTHER;
    if (strcmp(word, "onekey") == 0)
        return METRICS_LOGIN_ONEKEY;
    if (strcasecmp(word, "Web") == 0)
        return METRICS_LOGIN_ACCOUNT;
    if (strcmp(word, "sms") == 0)
        return METRICS_LOGIN_SMS;
    if (strcmp(word, "email") == 0)
        return METRICS_LOGIN_EMAIL;
    if (strcmp(word, "wewifi") == 0)
        return METRICS_LOGIN_WEWIFI;
    return METRICS_LOGIN_OTHER;
}

const char *metrics_login_type_name(int type)
{
    return type >= 0 && type < METRICS_LOGIN_NUM ? kLoginTypes[type] : "other";
}

const char *metrics_result_name(int res)
{
    return res >= 0 && res < AUTH_RES_NUM ? kResults[res] : "unknown";
}

// Out-of-range values are ignored rather than clamped, which keeps the array access in bounds
// without crediting a wrong series.
void metrics_count_login(int type, int res)
{
    if (type >= 0 && type < METRICS_LOGIN_NUM && res >= 0 && res < AUTH_RES_NUM)
        bump(g_counters.logins[type][res]);
}

void metrics_count_kick(int reason)
{
    if (reason >= 0 && reason < EVENT_REASON_NUM)
        bump(g_counters.kicks[reason]);
}

// A name that is not in kEvents is ignored, so a new event needs an entry there before it shows
// up.
void metrics_count_event(const char *event)
{
    size_t i = index_of(kEvents, kEventNum, event);
    if (i < kEventNum)
        bump(g_counters.events[i]);
}

// Requests on a port outside kRedirectPorts are not counted.
void metrics_count_redirect(int port, int served)
{
    for (size_t p = 0; p < kRedirectPortNum; p++)
        if (kRedirectPorts[p] == port)
            bump(g_counters.redirects[p][served ? 1 : 0]);
}

// Takes the status from the response text: in "HTTP/1.1 404 Not Found" the number begins after 9
// characters, atoi stops at the space, and 404 lands in slot 2. A null or differently started
// response leaves the status 0.
void metrics_count_capi(const char *response)
{
    int status = 0;
    if (response && strncmp(response, "HTTP/1.1 ", 9) == 0)
        status = atoi(response + 9);
    size_t i = 0;
    // Stops one short of the end, so a status that is not listed, such as 302, falls into the last
    // slot.
    while (i + 1 < kCapiStatusNum && kCapiStatuses[i] != status)
        i++;
    bump(g_counters.capi[i]);
}

// A channel other than "email", null included, counts as sms. A null or unknown gateway counts as
// "none".
void metrics_count_code(const char *channel, const char *gateway, int sent)
{
    size_t ch = channel && strcmp(channel, "email") == 0 ? 1 : 0;
    size_t g = index_of(kGateways, kGatewayNum, gateway ? gateway : "none");
    if (g == kGatewayNum)
        g = kGatewayNum - 1;
    bump(g_counters.codes[ch][g][sent ? 1 : 0]);
}

void metrics_count_module_failure(void)
{
    bump(g_counters.module_failures);
}

// The copy is made with malloc so that C code can release it with free; the caller owns it. Null
// when the allocation fails.
char *metrics_text(void)
{
    std::string text = build_text();
    char *out = (char *)malloc(text.size() + 1);
    if (out)
        memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

int metrics_write_textfile(const char *path)
{
    std::string text = build_text();
    // The temporary file sits beside the target because rename replaces a file atomically only
    // within one file system. O_TRUNC below clears what an interrupted run may have left.
    std::string tmp = std::string(path) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        PROD_DBG_ERR(ADMITD_LOG, "metrics: cannot write %s: %s", tmp.c_str(), strerror(errno));
        return -1;
    }
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from what is done. An interrupted
    // call is repeated; any other failure removes the temporary file and leaves the target as it
    // was.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            PROD_DBG_ERR(ADMITD_LOG, "metrics: cannot write %s: %s", tmp.c_str(), strerror(errno));
            close(fd);
            unlink(tmp.c_str());
            return -1;
        }
        done += (size_t)n;
    }
    /* a reader sees the old file or the new one, never a part */
    if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), path) != 0) {
        PROD_DBG_ERR(ADMITD_LOG, "metrics: cannot put %s in place: %s", path, strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

void metrics_start(void)
{
    // Makes repeated calls harmless: later ones return without starting a second pair of threads.
    static std::once_flag once;
    std::call_once(once, [] {
        char port_text[16] = "";
        int port = METRICS_PORT_DEFAULT;
        if (GetValue(METRICS_PORT_KEY, port_text) && port_text[0] != '\0') {
            char *end = nullptr;
            long n = strtol(port_text, &end, 10);
            // Trailing characters or a number out of range fall back to the default port: "9100x"
            // leaves end at the x. 0 passes the check and means that no server is started.
            if (*end != '\0' || n < 0 || n > 65535)
                PROD_DBG_ERR(ADMITD_LOG, "%s is no port, using %d", METRICS_PORT_KEY,
                             METRICS_PORT_DEFAULT);
            else
                port = (int)n;
        }
        // Without a configured address the server listens on loopback only, so it is reachable
        // from this host alone.
        char addr[64] = "";
        if (!GetValue(METRICS_ADDR_KEY, addr) || addr[0] == '\0')
            str_copy(addr, "127.0.0.1");
        if (port > 0)
            start_thread_of(server_thread, new ServerArgs{addr, port});
        char file[256] = "";
        // The text file is off unless a path is set. The thread gets a heap copy of the path,
        // since the local buffer is gone once this function returns.
        if (GetValue(METRICS_TEXTFILE_KEY, file) && file[0] != '\0') {
            char full[512];
            if (root_path(full, sizeof(full), file) != 0)
                PROD_DBG_ERR(ADMITD_LOG, "%s is too long: no textfile", METRICS_TEXTFILE_KEY);
            else
                start_thread_of(textfile_thread, new std::string(full));
        }
    });
}
