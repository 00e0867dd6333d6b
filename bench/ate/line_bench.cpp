// ate_line_bench: one station (`atecli run`) against a line of units, each a
// real agent with its own root and driver in a network namespace of its own
// at the same LAN address, with the 20-step example script. Prints, for each
// bound on the units in flight, the batch's wall time, the slowest unit's
// time and the station's peak memory.
//
//   ate_line_bench [-n UNITS] [-j IN_FLIGHT[,IN_FLIGHT...]] [-p MS]   (50; 1,8,50; 1000)
//
// Each batch gets a fresh line of units. An operator presses each unit's
// reset button MS after the station asks for it (watching the station's
// plain output), as a person at the line would; with -p 0 the buttons are
// pressed before the batch and the check passes at once, which leaves only
// the devices' quick answers and the station's own work. Fails only when it
// cannot run: a unit that does not come up, or a batch in which a unit does
// not pass.
#include "line_rig.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace
{

// Presses each unit's button press_ms after the station's ACTION line for
// it appears in the station's output file, until stop is set.
void operator_at_the_line(const std::string &log,
                          const std::vector<std::unique_ptr<line_rig::Unit>> &line, long press_ms,
                          const std::atomic<bool> &stop)
{
    using clock = std::chrono::steady_clock;
    std::map<std::string, size_t> by_target;
    for (size_t i = 0; i < line.size(); i++)
        by_target[line[i]->target()] = i;
    std::map<size_t, clock::time_point> due;
    std::set<size_t> pressed;
    while (!stop) {
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);) {
            size_t at = l.find(": step ");
            if (at == std::string::npos || l.find(" reset-button: ACTION: ") == std::string::npos)
                continue;
            auto it = by_target.find(l.substr(0, at));
            if (it != by_target.end() && !due.count(it->second))
                due[it->second] = clock::now() + std::chrono::milliseconds(press_ms);
        }
        for (const auto &[unit, when] : due)
            if (!pressed.count(unit) && clock::now() >= when) {
                line[unit]->rig.iofctl("press");
                pressed.insert(unit);
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct run_figures_t {
    int status = -1;
    double wall_s = 0;
    long peak_kb = 0;
    double slowest_s = 0;
    int passed = 0;
};

run_figures_t run_station(const std::vector<std::string> &argv, const std::string &log)
{
    run_figures_t f;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        FILE *out = fopen(log.c_str(), "w");
        if (out) {
            dup2(fileno(out), STDOUT_FILENO);
            dup2(fileno(out), STDERR_FILENO);
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid)
        return f;
    f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    f.peak_kb = ru.ru_maxrss;
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    int units = 50;
    long press_ms = 1000;
    std::vector<int> in_flight = {1, 8, 50};
    int opt;
    while ((opt = getopt(argc, argv, "n:j:p:")) != -1) {
        if (opt == 'p') {
            press_ms = atol(optarg);
        } else if (opt == 'n') {
            units = atoi(optarg);
        } else if (opt == 'j') {
            in_flight.clear();
            std::stringstream list(optarg);
            for (std::string j; std::getline(list, j, ',');)
                in_flight.push_back(atoi(j.c_str()));
        } else {
            fprintf(stderr,
                    "usage: ate_line_bench [-n UNITS] [-j IN_FLIGHT[,IN_FLIGHT...]] [-p MS]\n");
            return 2;
        }
    }
    if (units <= 0 || in_flight.empty() || press_ms < 0)
        return 2;

    harness::TempRoot scratch(false);
    std::string script = std::string(ATE_SOURCE_DIR) + "/tools/atecli/examples/final-test.ate";
    int rc = 0;
    printf("%d units, each an agent in its own namespace at %s; the operator presses %s\n", units,
           line_rig::kLanIp,
           press_ms > 0
               ? ("each reset button " + std::to_string(press_ms) + " ms after the prompt").c_str()
               : "the reset buttons before the batch");
    printf("%-10s %8s %8s %10s %12s\n", "in flight", "units", "passed", "batch", "slowest unit");
    for (int j : in_flight) {
        std::vector<std::unique_ptr<line_rig::Unit>> line(units);
        std::mutex failed_mutex;
        std::string failed;
        {
            std::vector<std::thread> makers;
            for (int t = 0; t < 8; t++)
                makers.emplace_back([&, t]() {
                    for (int i = t; i < units; i += 8) {
                        try {
                            line[i] = std::make_unique<line_rig::Unit>(line_rig::UNIT_GOOD);
                            if (press_ms == 0 && line[i]->rig.iofctl("press") != 0)
                                throw std::runtime_error("the reset button of unit " +
                                                         std::to_string(i) + " took no press");
                        } catch (const std::exception &e) {
                            std::lock_guard<std::mutex> lock(failed_mutex);
                            failed = e.what();
                        }
                    }
                });
            for (std::thread &t : makers)
                t.join();
        }
        if (!failed.empty()) {
            fprintf(stderr, "ate_line_bench: %s\n", failed.c_str());
            return 1;
        }
        std::string data = line_rig::data_header();
        for (int i = 0; i < units; i++)
            data += line_rig::data_row(line[i]->target(), i + 1);
        scratch.write("/units.csv", data);

        std::string run = "j" + std::to_string(j);
        std::vector<std::string> args = {harness::bin("atecli"),
                                         "run",
                                         "-k",
                                         line[0]->rig.file(ate_rig::kKeyFile),
                                         "-s",
                                         script,
                                         "-d",
                                         scratch.file("/units.csv"),
                                         "-o",
                                         scratch.file("/reports"),
                                         "-r",
                                         run,
                                         "-j",
                                         std::to_string(j)};
        std::string log = scratch.file("/" + run + ".log");
        std::atomic<bool> stop{false};
        std::thread person;
        if (press_ms > 0)
            person = std::thread([&]() { operator_at_the_line(log, line, press_ms, stop); });
        run_figures_t f = run_station(args, log);
        stop = true;
        if (person.joinable())
            person.join();
        cJSON *summary = cJSON_Parse(scratch.read("/reports/" + run + "/summary.json").c_str());
        cJSON *u;
        cJSON_ArrayForEach(u, cJSON_GetObjectItem(summary, "units"))
        {
            f.slowest_s = std::max(
                f.slowest_s, cJSON_GetNumberValue(cJSON_GetObjectItem(u, "elapsed_ms")) / 1000);
            f.passed +=
                strcmp(cJSON_GetStringValue(cJSON_GetObjectItem(u, "verdict")), "pass") == 0;
        }
        cJSON_Delete(summary);
        printf("%-10d %8d %8d %8.2f s %10.2f s   station peak RSS %.1f MiB\n", j, units, f.passed,
               f.wall_s, f.slowest_s, f.peak_kb / 1024.0);
        fflush(stdout);
        if (f.status != 0 || f.passed != units) {
            fprintf(stderr, "ate_line_bench: the batch with %d in flight ended with %d:\n%s", j,
                    f.status, scratch.read("/" + run + ".log").c_str());
            rc = 1;
        }
    }
    return rc;
}
