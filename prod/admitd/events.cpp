#include "events.h"

#include "admitd.h"
#include "auth.h"
#include "metrics.h"
#include "online.h"
#include "prod_common_debug.h"
#include "ravmsg.h"
#include "sys.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <cjson/cJSON.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace
{

const char *const kReasonNames[] = {
    "none",
    "admin",
    "idle",
    "expired",
    "account_expired",
    "quota",
    "account_disabled",
    "account_deleted",
    "account_changed",
    "policy_removed",
    "roam",
    "reset",
    "restart",
    "relogin",
    "offline",
};
static_assert(sizeof(kReasonNames) / sizeof(kReasonNames[0]) == EVENT_REASON_NUM,
              "a name for every reason");

/* Set by event_start: events go to the log, the bus and the events file.
 * Before it (tests and tools that link the core without running admitd)
 * they are only counted, and no bus connection is started for them. */
std::atomic<bool> g_publishing{false};

/* The reason in force on this thread and the topic or run behind it. */
thread_local int t_reason = EVENT_REASON_NONE;
thread_local const char *t_via = nullptr;
/* The gateway of the code this thread sends. */
thread_local const char *t_gateway = "none";

/* Stable copies of the via texts (topics come in buffers of the bus that
 * live only as long as their handler). A thread's own: bus topics are few. */
const char *intern(const char *via)
{
    if (!via)
        return nullptr;
    thread_local std::unordered_set<std::string> texts;
    return texts.emplace(via).first->c_str();
}

/* The last page word by IPv4 address (network order), oldest first in
 * `order`; `count` lets a reader with nothing to find skip the lock. */
struct LastReasons {
    std::mutex mu;
    struct Entry {
        const char *word;
        long long at;
        std::list<uint32_t>::iterator pos;
    };
    std::unordered_map<uint32_t, Entry> by_addr; // guarded by mu
    std::list<uint32_t> order;                   // guarded by mu
    std::atomic<size_t> count{0};
};
LastReasons &last_reasons()
{
    static auto *r = new LastReasons;
    return *r;
}
constexpr size_t kLastReasonsMax = 4096;
constexpr long long kLastReasonSeconds = 86400;

void remember_reason(const char *ip, int reason)
{
    struct in_addr addr;
    if (!ip || inet_pton(AF_INET, ip, &addr) != 1)
        return;
    LastReasons &r = last_reasons();
    long long now = get_sys_uptime();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.by_addr.find(addr.s_addr);
    if (it != r.by_addr.end()) {
        r.order.erase(it->second.pos);
        r.by_addr.erase(it);
    }
    if (r.by_addr.size() >= kLastReasonsMax) {
        r.by_addr.erase(r.order.front());
        r.order.pop_front();
    }
    r.order.push_back(addr.s_addr);
    r.by_addr.emplace(addr.s_addr, LastReasons::Entry{event_reason_page_word(reason), now,
                                                      std::prev(r.order.end())});
    r.count.store(r.by_addr.size());
}

/* A new admission of ip: what ended its last session is over. */
void forget_reason(const char *ip)
{
    LastReasons &r = last_reasons();
    struct in_addr addr;
    if (r.count.load() == 0 || !ip || inet_pton(AF_INET, ip, &addr) != 1)
        return;
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.by_addr.find(addr.s_addr);
    if (it == r.by_addr.end())
        return;
    r.order.erase(it->second.pos);
    r.by_addr.erase(it);
    r.count.store(r.by_addr.size());
}

/* The events file: one JSON object a line, appended with one write each;
 * past kEventFileMax bytes it becomes EVENT_FILE ".1" and a new one begins.
 * admitctl events reads both before it follows the bus. */
struct EventFile {
    std::mutex mu;
    int fd = -1;         // guarded by mu
    bool failed = false; // guarded by mu: the error is logged once
};
constexpr off_t kEventFileMax = 1024 * 1024;

void append_to_file(const char *text)
{
    static auto *f = new EventFile;
    static const std::string path = root_path(std::string(EVENT_FILE));
    std::lock_guard<std::mutex> lock(f->mu);
    if (f->fd < 0) {
        mkdir(root_path(std::string("/var/log")).c_str(), 0755); /* there already, mostly */
        f->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    }
    if (f->fd < 0) {
        if (!f->failed)
            PROD_DBG_ERR(EVENT_LOG, "cannot open %s: %s", path.c_str(), strerror(errno));
        f->failed = true;
        return;
    }
    f->failed = false;
    std::string line(text);
    line += '\n';
    if (write(f->fd, line.data(), line.size()) != (ssize_t)line.size())
        return;
    struct stat sb;
    if (fstat(f->fd, &sb) == 0 && sb.st_size > kEventFileMax) {
        rename(path.c_str(), (path + ".1").c_str());
        close(f->fd);
        f->fd = -1;
    }
}

/* One event under construction: its JSON object and its log line. */
class Event
{
  public:
    explicit Event(const char *name) : doc_(cJSON_CreateObject())
    {
        line_ = "event=";
        line_ += name;
        if (doc_)
            cJSON_AddStringToObject(doc_, "event", name);
        metrics_count_event(name);
    }
    ~Event() { cJSON_Delete(doc_); }
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;

    /* A text field; null or empty texts are left out. */
    Event &str(const char *key, const char *value)
    {
        if (!value || !*value)
            return *this;
        if (doc_)
            cJSON_AddStringToObject(doc_, key, value);
        line_ += ' ';
        line_ += key;
        line_ += '=';
        quoted(value);
        return *this;
    }
    Event &num(const char *key, long long value)
    {
        if (doc_)
            cJSON_AddNumberToObject(doc_, key, (double)value);
        line_ += ' ';
        line_ += key;
        line_ += '=';
        line_ += std::to_string(value);
        return *this;
    }
    Event &flag(const char *key, bool value)
    {
        if (doc_)
            cJSON_AddBoolToObject(doc_, key, value);
        line_ += ' ';
        line_ += key;
        line_ += value ? "=true" : "=false";
        return *this;
    }

    /* Adds the node, the times and whether a relayed message caused it,
     * then publishes and logs. */
    void send()
    {
        bool publishing = g_publishing.load();
        if (publishing)
            str("node", mesh_node_id());
        if (ravmsg_in_relayed())
            flag("relayed", true);
        time_t now = time(nullptr);
        struct tm tm;
        gmtime_r(&now, &tm);
        char stamp[32];
        strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &tm);
        str("time", stamp);
        if (!publishing)
            return;
        prod_debug(__func__, __LINE__, PROD_DBG_INFO, EVENT_LOG, "%s", line_.c_str());
        if (!doc_)
            return;
        char *text = cJSON_PrintUnformatted(doc_);
        if (!text)
            return;
        append_to_file(text);
        /* a topic nobody here subscribes and nobody relays */
        ravmsg_publish(EVENT_TOPIC, text, (unsigned int)strlen(text) + 1);
        cJSON_free(text);
    }

  private:
    /* The value as it is, or in double quotes with \" and \\ when it holds
     * a space, a quote, a backslash or an "=" (so that a line splits at its
     * spaces into key=value pairs). Control bytes the logger escapes. */
    void quoted(const char *value)
    {
        if (strpbrk(value, " \"\\=") == nullptr) {
            line_ += value;
            return;
        }
        line_ += '"';
        for (const char *p = value; *p; p++) {
            if (*p == '"' || *p == '\\')
                line_ += '\\';
            line_ += *p;
        }
        line_ += '"';
    }

    cJSON *doc_;
    std::string line_;
};

