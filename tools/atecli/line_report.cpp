#include "line_report.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

namespace line
{

namespace
{

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

std::string iso_time(const struct timespec &t)
{
    struct tm tm;
    gmtime_r(&t.tv_sec, &tm);
    char text[96];
    snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t.tv_nsec / 1000000);
    return text;
}

std::string seconds(long ms)
{
    char text[32];
    snprintf(text, sizeof(text), "%ld.%01ld s", ms / 1000, (ms % 1000) / 100);
    return text;
}

std::string print(cJSON *doc)
{
    char *text = cJSON_Print(doc);
    std::string out = text ? text : "";
    free(text);
    return out + "\n";
}

void add_string(cJSON *obj, const char *key, const std::string &value)
{
    cJSON_AddItemToObject(obj, key, cJSON_CreateString(value.c_str()));
}

// The factory report's fields as the line's systems read them: the WAN list
// as an array, DATA as its two rates, the rest as texts.
cJSON *factory_json(const std::vector<std::pair<std::string, std::string>> &fields)
{
    cJSON *obj = cJSON_CreateObject();
    cJSON *wan = cJSON_CreateArray();
    for (const auto &[name, value] : fields) {
        int port = 0;
        char tail[8] = "";
        if (sscanf(name.c_str(), "WAN%d%7s", &port, tail) == 2 && strcmp(tail, "MAC") == 0) {
            cJSON *entry = cJSON_CreateObject();
            cJSON_AddNumberToObject(entry, "port", port);
            add_string(entry, "mac", value);
            cJSON_AddItemToArray(wan, entry);
        } else if (name == "DATA") {
            cJSON *rates = cJSON_CreateObject();
            size_t comma = value.find(',');
            add_string(rates, "uprate", value.substr(0, comma));
            add_string(rates, "downrate",
                       comma == std::string::npos ? "" : value.substr(comma + 1));
            cJSON_AddItemToObject(obj, "DATA", rates);
        } else {
            add_string(obj, name.c_str(), value);
        }
        if (name == "LANMAC")
            cJSON_AddItemToObject(obj, "WAN", wan);
    }
    if (!cJSON_GetObjectItem(obj, "WAN"))
        cJSON_Delete(wan);
    return obj;
}

cJSON *pairs_json(const std::vector<std::pair<std::string, std::string>> &fields)
{
    cJSON *obj = cJSON_CreateObject();
    for (const auto &[name, value] : fields)
        add_string(obj, name.c_str(), value);
    return obj;
}

const step_result_t *factory_step(const unit_result_t &unit)
{
    for (const step_result_t &s : unit.steps)
        if (s.parse == PARSE_FACTORY && !s.parsed.empty())
            return &s;
    return nullptr;
}

struct totals_t {
    int passed = 0, failed = 0, not_run = 0;
};

totals_t totals_of(const unit_result_t &unit)
{
    totals_t t;
    for (const step_result_t &s : unit.steps)
        (s.verdict == STEP_PASS ? t.passed : s.verdict == STEP_FAIL ? t.failed : t.not_run)++;
    return t;
}

std::string cut(const std::string &s, size_t n)
{
    return s.size() <= n ? s : s.substr(0, n - 3) + "...";
}

} // namespace

