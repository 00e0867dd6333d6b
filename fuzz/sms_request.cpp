// Fuzz target "sms_request": one request of "auth.send.sms" as an SMS worker
// handles it: sms_parse_request, then send_sms whole (settings, interval,
// code, gateway URL, verdict, stored code, report), with https_post standing
// in for the gateways and the form handler (fuzz/verify_stubs.cpp).
//
// Fixture: a scratch root with four policies (JXT, Nexmo, a custom gateway,
// a custom gateway without fail feature), the test keys (a custom gateway)
// and the JXT host setting. Input: byte 0 picks the gateway's answer (bits
// 0-1: sent, refused with every fail feature, status 503, none), a code
// already stored for the phone (bits 2-3: none, 5 s ago, 40 s ago) and
// whether the form handler answers (bit 4); the rest is the request text as
// a worker takes it from the queue (it ends at its first NUL).
//
// Checks: the parser reads what the text says, field by field (the extra
// info and the phone exactly the text between the separators, within their
// widths; the policy id the number the text holds, and only one that fits);
// an unreadable text leaves an empty phone and the extra info as far as it
// goes. send_sms then makes exactly one report, "test~phone~result~extra"
// with phone and extra percent-encoded; at most one gateway request, none
// for an unreadable text, an unknown policy or (not for tests) a code stored
// less than 30 s ago; the request is the policy's URL with the phone
// percent-encoded in its place and the message with a 4-digit code; the
// result follows the answer (no answer: SMS_TIMEOUT; a gateway without fail
// feature: SMS_FAILED whatever it answered), and a code is stored (the one
// sent) exactly when the result is a success after a request; otherwise the
// stored code stays as it was.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "admitd.h"
#include "db.h"
#include "fuzz_check.h"
#include "fuzz_root.h"
#include "portal_auth.h"
#include "sms.h"
#include "smsuser.h"
#include "sys.h"
#include "verify_stubs.h"

