#include "line_script.h"

#include "ate_mask.h"

#include <ctype.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <fstream>
#include <set>
#include <sstream>

namespace line
{

namespace
{

std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        e--;
    return s.substr(b, e - b);
}

bool valid_name(const std::string &s, bool allow_dash)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!isalnum((unsigned char)c) && c != '_' && !(allow_dash && (c == '-' || c == '.')))
            return false;
    return true;
}

} // namespace

long line_parse_duration(const std::string &s)
{
    size_t digits = 0;
    while (digits < s.size() && isdigit((unsigned char)s[digits]))
        digits++;
    if (digits == 0 || digits > 9)
        return -1;
    long n = strtol(s.substr(0, digits).c_str(), nullptr, 10);
    std::string unit = s.substr(digits);
    if (unit == "ms")
        return n;
    if (unit == "s")
        return n * 1000;
    if (unit == "m")
        return n * 60000;
    return -1;
}

namespace
{

long parse_duration(const std::string &s)
{
    return line_parse_duration(s);
}

int parse_count(const std::string &s)
{
    if (s.empty() || s.size() > 3)
        return -1;
    for (char c : s)
        if (!isdigit((unsigned char)c))
            return -1;
    return atoi(s.c_str());
}

struct parser_t {
    script_t *script;
    std::string *error;
    int line = 0;
    std::set<std::string> seen; // fields given in the current step

    bool fail(const std::string &what)
    {
        *error = script->path + ":" + std::to_string(line) + ": " + what;
        return false;
    }

    bool header_field(const std::string &field, const std::string &value)
    {
        if (field == "secret") {
            std::istringstream words(value);
            std::string w;
            while (words >> w) {
                if (!valid_name(w, false))
                    return fail("'" + w + "' is not a variable name");
                script->secrets.push_back(w);
            }
            return script->secrets.empty() ? fail("'secret' wants variable names") : true;
        }
        if (field == "deadline") {
            script->deadline_ms = parse_duration(value);
            return script->deadline_ms > 0 ? true : fail("'deadline' wants a duration such as 90s or 5m");
        }
        if (field == "timeout") {
            script->timeout_ms = parse_duration(value);
            return script->timeout_ms > 0 ? true
                                          : fail("'timeout' wants a duration such as 500ms, 3s or 2m");
        }
        if (field == "retries") {
            script->retries = parse_count(value);
            return script->retries >= 0 ? true : fail("'retries' wants a number from 0 to 999");
        }
        return false; // not a header field
    }

    bool step_field(step_t &step, const std::string &field, const std::string &value)
    {
        if (field != "field" && !seen.insert(field).second)
            return fail("'" + field + "' given twice in step '" + step.name + "'");
        if (field == "command") {
            if (value.empty())
                return fail("'command' is empty");
            step.command = value;
            step.command_line = line;
        } else if (field == "expect") {
            std::string kind = value.substr(0, value.find(' '));
            std::string rest = value.size() > kind.size() ? trim(value.substr(kind.size())) : "";
            step.expect_line = line;
            if (kind == "success" && rest.empty()) {
                step.expect = EXPECT_SUCCESS;
            } else if (kind == "text" && !rest.empty()) {
                step.expect = EXPECT_SUCCESS_TEXT;
                step.expect_text = rest;
                // the pattern as it will be used, with each variable's place
                // taken by a plain word
                std::string probe = rest;
                for (const std::string &v : line_vars_used(rest))
                    probe = line_expand(probe, {{v, "x"}});
                pattern_t re;
                std::string why;
                if (!re.compile(probe, &why))
                    return fail("'expect text' has a bad pattern: " + why);
            } else if (kind == "error") {
                step.expect = EXPECT_ERROR;
                step.expect_text = rest;
            } else {
                return fail("'expect' wants 'success', 'text PATTERN', 'error' or 'error TEXT'");
            }
        } else if (field == "timeout") {
            step.timeout_ms = parse_duration(value);
            if (step.timeout_ms <= 0)
                return fail("'timeout' wants a duration such as 500ms, 3s or 2m");
        } else if (field == "retries") {
            step.retries = parse_count(value);
            if (step.retries < 0)
                return fail("'retries' wants a number from 0 to 999");
        } else if (field == "critical") {
            if (value != "yes" && value != "no")
                return fail("'critical' wants yes or no");
            step.critical = value == "yes";
        } else if (field == "prompt") {
            if (value.empty())
                return fail("'prompt' is empty");
            step.prompt = value;
        } else if (field == "wait") {
            step.wait_ms = parse_duration(value);
            if (step.wait_ms <= 0)
                return fail("'wait' wants a duration such as 30s");
        } else if (field == "parse") {
            if (value == "factory")
                step.parse = PARSE_FACTORY;
            else if (value == "pairs")
                step.parse = PARSE_PAIRS;
            else
                return fail("'parse' wants factory or pairs");
        } else if (field == "field") {
            size_t sp = value.find(' ');
            std::string name = value.substr(0, sp);
            if (!valid_name(name, false) || sp == std::string::npos)
                return fail("'field' wants a field name and a value");
            step.fields.push_back({line, name, trim(value.substr(sp))});
        } else {
            return fail("unknown field '" + field + "'");
        }
        return true;
    }

