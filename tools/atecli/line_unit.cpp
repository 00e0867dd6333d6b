#include "line_unit.h"

#include "ate_cipher.h"
#include "ate_types.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace line
{

namespace
{

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t)
        .count();
}

long ms_until(clock_type::time_point t)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(t - clock_type::now())
        .count();
}

bool starts_with(const std::string &s, const char *prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// A reply as a person can read it: control bytes and bytes above 0x7e as \xNN.
std::string printable(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += (char)c;
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// The socket made from a thread of its own that enters the namespace, so
// that no thread of the station is left in another namespace.
int socket_in_netns(const std::string &netns, std::string *error)
{
    int fd = -1;
    std::thread maker([&]() {
        std::string path = "/run/netns/" + netns;
        int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) {
            *error = "network namespace " + netns + ": " + strerror(errno);
            return;
        }
        if (setns(ns, CLONE_NEWNET) != 0) {
            *error = "network namespace " + netns + ": " + strerror(errno);
        } else {
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                *error = std::string("socket: ") + strerror(errno);
        }
        close(ns);
    });
    maker.join();
    return fd;
}

} // namespace

bool line_unit_parse(const std::string &target, unit_addr_t *unit, std::string *error)
{
    *unit = unit_addr_t();
    unit->target = target;
    std::string rest = target;
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        unit->netns = rest.substr(0, slash);
        rest = rest.substr(slash + 1);
        if (unit->netns.empty() || unit->netns == "." || unit->netns == ".." ||
            rest.find('/') != std::string::npos) {
            *error = "unit " + target + ": wants NETNS/ADDRESS with a namespace name";
            return false;
        }
    }
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        std::string port = rest.substr(colon + 1);
        char *end = nullptr;
        long p = strtol(port.c_str(), &end, 10);
        if (port.empty() || *end || p <= 0 || p > 65535) {
            *error = "unit " + target + ": bad port";
            return false;
        }
        unit->port = (int)p;
        rest = rest.substr(0, colon);
    }
    struct in_addr a;
    if (inet_pton(AF_INET, rest.c_str(), &a) != 1) {
        *error = "unit " + target + ": " + rest + " is not an IPv4 address";
        return false;
    }
    unit->address = rest;
    return true;
}

link_t::~link_t()
{
    if (fd_ >= 0)
        close(fd_);
}

bool link_t::open(const unit_addr_t &unit, std::string *error)
{
    fd_ = unit.netns.empty() ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)
                             : socket_in_netns(unit.netns, error);
    if (fd_ < 0) {
        if (error->empty())
            *error = std::string("socket: ") + strerror(errno);
        return false;
    }
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof(peer));
    peer.sin_family = AF_INET;
    peer.sin_port = htons((uint16_t)unit.port);
    inet_pton(AF_INET, unit.address.c_str(), &peer.sin_addr);
    if (connect(fd_, reinterpret_cast<struct sockaddr *>(&peer), sizeof(peer)) != 0) {
        *error = "connect to " + unit.address + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool link_t::exchange(const std::string &command, long timeout_ms, std::string *reply,
                      std::string *why)
{
    std::vector<uint8_t> buf(ATE_CIPHER_BUF_SIZE + 16, 0), text(ATE_CIPHER_BUF_SIZE + 17, 0);
    // a late reply to an earlier, timed-out command must not pass for this one
    while (recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT) >= 0 || errno == ECONNREFUSED) {
    }

    size_t length = (command.size() + 15) / 16 * 16;
    std::vector<uint8_t> plain(length + 16, 0), cipher(length + 16, 0);
    memcpy(plain.data(), command.data(), command.size());
    AesCbcEncrypt128(plain.data(), cipher.data(), length);
    bool refused = false;
    if (send(fd_, cipher.data(), length, 0) != (ssize_t)length) {
        if (errno != ECONNREFUSED) {
            *why = std::string("send: ") + strerror(errno);
            return false;
        }
        refused = true;
    }
    auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        long left = ms_until(until);
        if (left <= 0)
            break;
        struct pollfd pfd = {fd_, POLLIN, 0};
        int ready = poll(&pfd, 1, (int)left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t got = recv(fd_, buf.data(), ATE_CIPHER_BUF_SIZE, MSG_DONTWAIT);
        if (got < 0) {
            // nothing listens on the unit's port (yet): wait on for the rest
            // of the time-out, it may be starting
            if (errno == ECONNREFUSED)
                refused = true;
            continue;
        }
        size_t rounded = ((size_t)got + 15) / 16 * 16;
        memset(text.data(), 0, text.size());
        AesCbcDecrypt128(buf.data(), text.data(), rounded);
        *reply = reinterpret_cast<const char *>(text.data());
        return true;
    }
    *why = "no reply within " + std::to_string(timeout_ms) + " ms" +
           (refused ? " (nothing listens on the unit's port)" : "");
    return false;
}

