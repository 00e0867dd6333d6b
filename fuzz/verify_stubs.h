// Shared by the fuzz targets of the code senders (sms_request,
// email_request): the stand-in for https_post, which records every URL
// requested and answers from what the input chose, the reading of the
// result report the senders send to the web server's form handler, and the
// fixture and input steps both targets take.
#ifndef FUZZ_VERIFY_STUBS_H
#define FUZZ_VERIFY_STUBS_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "db.h"

namespace fuzz
{

// Sets a configuration key; a failure fails the check.
void set_setting(const char *key, const char *value);

// Adds a portal policy named name of the auth type, valid for an hour, with
// the columns fill sets besides; its id (a failure fails the check).
int add_policy(const char *name, int auth_type, const std::function<void(db_val_t *)> &fill);

// The request text of an input as a worker takes it from the queue: the
// bytes after the input's first byte (the mode), up to the first NUL.
std::string queued_request(const uint8_t *data, size_t size);

// Every URL given to https_post since the last clear, in order.
extern std::vector<std::string> posted;
// The answers https_post gives: to the form handler (the report) and to
// everything else (a gateway). Null: no answer.
extern const char *report_answer;
extern const char *gateway_answer;

void clear_posted();

// The bytes percent-encoded as the senders must encode them: every byte but
// A-Z a-z 0-9 - _ . ~ as "%XX" (upper-case hex).
std::string percent_encoded(const std::string &text);

// One result report: "test~key~result~extra" after the report's URL head.
struct Report {
    std::string test, key, result, extra; // key and extra as sent (encoded)
};

// The reports among the posted URLs for msg ("auth.sms.result", ...); a URL
// of the form handler that is not a well-formed report fails the check.
std::vector<Report> reports(const char *msg);

// The posted URLs that are not for the form handler.
std::vector<std::string> others();

// What a request text "extra~key~policy id..." says, read field by field:
// the extra info (1 to 99 bytes before the first "~"), the key (1 to
// key_width bytes before the second "~") and the policy id (blanks, a sign,
// decimal digits, a number that fits an int; what follows is not looked at).
// whole: all three are there. extra_read: what a reader of the first field
// gets whatever follows it (the bytes before the first "~", cut to 99).
struct RequestText {
    bool whole = false;
    std::string extra_read, key;
    int id = 0;
};
RequestText read_request(const std::string &text, size_t key_width);

// Checks that exactly one report was made and that it is the one for the
// request: the test flag, the key and the extra info as read, encoded, and
// a one-digit result; that result.
int report_result(const std::vector<Report> &reports, bool test, const RequestText &says);

} // namespace fuzz

#endif
