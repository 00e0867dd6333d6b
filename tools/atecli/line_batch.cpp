#include "line_batch.h"

#include "ate_types.h"
#include "line_report.h"
#include "line_script.h"
#include "line_unit.h"
#include "station_key.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace
{

using namespace line;

enum { RUN_PASS = 0, RUN_FAIL = 1, RUN_USAGE = 2, RUN_UNREACHABLE = 3 };

void usage()
{
    fprintf(stderr,
            "usage: atecli run (-k KEYFILE | -K HEX) -s SCRIPT [-d DATA.csv] [-o FOLDER] [-r RUN]\n"
            "                  [-j IN_FLIGHT] [-T DEADLINE] [UNIT...]\n"
            "  UNIT: ADDRESS, ADDRESS:PORT, NETNS/ADDRESS or NETNS/ADDRESS:PORT; without UNITs\n"
            "  they come from the data file's column \"unit\"\n");
}

bool file_name_char(char c)
{
    return isalnum((unsigned char)c) || c == '.' || c == '-' || c == '_';
}

std::string file_safe(const std::string &s)
{
    std::string out;
    for (char c : s)
        out += file_name_char(c) ? c : '_';
    return out.empty() || out[0] == '.' ? "u" + out : out;
}

// One line per unit, redrawn in place on a terminal; plain lines, one per
// event, when the output is not a terminal.
class progress_t : public observer_t
{
  public:
    progress_t(const std::vector<unit_addr_t> &units, size_t steps)
        : tty_(isatty(STDOUT_FILENO)), steps_(steps)
    {
        for (const unit_addr_t &u : units)
            lines_.push_back({u.target});
        if (tty_)
            ticker_ = std::thread([this]() { tick(); });
    }
    ~progress_t() override { finish(); }

    void unit_started(int unit)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_[unit].state = RUNNING;
        draw();
    }
    void step_started(int unit, int step, const std::string &name, const std::string &prompt,
                      long wait_ms) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        line_t &l = lines_[unit];
        l.step = step + 1;
        l.name = name;
        l.prompt = prompt;
        l.wait_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        if (!tty_ && !prompt.empty())
            plain(l, "step " + position(l) + " " + name + ": ACTION: " + prompt +
                         " (waiting up to " + std::to_string(wait_ms / 1000) + " s)");
        draw();
    }
    void step_done(int unit, int, const step_result_t &r) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        line_t &l = lines_[unit];
        l.prompt.clear();
        if (r.verdict == STEP_FAIL)
            l.failed++;
        if (!tty_)
            plain(l, "step " + position(l) + " " + r.name + " " + line_step_verdict_str(r.verdict) +
                         " " + std::to_string(r.elapsed_ms) + " ms" +
                         (r.reason.empty() ? "" : ": " + r.reason));
        draw();
    }
    void unit_done(int unit, const unit_result_t &r)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        line_t &l = lines_[unit];
        l.state = DONE;
        l.prompt.clear();
        std::string verdict = line_unit_verdict_str(r.verdict);
        for (char &c : verdict)
            c = (char)toupper((unsigned char)c);
        l.result = verdict + (r.failed_step.empty() ? "" : " at " + r.failed_step) + " in " +
                   std::to_string(r.elapsed_ms / 1000) + "." +
                   std::to_string(r.elapsed_ms % 1000 / 100) + " s" +
                   (r.reason.empty() ? "" : ": " + r.reason);
        if (!tty_)
            plain(l, l.result);
        draw();
    }
    // Stops the redrawing; the last picture stays.
    void finish()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_)
                return;
            stopped_ = true;
            draw();
        }
        wake_.notify_all();
        if (ticker_.joinable())
            ticker_.join();
    }

  private:
    enum state_t { WAITING, RUNNING, DONE };
    struct line_t {
        std::string unit;
        state_t state = WAITING;
        size_t step = 0;
        std::string name, prompt, result;
        std::chrono::steady_clock::time_point wait_end;
        int failed = 0;
    };

    std::string position(const line_t &l) const
    {
        return std::to_string(l.step) + "/" + std::to_string(steps_);
    }
    void plain(const line_t &l, const std::string &text)
    {
        printf("%s: %s\n", l.unit.c_str(), text.c_str());
        fflush(stdout);
    }
    std::string text_of(const line_t &l) const
    {
        char head[160];
        snprintf(head, sizeof(head), "%-24s ", l.unit.c_str());
        std::string t = head;
        if (l.state == WAITING)
            return t + "waiting";
        if (l.state == DONE)
            return t + l.result;
        t += "[" + position(l) + "] " + l.name;
        if (l.failed)
            t += " (" + std::to_string(l.failed) + " failed)";
        if (!l.prompt.empty()) {
            long left = (long)std::chrono::duration_cast<std::chrono::seconds>(
                            l.wait_end - std::chrono::steady_clock::now())
                            .count();
            t += "  >>> " + l.prompt + " (" + std::to_string(left > 0 ? left : 0) + " s left)";
        }
        return t;
    }
    // Called with mutex_ held.
    void draw()
    {
        if (!tty_)
            return;
        struct winsize ws;
        int rows = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 ? ws.ws_row : 24;
        int cols = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
        std::vector<std::string> shown;
        bool all = (int)lines_.size() <= rows - 3;
        int done = 0, passed = 0, waiting = 0;
        for (const line_t &l : lines_) {
            done += l.state == DONE;
            passed += l.state == DONE && l.result.compare(0, 4, "PASS") == 0;
            waiting += l.state == WAITING;
            if (all || l.state == RUNNING)
                shown.push_back(text_of(l));
        }
        if (!all)
            shown.push_back(std::to_string(done) + " done (" + std::to_string(passed) +
                            " passed), " + std::to_string(waiting) + " waiting");
        std::string out;
        if (drawn_ > 0)
            out += "\033[" + std::to_string(drawn_) + "A";
        for (std::string &s : shown) {
            if ((int)s.size() >= cols)
                s = s.substr(0, cols - 1);
            out += "\r\033[K" + s + "\n";
        }
        out += "\033[J";
        fwrite(out.data(), 1, out.size(), stdout);
        fflush(stdout);
        drawn_ = (int)shown.size();
    }
    void tick()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopped_) {
            wake_.wait_for(lock, std::chrono::seconds(1));
            if (!stopped_)
                draw();
        }
    }

    const bool tty_;
    const size_t steps_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<line_t> lines_; // guarded by mutex_
    int drawn_ = 0;             // lines on the screen, guarded by mutex_
    bool stopped_ = false;      // guarded by mutex_
    std::thread ticker_;
};