void store_failed()
{
    /* from inside the store: nothing here may use it */
    Event("store_failure").send();
}

/* The login type word of a request: its first field. */
std::string request_type(const char *request)
{
    if (!request)
        return std::string();
    const char *end = strchr(request, '~');
    size_t n = end ? (size_t)(end - request) : strlen(request);
    return std::string(request, n < 29 ? n : 29);
}

} // namespace

const char *event_reason_name(int reason)
{
    return reason >= 0 && reason < EVENT_REASON_NUM ? kReasonNames[reason] : "none";
}

const char *event_reason_page_word(int reason)
{
    switch (reason) {
    case EVENT_REASON_EXPIRED:
    case EVENT_REASON_ACCOUNT_EXPIRED:
        return "expired";
    case EVENT_REASON_QUOTA:
        return "quota";
    case EVENT_REASON_IDLE:
        return "idle";
    default:
        return "kicked";
    }
}

void event_start(void)
{
    g_publishing.store(true);
    db_set_failure_hook(store_failed);
}

void event_login(const char *request, int res, const void *parsed)
{
    const auth_info_t *info = static_cast<const auth_info_t *>(parsed);
    std::string word = request_type(request);
    int type = metrics_login_type(word.c_str());
    metrics_count_login(type, res);
    Event e(res == AUTH_RES_OK ? "admitted" : "refused");
    e.str("type", metrics_login_type_name(type));
    if (res != AUTH_RES_OK)
        e.num("result", res).str("result_name", metrics_result_name(res));
    if (info && res == AUTH_RES_OK)
        forget_reason(info->ip_str);
    if (info) {
        e.str("ip", info->ip_str).str("mac", info->mac_str).str("account", info->username);
        e.num("policy", info->auth_id);
    }
    e.send();
}

