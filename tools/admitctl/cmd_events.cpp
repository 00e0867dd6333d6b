/* events and stats: admitd's event stream and its metrics, read as any
 * client reads them (the events file and the bus topic "admitd.event"; the
 * metrics page on loopback). */
#include "ctl.h"

#include "cfm.h"
#include "sys.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>

namespace ctl
{

namespace
{

/* As prod/admitd/events.h and metrics.h name them. */
const char kEventTopic[] = "admitd.event";
const char kEventFile[] = "/var/log/admitd-events.log";
const char kMetricsPortKey[] = "admitd.metrics.port";
const char kMetricsAddrKey[] = "admitd.metrics.addr";
const int kMetricsPortDefault = 9477;

struct JsonFree {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonFree>;

struct Filter {
    std::string ip, mac, account, reason;

    static bool same(const cJSON *ev, const char *key, const std::string &want, bool nocase)
    {
        if (want.empty())
            return true;
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(ev, key);
        if (!cJSON_IsString(v))
            return false;
        return nocase ? strcasecmp(v->valuestring, want.c_str()) == 0 : want == v->valuestring;
    }
    bool keeps(const cJSON *ev) const
    {
        /* a refused login's reason is its result's name */
        return same(ev, "ip", ip, false) && same(ev, "mac", mac, true) &&
               same(ev, "account", account, false) &&
               (same(ev, "reason", reason, false) || same(ev, "result_name", reason, false));
    }
};

/* key=value, as the log line has it: texts with a space, a quote, a
 * backslash or "=" in double quotes. */
std::string kv_line(const cJSON *ev)
{
    std::string out;
    for (const cJSON *i = ev ? ev->child : nullptr; i; i = i->next) {
        if (!out.empty())
            out += ' ';
        out += i->string;
        out += '=';
        std::string v =
            cJSON_IsBool(i) ? (cJSON_IsTrue(i) ? "true" : "false") : plain_item(ev, i->string);
        if (v.find_first_of(" \"\\=") == std::string::npos && !v.empty()) {
            out += v;
            continue;
        }
        out += '"';
        for (char c : v) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    return out;
}

/* Prints one event when the filter keeps it; the text is a JSON object. */
void show(const Options &o, const Filter &f, const std::string &text)
{
    Json ev(cJSON_Parse(text.c_str()));
    if (!ev || !cJSON_IsObject(ev.get()) || !f.keeps(ev.get()))
        return;
    if (o.json) {
        char *line = cJSON_PrintUnformatted(ev.get());
        if (line)
            printf("%s\n", line);
        cJSON_free(line);
    } else {
        printf("%s\n", kv_line(ev.get()).c_str());
    }
    fflush(stdout);
}

void show_file(const Options &o, const Filter &f, const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        show(o, f, line);
}

int parse_filter(const Options &o, const Args &args, Filter *f, bool *follow)
{
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (a == "--follow" || a == "-f") {
            *follow = true;
            continue;
        }
        std::string *slot = a == "--ip"        ? &f->ip
                            : a == "--mac"     ? &f->mac
                            : a == "--account" ? &f->account
                            : a == "--reason"  ? &f->reason
                                               : nullptr;
        if (!slot || i + 1 >= args.size())
            return usage_error(o, "events [--follow] [--ip IP] [--mac MAC] [--account NAME] "
                                  "[--reason REASON]");
        *slot = args[++i];
    }
    if (!f->ip.empty() && !is_ipv4(f->ip))
        return usage_error(o, "not an IPv4 address: " + f->ip);
    if (!f->mac.empty() && !is_mac(f->mac))
        return usage_error(o, "not a MAC address: " + f->mac);
    for (char &c : f->mac)
        if (c == '-')
            c = ':';
    return -1;
}

/* The metrics page's body, or false with the reason. */
bool fetch_metrics(std::string *body, std::string *err)
{
    char port_text[16] = "";
    long port = kMetricsPortDefault;
    if (GetValue(kMetricsPortKey, port_text) && port_text[0] != '\0' &&
        !parse_int(port_text, 0, 65535, &port)) {
        *err = std::string(kMetricsPortKey) + " is no port";
        return false;
    }
    if (port == 0) {
        *err = "admitd serves no metrics (" + std::string(kMetricsPortKey) + " is 0)";
        return false;
    }
    char addr[64] = "";
    if (!GetValue(kMetricsAddrKey, addr) || addr[0] == '\0')
        snprintf(addr, sizeof(addr), "127.0.0.1");
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) {
        *err = std::string(kMetricsAddrKey) + " is no IPv4 address";
        return false;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    std::string where = std::string(addr) + ":" + std::to_string(port);
    if (fd < 0 || connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        if (fd >= 0)
            close(fd);
        *err = "admitd's metrics are not served on " + where + " (is admitd running?)";
        return false;
    }
    std::string req = "GET /metrics HTTP/1.1\r\nHost: " + where + "\r\nConnection: close\r\n\r\n";
    std::string resp;
    if (write(fd, req.data(), req.size()) == (ssize_t)req.size()) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            resp.append(buf, (size_t)n);
    }
    close(fd);
    size_t head = resp.find("\r\n\r\n");
    if (resp.compare(0, 12, "HTTP/1.1 200") != 0 || head == std::string::npos) {
        *err = "no metrics from " + where;
        return false;
    }
    *body = resp.substr(head + 4);
    return true;
}

} // namespace

int cmd_events(const Options &o, const Args &args)
{
    Filter f;
    bool follow = false;
    int rc = parse_filter(o, args, &f, &follow);
    if (rc >= 0)
        return rc;
    /* subscribed before the file is read: an event written meanwhile may
     * show twice, none is missed */
    Bus bus;
    if (follow) {
        std::string err = broker_problem(bus_socket_path());
        if (err.empty())
            bus.open(bus_socket_path(), {kEventTopic}, after_ms(2000), &err);
        if (!err.empty())
            return fail(o, EXIT_SYSTEM, err);
    }
    std::string path = root_path(std::string(kEventFile));
    show_file(o, f, path + ".1");
    show_file(o, f, path);
    if (!follow)
        return EXIT_DONE;
    alarm(0); /* follows until interrupted */
    auto print = [&](const BusMessage &m) {
        std::string text = m.payload;
        if (!text.empty() && text.back() == '\0')
            text.pop_back();
        show(o, f, text);
        return false; /* never done: the wait runs to its deadline */
    };
    /* a minute at a time, forgetting what was shown, so that a long follow
     * keeps no more than a minute of messages */
    while (!bus.lost()) {
        bus.wait(print, after_ms(60000));
        bus.clear_inbox();
    }
    return fail(o, EXIT_SYSTEM, "the connection to the broker was lost");
}

int cmd_stats(const Options &o, const Args &args)
{
    if (!args.empty())
        return usage_error(o, "stats takes no arguments");
    std::string body, err;
    if (!fetch_metrics(&body, &err))
        return fail(o, EXIT_SYSTEM, err);
    cJSON *list = o.json ? cJSON_CreateArray() : nullptr;
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find('\n', at);
        if (end == std::string::npos)
            end = body.size();
        std::string line = body.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        if (!o.json) {
            printf("%s\n", line.c_str());
            continue;
        }
        /* name{a="x",b="y"} value; label values hold no '"' of their own
         * here but their escapes are read all the same */
        cJSON *s = cJSON_CreateObject();
        size_t brace = line.find('{');
        size_t space = line.rfind(' ');
        std::string name = line.substr(0, brace != std::string::npos ? brace : space);
        cJSON_AddStringToObject(s, "name", name.c_str());
        cJSON *labels = cJSON_AddObjectToObject(s, "labels");
        if (brace != std::string::npos) {
            size_t p = brace + 1;
            while (p < line.size() && line[p] != '}') {
                size_t eq = line.find("=\"", p);
                if (eq == std::string::npos)
                    break;
                std::string key = line.substr(p, eq - p), value;
                p = eq + 2;
                while (p < line.size() && line[p] != '"') {
                    if (line[p] == '\\' && p + 1 < line.size())
                        p++;
                    value += line[p++];
                }
                p++; // the closing quote
                if (p < line.size() && line[p] == ',')
                    p++;
                cJSON_AddStringToObject(labels, key.c_str(), value.c_str());
            }
        }
        cJSON_AddNumberToObject(s, "value", strtod(line.c_str() + space + 1, nullptr));
        cJSON_AddItemToArray(list, s);
    }
    if (list)
        print_json(list);
    return EXIT_DONE;
}

} // namespace ctl