namespace
{

struct Gateway {
    std::string head, tail; // the URL is head + phone encoded + tail + code
    bool has_fail_feature;
};

std::vector<std::pair<int, Gateway>> g_policies; // id -> its gateway

const char *const kAnswers[] = {
    "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\n\r\nqueued",
    "HTTP/1.1 200 OK\r\n\r\n-ERR \"error-text\":\"refused\"",
    "HTTP/1.1 503 Service Unavailable\r\n\r\nbusy",
    nullptr,
};
const int kAnswerResults[] = {SMS_SUCCESS, SMS_FAILED, SMS_TIMEOUT, SMS_TIMEOUT};
const int kStoredAges[] = {-1, 5, 40, -1}; /* -1: none stored */
const char kStoredCode[] = "9999";

int add_policy(int provider, const char *name, const char *pwd, const char *url, const char *fail)
{
    return fuzz::add_policy("sms", WEB_AUTH_TYPE_SMS, [&](db_val_t *v) {
        v[PORTAL_COL_SMS_PROVIDER].i = provider;
        v[PORTAL_COL_SMS_CONTENT].s = (char *)"code $$CODE$$";
        if (provider == SMS_PROVIDER_JXT) {
            v[PORTAL_COL_SMS_NAME].s = (char *)name;
            v[PORTAL_COL_SMS_PWD].s = (char *)pwd;
        } else if (provider == SMS_PROVIDER_NEXMO) {
            v[PORTAL_COL_SMS_KEY].s = (char *)name;
            v[PORTAL_COL_SMS_SECERCT].s = (char *)pwd;
        } else {
            v[PORTAL_COL_SMS_URL].s = (char *)url;
            v[PORTAL_COL_SMS_CODE_TYPE].s = (char *)"utf8";
            v[PORTAL_COL_SMS_FAIL_CODE].s = (char *)fail;
        }
    });
}

void setup()
{
    fuzz::scratch_root("fuzz-sms");
    g_smsuser_tb = get_smsuser_table();
    FUZZ_CHECK(g_smsuser_tb);
    const char *custom = "http://127.0.0.1:8080/send?to=$$PHONENUM$$&m=$$MSG$$";
    g_policies = {
        {add_policy(SMS_PROVIDER_JXT, "jx user", "Jx7&Secret", nullptr, nullptr),
         {"http://127.0.0.1:8009/sys_port/gateway/index.asp?id=jx%20user&pwd=Jx7%26Secret&to=",
          "&content=code%20", true}},
        {add_policy(SMS_PROVIDER_NEXMO, "nx-key", "Nx9/Secret", nullptr, nullptr),
         {"https://rest.nexmo.com/sms/json?type=unicode&api_key=nx-key&api_secret=Nx9%2FSecret"
          "&to=",
          "&from=X&text=code%20", true}},
        {add_policy(SMS_PROVIDER_CUSTOM, nullptr, nullptr, custom, "ERR"),
         {"http://127.0.0.1:8080/send?to=", "&m=code%20", true}},
        {add_policy(7, nullptr, nullptr, custom, ""),
         {"http://127.0.0.1:8080/send?to=", "&m=code%20", false}},
        {0, {"http://127.0.0.1:8080/t?p=", "&c=test%20", true}},
    };
    fuzz::set_setting("sms.jxt.host", "127.0.0.1");
    fuzz::set_setting("test.sms.provider", "3");
    fuzz::set_setting("test.sms.content", "test $$CODE$$");
    fuzz::set_setting("test.sms.api_url", "http://127.0.0.1:8080/t?p=$$PHONENUM$$&c=$$MSG$$");
    fuzz::set_setting("test.sms.encoding", "utf8");
    fuzz::set_setting("test.sms.fail_feature", "ERR");
}

const Gateway *gateway_of(int id)
{
    for (auto &p : g_policies)
        if (p.first == id)
            return &p.second;
    return nullptr;
}

struct Row {
    bool found = false;
    std::string code;
    int start = 0;
};

Row stored(const std::string &phone)
{
    Row r;
    db_row_t *row = g_smsuser_tb->find(g_smsuser_tb, SMSUSER_COL_PHONE, db_str(phone.c_str()));
    if (row) {
        r.found = true;
        r.code = row->values[SMSUSER_COL_CODE].s ? row->values[SMSUSER_COL_CODE].s : "";
        r.start = row->values[SMSUSER_COL_START_TIME].i;
        free(row);
    }
    return r;
}

/* The phone's stored code as the input chose: none, or one of that age. */
Row arrange(const std::string &phone, int age)
{
    g_smsuser_tb->del_by(g_smsuser_tb, SMSUSER_COL_PHONE, db_str(phone.c_str()));
    if (age >= 0) {
        db_val_t v[SMSUSER_COL_NUM];
        memset(v, 0, sizeof(v));
        v[SMSUSER_COL_PHONE].s = (char *)phone.c_str();
        v[SMSUSER_COL_CODE].s = (char *)kStoredCode;
        v[SMSUSER_COL_START_TIME].i = get_sys_uptime() - age;
        FUZZ_CHECK(g_smsuser_tb->add_or_replace(g_smsuser_tb, v));
    }
    Row r = stored(phone);
    FUZZ_CHECK(r.found == (age >= 0));
    return r;
}

bool same(const Row &a, const Row &b)
{
    return a.found == b.found && a.code == b.code && a.start == b.start;
}

bool all_digits(const std::string &s)
{
    return s.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned mode = data[0];
    const std::string text = fuzz::queued_request(data, size);
    fuzz::RequestText says = fuzz::read_request(text, 16);

    sms_request_t req;
    int ok = sms_parse_request(text.c_str(), &req);
    FUZZ_CHECK(ok == (int)says.whole);
    FUZZ_CHECK(req.extra == says.extra_read);
    FUZZ_CHECK(req.phone == says.key);
    FUZZ_CHECK(req.auth_id == says.id && req.test == (ok && says.id == 0));

    int age = kStoredAges[(mode >> 2) & 3];
    Row before;
    if (ok)
        before = arrange(says.key, age);
    fuzz::clear_posted();
    fuzz::gateway_answer = kAnswers[mode & 3];
    fuzz::report_answer = (mode & 16) ? nullptr : "HTTP/1.1 200 OK\r\n\r\nok";
    int t0 = get_sys_uptime();
    send_sms(text.c_str());
    int t1 = get_sys_uptime();

    std::vector<fuzz::Report> reports = fuzz::reports("auth.sms.result");
    std::vector<std::string> sent = fuzz::others();
    int result = fuzz::report_result(reports, req.test, says);

    const Gateway *gw = ok ? gateway_of(says.id) : nullptr;
    bool held_back = gw && !req.test && age >= 0 && age < 30;
    if (!gw || held_back) {
        FUZZ_CHECK(sent.empty());
        FUZZ_CHECK(result == (held_back ? SMS_SUCCESS : SMS_FAILED));
        if (ok)
            FUZZ_CHECK(same(stored(says.key), before));
        return 0;
    }
    FUZZ_CHECK(sent.size() == 1);
    const std::string &url = sent[0];
    std::string head = gw->head + fuzz::percent_encoded(says.key) + gw->tail;
    FUZZ_CHECK(url.size() == head.size() + 4 && url.compare(0, head.size(), head) == 0);
    std::string code = url.substr(head.size());
    FUZZ_CHECK(all_digits(code));
    /* without an answer there is nothing to judge, fail feature or not */
    int want = gw->has_fail_feature || !kAnswers[mode & 3] ? kAnswerResults[mode & 3] : SMS_FAILED;
    FUZZ_CHECK(result == want);
    Row after = stored(says.key);
    if (result == SMS_SUCCESS)
        FUZZ_CHECK(after.found && after.code == code && after.start >= t0 && after.start <= t1);
    else
        FUZZ_CHECK(same(after, before));
    return 0;
}