void event_online_report(const char *type, const char *username, const char *ip, const char *mac)
{
    forget_reason(ip);
    Event e("admitted");
    e.str("type", type).str("via", "auth.user.online").str("ip", ip).str("mac", mac);
    e.str("account", username).send();
}

void event_withdrawn_as(const db_row_t *user, int reason, const char *via)
{
    if (!user)
        return;
    const db_val_t *v = user->values;
    metrics_count_kick(reason);
    remember_reason(v[AUTH_OL_COL_IP].s, reason);
    Event e("withdrawn");
    e.str("reason", event_reason_name(reason)).str("via", via);
    e.str("ip", v[AUTH_OL_COL_IP].s).str("mac", v[AUTH_OL_COL_MAC].s);
    e.str("type", v[AUTH_OL_COL_TYPE].s).str("account", v[AUTH_OL_COL_USERNAME].s);
    e.str("interface", v[AUTH_OL_COL_INTF].s).num("policy", v[AUTH_OL_COL_WEB_AUTH_ID].i);
    e.send();
}

void event_withdrawn(const db_row_t *user)
{
    event_withdrawn_as(user, t_reason, t_via);
}

void event_withdraw_all(int reason, const char *via)
{
    if (reason == EVENT_REASON_NONE) {
        reason = t_reason != EVENT_REASON_NONE ? t_reason : EVENT_REASON_RESTART;
        via = t_reason != EVENT_REASON_NONE ? t_via : "start";
    }
    db_table_t *online = get_auth_ol_table();
    if (!online)
        return;
    db_result_t users;
    db_result_init(&users);
    if (online->all(online, &users)) {
        struct list_head *pos;
        list_for_each(pos, &users.rows)
            event_withdrawn_as(list_entry(pos, db_row_t, link), reason, via);
    }
    users.free(&users);
}

int event_offline_reason(const char *kind)
{
    if (kind && strcmp(kind, "portal") == 0)
        return EVENT_REASON_IDLE;
    if (kind && strcmp(kind, "PPPoE") == 0)
        return EVENT_REASON_OFFLINE;
    return EVENT_REASON_ADMIN; /* a tool's or the web interface's offline report */
}

void event_roamed(const char *ip, const char *node)
{
    Event e("roamed");
    e.str("reason", event_reason_name(EVENT_REASON_ROAM)).str("ip", ip).str("to", node).send();
}

void event_code_gateway(const char *gateway)
{
    t_gateway = gateway ? gateway : "none";
}

void event_code_result(const char *msg, const char *key, int result)
{
    const char *channel = msg && strstr(msg, "email") ? "email" : "sms";
    metrics_count_code(channel, t_gateway, result == 0);
    Event e(result == 0 ? "code_sent" : "code_failed");
    e.str("channel", channel).str("gateway", t_gateway).str("to", key);
    if (result != 0)
        e.num("result", result);
    e.send();
    t_gateway = "none";
}

void event_module_failure(const char *op)
{
    metrics_count_module_failure();
    Event("module_failure").str("op", op).send();
}

const char *event_last_reason_addr(uint32_t addr)
{
    LastReasons &r = last_reasons();
    if (r.count.load() == 0)
        return nullptr;
    long long now = get_sys_uptime();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.by_addr.find(addr);
    if (it == r.by_addr.end() || now - it->second.at > kLastReasonSeconds)
        return nullptr;
    return it->second.word;
}

const char *event_last_reason(const char *ip)
{
    struct in_addr addr;
    if (!ip || inet_pton(AF_INET, ip, &addr) != 1)
        return nullptr;
    return event_last_reason_addr(addr.s_addr);
}

EventReason::EventReason(int reason, const char *via) : saved_reason_(t_reason), saved_via_(t_via)
{
    if (reason == EVENT_REASON_NONE)
        return;
    t_reason = reason;
    t_via = intern(via);
}

EventReason::~EventReason()
{
    t_reason = saved_reason_;
    t_via = saved_via_;
}

event_ctx event_ctx_now()
{
    event_ctx c;
    c.reason = t_reason;
    c.via = t_via;
    return c;
}