std::string default_run_name()
{
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char name[40];
    strftime(name, sizeof(name), "run-%Y%m%d-%H%M%S", &tm);
    return name;
}

bool make_dirs(const std::string &path)
{
    for (size_t at = 1; at <= path.size(); at++) {
        if (at == path.size() || path[at] == '/') {
            std::string part = path.substr(0, at);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

} // namespace

int line_batch_main(int argc, char **argv)
{
    const char *key_file = nullptr, *key_hex = nullptr, *script_path = nullptr,
               *data_path = nullptr;
    std::string folder_base = "ate-reports", run_name = default_run_name();
    long in_flight = 8, deadline_ms = -1;
    int opt;
    optind = 1;
    while ((opt = getopt(argc, argv, "+k:K:s:d:o:r:j:T:h")) != -1) {
        switch (opt) {
        case 'k':
            key_file = optarg;
            break;
        case 'K':
            key_hex = optarg;
            break;
        case 's':
            script_path = optarg;
            break;
        case 'd':
            data_path = optarg;
            break;
        case 'o':
            folder_base = optarg;
            break;
        case 'r':
            run_name = optarg;
            break;
        case 'j':
            in_flight = strtol(optarg, nullptr, 10);
            break;
        case 'T':
            deadline_ms = line_parse_duration(optarg);
            if (deadline_ms <= 0) {
                fprintf(stderr, "atecli run: -T wants a duration such as 90s or 5m\n");
                return RUN_USAGE;
            }
            break;
        default:
            usage();
            return RUN_USAGE;
        }
    }
    if ((key_file == nullptr) == (key_hex == nullptr) || !script_path || in_flight <= 0 ||
        in_flight > 1024) {
        usage();
        return RUN_USAGE;
    }
    auto refuse = [](const std::string &why) {
        fprintf(stderr, "atecli run: %s\n", why.c_str());
        return RUN_USAGE;
    };
    for (char c : run_name)
        if (!file_name_char(c))
            return refuse("the run's name '" + run_name +
                          "' names a folder: letters, digits, '.', '-', '_'");
    if (run_name.empty() || run_name[0] == '.')
        return refuse("the run's name must not be empty or begin with '.'");

    std::string error;
    if (!station_key_load(key_file, key_hex, &error))
        return refuse(error);
    script_t script;
    if (!line_script_load(script_path, &script, &error))
        return refuse(error);
    if (deadline_ms <= 0)
        deadline_ms = script.deadline_ms;
    data_t data;
    if (data_path && !line_data_load(data_path, &data, &error))
        return refuse(error);

    // the units, each with its row of the data file
    std::vector<std::string> targets(argv + optind, argv + argc);
    int unit_col = data.column("unit");
    if (targets.empty()) {
        if (unit_col < 0)
            return refuse("no units: name them, or give a data file with a column \"unit\"");
        for (const auto &row : data.rows)
            targets.push_back(row[unit_col]);
    }
    if (targets.empty())
        return refuse("no units");
    std::vector<unit_addr_t> units;
    std::vector<vars_t> vars;
    std::set<std::string> seen;
    for (const std::string &target : targets) {
        unit_addr_t u;
        if (!line_unit_parse(target, &u, &error))
            return refuse(error);
        if (!seen.insert(target).second)
            return refuse("unit " + target + " named twice");
        units.push_back(u);
        vars_t v;
        const std::vector<std::string> *row = nullptr;
        if (unit_col >= 0) {
            for (const auto &r : data.rows)
                if (r[unit_col] == target)
                    row = &r;
            if (!row)
                return refuse(data.path + " has no row for unit " + target);
        } else if (data_path) {
            if (data.rows.size() != targets.size())
                return refuse(std::to_string(targets.size()) + " units but " + data.path + " has " +
                              std::to_string(data.rows.size()) + " rows");
            row = &data.rows[units.size() - 1];
        }
        if (row)
            for (size_t c = 0; c < data.columns.size(); c++)
                v[data.columns[c]] = (*row)[c];
        v["UNIT"] = target;
        vars.push_back(v);
    }
    std::vector<std::string> names = data.columns;
    names.push_back("UNIT");
    if (!line_script_check_vars(script, names, data_path ? data.path : "the data (no -d given)",
                                &error))
        return refuse(error);
    for (size_t i = 0; i < units.size(); i++)
        for (const step_t &s : script.steps)
            if (line_expand(s.command, vars[i]).size() > ATE_BUF_SIZE)
                return refuse(script.path + ":" + std::to_string(s.command_line) +
                              ": the command for unit " + units[i].target + " is longer than " +
                              std::to_string(ATE_BUF_SIZE) + " bytes");

    // report file names: the serial number where the data has one
    std::vector<std::string> labels;
    std::set<std::string> taken;
    for (size_t i = 0; i < units.size(); i++) {
        auto sn = vars[i].find("SN");
        std::string base =
            file_safe(sn != vars[i].end() && !sn->second.empty() ? sn->second : units[i].target);
        if (base == "summary")
            base = "unit-summary";
        std::string label = base;
        for (int n = 2; taken.count(label); n++)
            label = base + "-" + std::to_string(n);
        taken.insert(label);
        labels.push_back(label);
    }

    batch_t batch;
    batch.run = run_name;
    batch.folder = folder_base + "/" + run_name;
    batch.script = script.path;
    batch.in_flight = (int)std::min<long>(in_flight, (long)units.size());
    if (!make_dirs(folder_base))
        return refuse(folder_base + ": " + strerror(errno));
    if (mkdir(batch.folder.c_str(), 0755) != 0)
        return refuse(batch.folder + ": " +
                      (errno == EEXIST ? "a run of that name exists already" : strerror(errno)));

    batch.units.resize(units.size());
    auto start = std::chrono::steady_clock::now();
    std::atomic<size_t> next{0};
    std::atomic<bool> write_failed{false};
    {
        progress_t progress(units, script.steps.size());
        std::mutex err_mutex;
        auto worker = [&]() {
            for (size_t i = next++; i < units.size(); i = next++) {
                progress.unit_started((int)i);
                unit_result_t r =
                    line_run_unit(script, units[i], vars[i], deadline_ms, (int)i, &progress);
                r.label = labels[i];
                std::string why;
                if (!line_write_whole(batch.folder, r.label + ".json", line_unit_json(batch, r),
                                      &why) ||
                    !line_write_whole(batch.folder, r.label + ".txt", line_unit_page(batch, r),
                                      &why)) {
                    std::lock_guard<std::mutex> lock(err_mutex);
                    fprintf(stderr, "atecli run: report of %s not written: %s\n",
                            units[i].target.c_str(), why.c_str());
                    write_failed = true;
                }
                progress.unit_done((int)i, r);
                batch.units[i] = std::move(r);
            }
        };
        std::vector<std::thread> workers;
        for (int t = 0; t < batch.in_flight; t++)
            workers.emplace_back(worker);
        for (std::thread &t : workers)
            t.join();
        progress.finish();
    }
    batch.elapsed_ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();

    std::string table = line_summary_table(batch);
    printf("\n%s", table.c_str());
    fflush(stdout);
    std::string why;
    if (!line_write_whole(batch.folder, "summary.json", line_summary_json(batch), &why) ||
        !line_write_whole(batch.folder, "summary.txt", table, &why)) {
        fprintf(stderr, "atecli run: batch summary not written: %s\n", why.c_str());
        write_failed = true;
    }
    int status = RUN_PASS;
    bool any_fail = false, any_unreachable = false;
    for (const unit_result_t &u : batch.units) {
        any_fail |= u.verdict == UNIT_FAIL;
        any_unreachable |= u.verdict == UNIT_UNREACHABLE;
    }
    if (any_fail || write_failed)
        status = RUN_FAIL;
    else if (any_unreachable)
        status = RUN_UNREACHABLE;
    return status;
}