const char *line_step_verdict_str(step_verdict_t v)
{
    switch (v) {
    case STEP_PASS:
        return "pass";
    case STEP_FAIL:
        return "fail";
    case STEP_NOT_RUN:
        break;
    }
    return "not run";
}

const char *line_unit_verdict_str(unit_verdict_t v)
{
    switch (v) {
    case UNIT_PASS:
        return "pass";
    case UNIT_FAIL:
        return "fail";
    case UNIT_UNREACHABLE:
        break;
    }
    return "unreachable";
}

int unit_result_t::exit_status() const
{
    return verdict == UNIT_PASS ? 0 : verdict == UNIT_FAIL ? 1 : 3;
}

namespace
{

// The factory report's names in their order; the WAN list ("WAN%dMAC")
// stands between LANMAC and LANGUAGEINFO.
const char *const kFactoryFields[] = {"HV",
                                      "SV",
                                      "LANMAC",
                                      "LANGUAGEINFO",
                                      "SSID",
                                      "PIN",
                                      "WPA_PW",
                                      "DATA",
                                      "COUNTRY",
                                      "MAXPOWER",
                                      "MAXPOWER_2G",
                                      "MAXPOWER_5G",
                                      "SN",
                                      "RFTestFlag",
                                      "ThroughputTestFlag",
                                      "FinishTestFlag",
                                      "BootWaitFlag",
                                      "MeshID",
                                      "MeshPW",
                                      "MeshGroupSn"};

// At text[at], "NAME=" for a name of the report (a WAN entry included);
// the name's length, or 0.
size_t factory_name_at(const std::string &text, size_t at)
{
    for (const char *name : kFactoryFields) {
        size_t n = strlen(name);
        if (text.compare(at, n, name) == 0 && at + n < text.size() && text[at + n] == '=')
            return n;
    }
    if (text.compare(at, 3, "WAN") == 0) {
        size_t i = at + 3;
        while (i < text.size() && isdigit((unsigned char)text[i]))
            i++;
        if (i > at + 3 && text.compare(i, 4, "MAC=") == 0)
            return i + 3 - at;
    }
    return 0;
}

} // namespace

std::vector<std::pair<std::string, std::string>> line_parse_answer(parse_kind_t kind,
                                                                   const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> fields;
    if (kind == PARSE_FACTORY) {
        // a value may hold ";" (a pass phrase): a field ends only where the
        // next name of the report follows
        size_t at = 0;
        while (at < text.size()) {
            size_t n = factory_name_at(text, at);
            if (n == 0)
                break;
            size_t value = at + n + 1, end = value;
            while (end < text.size() && !(text[end] == ';' && factory_name_at(text, end + 1)))
                end++;
            fields.emplace_back(text.substr(at, n), text.substr(value, end - value));
            at = end + 1;
        }
    } else if (kind == PARSE_PAIRS) {
        size_t at = 0;
        while (at <= text.size()) {
            size_t end = text.find(';', at);
            if (end == std::string::npos)
                end = text.size();
            std::string piece = text.substr(at, end - at);
            size_t eq = piece.find('=');
            if (eq != std::string::npos && eq > 0)
                fields.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
            at = end + 1;
        }
    }
    return fields;
}