    bool finish_step(const step_t &step)
    {
        int at = line;
        line = step.line;
        bool ok = true;
        if (step.command.empty())
            ok = fail("step '" + step.name + "' has no command");
        else if (step.prompt.empty() != (step.wait_ms == 0))
            ok = fail("step '" + step.name + "' wants both 'prompt' and 'wait', or neither");
        else if (!step.fields.empty() && step.parse == PARSE_NONE)
            ok = fail("step '" + step.name + "' checks fields but parses nothing ('parse')");
        line = at;
        return ok;
    }
};

const char *const kStepFields[] = {"command", "expect", "critical", "prompt", "wait", "parse", "field"};

} // namespace

bool line_script_load(const std::string &path, script_t *script, std::string *error)
{
    *script = script_t();
    script->path = path;
    error->clear();
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    parser_t p{script, error};
    std::set<std::string> names;
    std::string raw;
    bool in_step = false;
    while (std::getline(in, raw)) {
        p.line++;
        std::string text = trim(raw);
        if (text.empty() || text[0] == '#')
            continue;
        size_t sp = text.find_first_of(" \t");
        std::string field = text.substr(0, sp);
        std::string value = sp == std::string::npos ? "" : trim(text.substr(sp));
        if (field == "step") {
            if (in_step && !p.finish_step(script->steps.back()))
                return false;
            if (!valid_name(value, true))
                return p.fail("'step' wants a name of letters, digits, '-', '_' or '.'");
            if (!names.insert(value).second)
                return p.fail("step '" + value + "' named twice");
            step_t step;
            step.line = p.line;
            step.name = value;
            script->steps.push_back(step);
            p.seen.clear();
            in_step = true;
            continue;
        }
        if (!in_step) {
            if (p.header_field(field, value))
                continue;
            if (!error->empty())
                return false;
            for (const char *f : kStepFields)
                if (field == f)
                    return p.fail("'" + field + "' outside a step (begin one with 'step NAME')");
            return p.fail("unknown field '" + field + "'");
        }
        if (field == "secret" || field == "deadline")
            return p.fail("'" + field + "' belongs before the first step");
        if (!p.step_field(script->steps.back(), field, value))
            return false;
    }
    if (in_step && !p.finish_step(script->steps.back()))
        return false;
    if (script->steps.empty()) {
        *error = path + ": no steps";
        return false;
    }
    return true;
}

int data_t::column(const std::string &name) const
{
    for (size_t i = 0; i < columns.size(); i++)
        if (columns[i] == name)
            return (int)i;
    return -1;
}

bool line_data_load(const std::string &path, data_t *data, std::string *error)
{
    *data = data_t();
    data->path = path;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<std::string>> records;
    std::vector<int> record_lines;
    std::vector<std::string> record;
    std::string cell;
    bool quoted = false, any = false;
    int line = 1;
    auto end_record = [&]() {
        if (any || !cell.empty() || !record.empty()) {
            record.push_back(cell);
            records.push_back(record);
            record_lines.push_back(line);
        }
        record.clear();
        cell.clear();
        any = false;
    };
    for (size_t i = 0; i < all.size(); i++) {
        char c = all[i];
        if (quoted) {
            if (c == '"' && i + 1 < all.size() && all[i + 1] == '"') {
                cell += '"';
                i++;
            } else if (c == '"') {
                quoted = false;
            } else {
                if (c == '\n')
                    line++;
                cell += c;
            }
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ',') {
            record.push_back(cell);
            cell.clear();
            any = true;
        } else if (c == '\n') {
            end_record();
            line++;
        } else if (c != '\r') {
            cell += c;
        }
    }
    if (quoted) {
        *error = path + ":" + std::to_string(line) + ": a quoted cell is not closed";
        return false;
    }
    end_record();
    if (records.empty()) {
        *error = path + ": no header row";
        return false;
    }
    for (std::string &name : records[0]) {
        name = trim(name);
        if (!valid_name(name, false)) {
            *error = path + ":1: column '" + name + "' is not a variable name";
            return false;
        }
    }
    data->columns = records[0];
    for (size_t r = 1; r < records.size(); r++) {
        if (records[r].size() != data->columns.size()) {
            *error = path + ":" + std::to_string(record_lines[r]) + ": " +
                     std::to_string(records[r].size()) + " cells, the header has " +
                     std::to_string(data->columns.size());
            return false;
        }
        data->rows.push_back(records[r]);
    }
    return true;
}

