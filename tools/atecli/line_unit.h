// One unit on the line: its address, the station's link to it, and the run
// of a factory script against it.
#ifndef ATECLI_LINE_UNIT_H
#define ATECLI_LINE_UNIT_H

#include "line_script.h"

#include <stdint.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

namespace line
{

// "ADDRESS", "ADDRESS:PORT", "NETNS/ADDRESS" or "NETNS/ADDRESS:PORT"; NETNS
// names a network namespace of /run/netns (as "ip netns add" makes them), in
// which the station's socket for that unit is made.
struct unit_addr_t {
    std::string target;
    std::string netns; // "" for the station's own namespace
    std::string address;
    int port = 7329;
};

bool line_unit_parse(const std::string &target, unit_addr_t *unit, std::string *error);

// A UDP socket to one unit, connected to its address, so that only its
// replies come in. Not thread-safe: one link per unit, used by one thread.
class link_t
{
  public:
    link_t() = default;
    ~link_t();
    link_t(const link_t &) = delete;
    link_t &operator=(const link_t &) = delete;

    bool open(const unit_addr_t &unit, std::string *error);

    // Sends the command and waits up to timeout_ms for a reply. True with the
    // reply's text (up to its first zero byte) when one came; false with
    // *why saying what happened otherwise. Replies left over from earlier
    // commands are dropped before sending.
    bool exchange(const std::string &command, long timeout_ms, std::string *reply,
                  std::string *why);

  private:
    int fd_ = -1;
};

enum step_verdict_t { STEP_PASS, STEP_FAIL, STEP_NOT_RUN };
enum unit_verdict_t { UNIT_PASS, UNIT_FAIL, UNIT_UNREACHABLE };

const char *line_step_verdict_str(step_verdict_t v);
const char *line_unit_verdict_str(unit_verdict_t v);

// Every text here is masked already.
struct step_result_t {
    std::string name;
    std::string command;
    std::string answer; // the last reply, control bytes written as \xNN
    step_verdict_t verdict = STEP_NOT_RUN;
    std::string reason; // why it failed
    bool critical = true;
    int attempts = 0;
    long elapsed_ms = 0;
    parse_kind_t parse = PARSE_NONE;
    std::vector<std::pair<std::string, std::string>> parsed; // fields of the answer
};

struct unit_result_t {
    unit_addr_t unit;
    std::string label;                                     // names its report files
    std::vector<std::pair<std::string, std::string>> data; // its row of the data file
    unit_verdict_t verdict = UNIT_FAIL;
    std::string failed_step; // the first failed step, "" when none
    std::string reason;
    struct timespec started = {0, 0}; // wall clock
    long elapsed_ms = 0;
    std::vector<step_result_t> steps;
    int exit_status() const; // 0 pass, 1 fail, 3 unreachable
};

// Told of a unit's progress, from the thread that runs it.
class observer_t
{
  public:
    virtual ~observer_t() = default;
    virtual void step_started(int unit, int step, const std::string &name,
                              const std::string &prompt, long wait_ms) = 0;
    virtual void step_done(int unit, int step, const step_result_t &result) = 0;
};

// The fields of a factory report or of a NAME=value;... answer, in order.
// Values of secret names come out as they stand; mask them before showing.
std::vector<std::pair<std::string, std::string>> line_parse_answer(parse_kind_t kind,
                                                                   const std::string &text);

// Runs the script against one unit. vars holds its variables (its row of
// the data file and UNIT). deadline_ms bounds the whole run.
unit_result_t line_run_unit(const script_t &script, const unit_addr_t &unit, const vars_t &vars,
                            long deadline_ms, int index, observer_t *observer);

} // namespace line

#endif