namespace
{

struct judged_t {
    bool pass;
    std::string reason;
};

judged_t judge(const step_t &step, const std::string &reply, const vars_t &vars,
               const masker_t &masker, std::vector<std::pair<std::string, std::string>> *parsed)
{
    // what a unit sent is shown masked and with its control bytes escaped,
    // so that no unit writes to the station's terminal
    auto mask = [&masker](const std::string &text) { return printable(masker(text)); };
    bool ok_plain = reply == "success", ok_text = starts_with(reply, "success:");
    bool is_error = starts_with(reply, "error:");
    if (!ok_plain && !ok_text && !is_error)
        return {false, "the reply is no answer of the protocol: the unit holds another key, or "
                       "is not a factory agent"};
    std::string text = ok_text ? reply.substr(8) : is_error ? reply.substr(6) : "";
    switch (step.expect) {
    case EXPECT_SUCCESS:
        if (is_error)
            return {false, text.empty() ? "the unit answered error:"
                                        : "the unit answered error:" + mask(text)};
        if (starts_with(text, "error:"))
            return {false, "the unit did not take these pairs: " + mask(text.substr(6))};
        break;
    case EXPECT_SUCCESS_TEXT: {
        if (is_error)
            return {false, "the unit answered error:" + mask(text)};
        pattern_t re;
        std::string why;
        if (!re.compile(line_expand(step.expect_text, vars, true), &why))
            return {false, "the pattern does not compile with this unit's values: " + why};
        if (!ok_text || !re.found_in(text))
            return {false,
                    "the answer does not match " + mask(line_expand(step.expect_text, vars))};
        break;
    }
    case EXPECT_ERROR: {
        if (!is_error)
            return {false, "the unit answered success where an error was expected"};
        std::string want = line_expand(step.expect_text, vars);
        if (!want.empty() && text != want)
            return {false,
                    "the unit answered error:" + mask(text) + ", expected error:" + mask(want)};
        break;
    }
    }
    if (step.parse != PARSE_NONE && !is_error) {
        *parsed = line_parse_answer(step.parse, text);
        if (parsed->empty())
            return {false, "the answer holds no fields to parse"};
        for (const field_check_t &f : step.fields) {
            std::string want = line_expand(f.value, vars);
            const std::string *got = nullptr;
            for (const auto &[name, value] : *parsed)
                if (name == f.name)
                    got = &value;
            if (!got)
                return {false, "the answer has no field " + f.name};
            if (*got != want) {
                if (masker.is_secret_name(f.name))
                    return {false, "field " + f.name + " is not the one written"};
                return {false, "field " + f.name + " is '" + mask(*got) + "', expected '" +
                                   mask(want) + "'"};
            }
        }
    }
    return {true, ""};
}

void sleep_ms(long ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

unit_result_t line_run_unit(const script_t &script, const unit_addr_t &unit, const vars_t &vars,
                            long deadline_ms, int index, observer_t *observer)
{
    masker_t mask(script, vars);
    unit_result_t result;
    result.unit = unit;
    clock_gettime(CLOCK_REALTIME, &result.started);
    auto start = clock_type::now();
    auto deadline = start + std::chrono::milliseconds(deadline_ms);
    for (const auto &[name, value] : vars)
        if (name != "UNIT")
            result.data.emplace_back(name, mask.is_secret_name(name) && !value.empty()
                                               ? std::string("******")
                                               : mask(value));

    link_t link;
    std::string error;
    bool open = link.open(unit, &error);
    bool answered = false, stopped = false;
    result.verdict = UNIT_PASS;
    if (!open) {
        result.verdict = UNIT_UNREACHABLE;
        result.reason = error;
        stopped = true;
    }
    for (size_t i = 0; i < script.steps.size(); i++) {
        const step_t &step = script.steps[i];
        step_result_t r;
        r.name = step.name;
        r.critical = step.critical;
        r.parse = step.parse;
        std::string command = line_expand(step.command, vars);
        r.command = mask(command);
        if (stopped) {
            result.steps.push_back(r);
            continue;
        }
        long timeout = step.timeout_ms > 0 ? step.timeout_ms : script.timeout_ms;
        int retries = step.retries >= 0 ? step.retries : script.retries;
        if (observer)
            observer->step_started(index, (int)i, step.name, mask(line_expand(step.prompt, vars)),
                                   step.wait_ms);
        auto step_start = clock_type::now();
        // a step that waits for a person repeats its command until the
        // answer is right or the wait is over; others try 1 + retries times
        auto wait_end =
            step.wait_ms > 0
                ? std::min(deadline, step_start + std::chrono::milliseconds(step.wait_ms))
                : deadline;
        bool pass = false, replied = false;
        for (int attempt = 0;; attempt++) {
            long left = ms_until(step.wait_ms > 0 ? wait_end : deadline);
            if (left <= 0) {
                if (attempt == 0 || ms_until(deadline) <= 0)
                    r.reason = "the unit's deadline of " + std::to_string(deadline_ms / 1000) +
                               " s passed" + (r.reason.empty() ? "" : " (" + r.reason + ")");
                else
                    r.reason += " (waited " + std::to_string(step.wait_ms / 1000) + " s)";
                break;
            }
            r.attempts++;
            std::string reply, why;
            if (link.exchange(command, std::min(timeout, left), &reply, &why)) {
                replied = answered = true;
                r.answer = printable(mask(reply));
                std::vector<std::pair<std::string, std::string>> parsed;
                judged_t j = judge(step, reply, vars, mask, &parsed);
                r.parsed.clear();
                for (const auto &[name, value] : parsed)
                    r.parsed.emplace_back(name, mask.is_secret_name(name) && !value.empty()
                                                    ? std::string("******")
                                                    : printable(mask(value)));
                pass = j.pass;
                r.reason = j.reason;
            } else {
                r.reason = why;
            }
            if (pass)
                break;
            if (step.wait_ms == 0 && attempt >= retries)
                break;
            // an answer that came at once is not asked again at once
            if (replied)
                sleep_ms(std::min(step.wait_ms > 0 ? 500L : 200L, ms_until(wait_end)));
        }
        r.elapsed_ms = ms_since(step_start);
        r.verdict = pass ? STEP_PASS : STEP_FAIL;
        if (pass)
            r.reason.clear();
        if (observer)
            observer->step_done(index, (int)i, r);
        if (!pass) {
            if (!answered) {
                result.verdict = UNIT_UNREACHABLE;
                result.reason = "the unit never answered: " + r.reason;
                stopped = true;
            } else {
                if (result.failed_step.empty()) {
                    result.failed_step = step.name;
                    result.reason = r.reason;
                }
                result.verdict = UNIT_FAIL;
                if (step.critical || ms_until(deadline) <= 0)
                    stopped = true;
            }
        }
        result.steps.push_back(r);
    }
    result.elapsed_ms = ms_since(start);
    return result;
}

} // namespace line