pattern_t::~pattern_t()
{
    if (re_) {
        regfree(static_cast<regex_t *>(re_));
        delete static_cast<regex_t *>(re_);
    }
}

bool pattern_t::compile(const std::string &text, std::string *error)
{
    regex_t *re = new regex_t;
    int rc = regcomp(re, text.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        char why[256];
        regerror(rc, re, why, sizeof(why));
        *error = why;
        delete re;
        return false;
    }
    re_ = re;
    return true;
}

bool pattern_t::found_in(const std::string &text) const
{
    return re_ && regexec(static_cast<const regex_t *>(re_), text.c_str(), 0, nullptr, 0) == 0;
}

std::vector<std::string> line_vars_used(const std::string &text)
{
    std::vector<std::string> names;
    for (size_t at = text.find("${"); at != std::string::npos; at = text.find("${", at + 2)) {
        size_t end = text.find('}', at + 2);
        if (end == std::string::npos)
            break;
        names.push_back(text.substr(at + 2, end - at - 2));
    }
    return names;
}

std::string line_expand(const std::string &text, const vars_t &vars, bool regex)
{
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t open = text.find("${", at);
        size_t end = open == std::string::npos ? open : text.find('}', open + 2);
        if (end == std::string::npos) {
            out += text.substr(at);
            break;
        }
        out += text.substr(at, open - at);
        auto it = vars.find(text.substr(open + 2, end - open - 2));
        if (it == vars.end()) {
            out += text.substr(open, end + 1 - open);
        } else if (regex) {
            for (char c : it->second) {
                if (strchr("\\^$.|?*+()[]{}", c) && c != '\0')
                    out += '\\';
                out += c;
            }
        } else {
            out += it->second;
        }
        at = end + 1;
    }
    return out;
}

bool line_script_check_vars(const script_t &script, const std::vector<std::string> &names,
                            const std::string &source, std::string *error)
{
    std::set<std::string> known(names.begin(), names.end());
    auto check = [&](const std::string &text, int line) {
        for (const std::string &v : line_vars_used(text)) {
            if (!known.count(v)) {
                *error = script.path + ":" + std::to_string(line) + ": ${" + v + "} is not a column of " +
                         source;
                return false;
            }
        }
        return true;
    };
    for (const step_t &s : script.steps) {
        if (!check(s.command, s.command_line) || !check(s.expect_text, s.expect_line) ||
            !check(s.prompt, s.line))
            return false;
        for (const field_check_t &f : s.fields)
            if (!check(f.value, f.line))
                return false;
    }
    return true;
}

masker_t::masker_t(const script_t &script, const vars_t &vars) : names_(script.secrets)
{
    for (const auto &[name, value] : vars)
        if (is_secret_name(name) && !value.empty())
            values_.push_back(value);
}

bool masker_t::is_secret_name(const std::string &name) const
{
    if (ate_is_secret_name(name.c_str()))
        return true;
    // a column that looks like a pass phrase is kept secret even when the
    // script forgot to declare it
    for (const char *hint : {"PW", "PASS", "KEY", "SECRET"})
        if (strcasestr(name.c_str(), hint))
            return true;
    for (const std::string &n : names_)
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

std::string masker_t::operator()(const std::string &text) const
{
    std::vector<const char *> values;
    for (const std::string &v : values_)
        values.push_back(v.c_str());
    std::string out(text.size() * 7 + 64, '\0');
    ate_mask_with_values(text.c_str(), values.data(), values.size(), out.data(), out.size());
    out.resize(strlen(out.c_str()));
    return out;
}

} // namespace line
