// Factory scripts and per-unit data files of `atecli run`.
//
// A script is a text file of lines "FIELD value"; docs/ate.md describes the
// format. line_script_load reads and checks the whole file before anything
// is sent: every mistake is reported with its line number. A data file is
// CSV with a header row of variable names and one row per unit.
#ifndef ATECLI_LINE_SCRIPT_H
#define ATECLI_LINE_SCRIPT_H

#include <map>
#include <string>
#include <vector>

namespace line
{

// What a step's answer must be.
enum expect_kind_t {
    EXPECT_SUCCESS,      // "success", or "success:" with text that is not a failed-pair list
    EXPECT_SUCCESS_TEXT, // "success:" with text in which the pattern (POSIX extended) is found
    EXPECT_ERROR,        // "error:", with exactly the given text when one is given
};

// How a step's answer text is parsed into the report.
enum parse_kind_t {
    PARSE_NONE,
    PARSE_FACTORY, // the factory report (Kelvo_mfg htmlVersionInfo)
    PARSE_PAIRS,   // NAME=value;... (the port report, Kelvo_mfg LanWanInfo)
};

// One "field NAME VALUE" check of a parsed answer.
struct field_check_t {
    int line;
    std::string name;
    std::string value; // with ${VARIABLES}
};

struct step_t {
    int line = 0; // of its "step" line
    std::string name;
    std::string command; // with ${VARIABLES}
    int command_line = 0;
    expect_kind_t expect = EXPECT_SUCCESS;
    std::string expect_text; // the pattern or the error text, with ${VARIABLES}
    int expect_line = 0;
    long timeout_ms = -1; // -1: the script's default
    int retries = -1;     // -1: the script's default
    bool critical = true;
    std::string prompt; // a human action waited for, with ${VARIABLES}
    long wait_ms = 0;   // how long the station waits for it; 0: no wait
    parse_kind_t parse = PARSE_NONE;
    std::vector<field_check_t> fields;
};

struct script_t {
    std::string path;
    std::vector<std::string> secrets; // variables whose values are masked
    long timeout_ms = 3000;           // default of a step's time-out
    int retries = 0;                  // default of a step's retries
    long deadline_ms = 300000;        // a unit's whole run
    std::vector<step_t> steps;
};

// Reads and checks a script. On a mistake returns false with *error as
// "PATH:LINE: what is wrong".
bool line_script_load(const std::string &path, script_t *script, std::string *error);

// "500ms", "3s", "2m" in milliseconds; -1 for anything else.
long line_parse_duration(const std::string &text);

// The data file: its column names and its rows (each as long as the header).
struct data_t {
    std::string path;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    int column(const std::string &name) const; // index, or -1
};

bool line_data_load(const std::string &path, data_t *data, std::string *error);

using vars_t = std::map<std::string, std::string>;

// A compiled pattern (POSIX extended regular expression).
class pattern_t
{
  public:
    pattern_t() = default;
    ~pattern_t();
    pattern_t(const pattern_t &) = delete;
    pattern_t &operator=(const pattern_t &) = delete;
    // False with *error when the text is not a pattern.
    bool compile(const std::string &text, std::string *error);
    bool found_in(const std::string &text) const;

  private:
    void *re_ = nullptr; // regex_t
};

// The ${NAME}s a text uses, in order of appearance.
std::vector<std::string> line_vars_used(const std::string &text);
// The text with every ${NAME} replaced by its value; with regex set, each
// value is escaped so that it matches itself in a pattern. Unknown names
// stay as they are (line_script_check_vars refuses them beforehand).
std::string line_expand(const std::string &text, const vars_t &vars, bool regex = false);

// Refuses a script that uses a variable the names do not hold: false with
// *error as "PATH:LINE: ...".
bool line_script_check_vars(const script_t &script, const std::vector<std::string> &names,
                            const std::string &source, std::string *error);

// Texts masked before they leave the station (reports and terminal): the
// values of the secret variables wherever they stand, and the values of
// WPA_PW and MeshPW as the agent masks them. Secret variables are those the
// script declares with "secret", and any whose name holds PW, PASS, KEY or
// SECRET (any case).
class masker_t
{
  public:
    masker_t() = default;
    masker_t(const script_t &script, const vars_t &vars);
    std::string operator()(const std::string &text) const;
    bool is_secret_name(const std::string &name) const;

  private:
    std::vector<std::string> names_;
    std::vector<std::string> values_;
};

} // namespace line

#endif