std::string line_unit_json(const batch_t &batch, const unit_result_t &unit)
{
    json_ptr doc(cJSON_CreateObject(), cJSON_Delete);
    cJSON *d = doc.get();
    add_string(d, "run", batch.run);
    add_string(d, "script", batch.script);
    cJSON *id = cJSON_CreateObject();
    add_string(id, "unit", unit.unit.target);
    add_string(id, "label", unit.label);
    if (!unit.unit.netns.empty())
        add_string(id, "netns", unit.unit.netns);
    add_string(id, "address", unit.unit.address);
    cJSON_AddNumberToObject(id, "port", unit.unit.port);
    if (const step_result_t *f = factory_step(unit))
        for (const auto &[name, value] : f->parsed)
            if (name == "SN" || name == "LANMAC" || name == "SV" || name == "HV")
                add_string(id, name.c_str(), value);
    cJSON_AddItemToObject(d, "identity", id);
    cJSON_AddItemToObject(d, "data", pairs_json(unit.data));
    add_string(d, "verdict", line_unit_verdict_str(unit.verdict));
    if (unit.failed_step.empty())
        cJSON_AddNullToObject(d, "failed_step");
    else
        add_string(d, "failed_step", unit.failed_step);
    add_string(d, "reason", unit.reason);
    add_string(d, "started", iso_time(unit.started));
    cJSON_AddNumberToObject(d, "elapsed_ms", (double)unit.elapsed_ms);
    if (const step_result_t *f = factory_step(unit))
        cJSON_AddItemToObject(d, "factory", factory_json(f->parsed));
    cJSON *steps = cJSON_CreateArray();
    int n = 0;
    for (const step_result_t &s : unit.steps) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "step", ++n);
        add_string(o, "name", s.name);
        add_string(o, "command", s.command);
        cJSON_AddBoolToObject(o, "critical", s.critical);
        add_string(o, "verdict", line_step_verdict_str(s.verdict));
        if (s.verdict != STEP_NOT_RUN) {
            cJSON_AddNumberToObject(o, "attempts", s.attempts);
            add_string(o, "answer", s.answer);
            cJSON_AddNumberToObject(o, "elapsed_ms", (double)s.elapsed_ms);
        }
        if (!s.reason.empty())
            add_string(o, "reason", s.reason);
        if (!s.parsed.empty())
            cJSON_AddItemToObject(o, "fields",
                                  s.parse == PARSE_FACTORY ? factory_json(s.parsed)
                                                           : pairs_json(s.parsed));
        cJSON_AddItemToArray(steps, o);
    }
    cJSON_AddItemToObject(d, "steps", steps);
    totals_t t = totals_of(unit);
    cJSON *tot = cJSON_CreateObject();
    cJSON_AddNumberToObject(tot, "steps", (double)unit.steps.size());
    cJSON_AddNumberToObject(tot, "passed", t.passed);
    cJSON_AddNumberToObject(tot, "failed", t.failed);
    cJSON_AddNumberToObject(tot, "not_run", t.not_run);
    cJSON_AddNumberToObject(tot, "elapsed_ms", (double)unit.elapsed_ms);
    cJSON_AddItemToObject(d, "totals", tot);
    return print(d);
}

std::string line_unit_page(const batch_t &batch, const unit_result_t &unit)
{
    std::string page = "Unit " + unit.unit.target;
    if (unit.label != unit.unit.target)
        page += " (" + unit.label + ")";
    page += ", run " + batch.run + "\n";
    std::string verdict = line_unit_verdict_str(unit.verdict);
    for (char &c : verdict)
        c = (char)toupper((unsigned char)c);
    page += "Verdict: " + verdict;
    if (!unit.failed_step.empty())
        page += " at step " + unit.failed_step;
    if (!unit.reason.empty())
        page += ": " + unit.reason;
    totals_t t = totals_of(unit);
    page += "\nStarted " + iso_time(unit.started) + ", took " + seconds(unit.elapsed_ms) + "; " +
            std::to_string(t.passed) + " passed, " + std::to_string(t.failed) + " failed, " +
            std::to_string(t.not_run) + " not run\n\n";
    char line[512];
    snprintf(line, sizeof(line), " %3s  %-22s %-8s %9s  %s\n", "#", "step", "verdict", "time",
             "answer / reason");
    page += line;
    int n = 0;
    for (const step_result_t &s : unit.steps) {
        std::string what = s.verdict == STEP_FAIL ? s.reason : s.answer;
        std::string time = s.verdict == STEP_NOT_RUN ? "" : std::to_string(s.elapsed_ms) + " ms";
        snprintf(line, sizeof(line), " %3d  %-22s %-8s %9s  %s\n", ++n, cut(s.name, 22).c_str(),
                 line_step_verdict_str(s.verdict), time.c_str(), cut(what, 90).c_str());
        page += line;
    }
    if (const step_result_t *f = factory_step(unit)) {
        page += "\nFactory report:\n";
        for (const auto &[name, value] : f->parsed) {
            snprintf(line, sizeof(line), "  %-20s %s\n", name.c_str(), cut(value, 100).c_str());
            page += line;
        }
    }
    return page;
}

std::string line_summary_json(const batch_t &batch)
{
    json_ptr doc(cJSON_CreateObject(), cJSON_Delete);
    cJSON *d = doc.get();
    add_string(d, "run", batch.run);
    add_string(d, "script", batch.script);
    cJSON_AddNumberToObject(d, "in_flight", batch.in_flight);
    cJSON_AddNumberToObject(d, "elapsed_ms", (double)batch.elapsed_ms);
    int counts[3] = {0, 0, 0};
    cJSON *units = cJSON_CreateArray();
    for (const unit_result_t &u : batch.units) {
        counts[u.verdict]++;
        cJSON *o = cJSON_CreateObject();
        add_string(o, "unit", u.unit.target);
        add_string(o, "label", u.label);
        add_string(o, "verdict", line_unit_verdict_str(u.verdict));
        if (u.failed_step.empty())
            cJSON_AddNullToObject(o, "failed_step");
        else
            add_string(o, "failed_step", u.failed_step);
        add_string(o, "reason", u.reason);
        cJSON_AddNumberToObject(o, "elapsed_ms", (double)u.elapsed_ms);
        add_string(o, "report", u.label + ".json");
        cJSON_AddItemToArray(units, o);
    }
    cJSON *tot = cJSON_CreateObject();
    cJSON_AddNumberToObject(tot, "units", (double)batch.units.size());
    cJSON_AddNumberToObject(tot, "passed", counts[UNIT_PASS]);
    cJSON_AddNumberToObject(tot, "failed", counts[UNIT_FAIL]);
    cJSON_AddNumberToObject(tot, "unreachable", counts[UNIT_UNREACHABLE]);
    cJSON_AddItemToObject(d, "totals", tot);
    cJSON_AddItemToObject(d, "units", units);
    return print(d);
}

std::string line_summary_table(const batch_t &batch)
{
    size_t width = 4;
    for (const unit_result_t &u : batch.units)
        width = std::max(width, u.unit.target.size());
    auto row = [width](const std::string &unit, const std::string &verdict, const std::string &step,
                       const std::string &time) {
        auto pad = [](std::string s, size_t n) {
            return s.size() < n ? s + std::string(n - s.size(), ' ') : s;
        };
        return pad(unit, width) + "  " + pad(verdict, 11) + "  " + pad(cut(step, 22), 22) + "  " +
               std::string(9 - std::min<size_t>(9, time.size()), ' ') + time + "\n";
    };
    std::string out = row("unit", "verdict", "failed step", "time");
    int passed = 0;
    for (const unit_result_t &u : batch.units) {
        passed += u.verdict == UNIT_PASS;
        out += row(u.unit.target, line_unit_verdict_str(u.verdict),
                   u.failed_step.empty() ? "-" : u.failed_step, seconds(u.elapsed_ms));
    }
    out += std::to_string(passed) + " of " + std::to_string(batch.units.size()) +
           " units passed in " + seconds(batch.elapsed_ms) + "; reports in " + batch.folder + "\n";
    return out;
}

bool line_write_whole(const std::string &folder, const std::string &name,
                      const std::string &content, std::string *error)
{
    std::string tmp = folder + "/." + name + ".tmp" + std::to_string(getpid());
    std::string path = folder + "/" + name;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = tmp + ": " + strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    bool ok = done == content.size() && fsync(fd) == 0;
    int saved = errno;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    *error = path + ": " + strerror(ok ? errno : saved);
    unlink(tmp.c_str());
    return false;
}

} // namespace line
