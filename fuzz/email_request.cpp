// Fuzz target "email_request": one request of "auth.send.email" as an
// e-mail worker handles it: email_parse_request and the address check
// mail_address_ok, then email_handle_request whole (address, settings, code,
// mail text, stored code, report), with send_mail and https_post standing in
// for the SMTP server and the form handler.
//
// Fixture: a scratch root with two policies (one whose template holds the
// code placeholder, one whose template lacks it) and the test keys. Input:
// byte 0 picks what send_mail returns (bit 0), whether a code is already
// stored for the address (bit 1) and whether the form handler answers
// (bit 2); the rest is the request text as a worker takes it from the queue
// (it ends at its first NUL).
//
// Checks: the parser reads what the text says (the extra info and the
// address exactly the text between the separators, within their widths; the
// policy id the number the text holds, and only one that fits);
// mail_address_ok accepts an address (and the whole text taken as one)
// exactly when it has one "@" with text on both sides and no control byte,
// space, angle bracket or quote. email_handle_request drops an unreadable
// text without a mail or a report; otherwise it makes exactly one report,
// "test~address~result~extra" percent-encoded; a mail goes out only to a
// usable address (accepted, at most 32 characters) of a known policy whose
// template holds the placeholder, at most one, to the address as read, with
// the template's code and "\r\n"; the result is what send_mail said, and the
// code is stored with the policy's share count exactly when it succeeded.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "admitd.h"
#include "db.h"
#include "email.h"
#include "email_send.h"
#include "fuzz_check.h"
#include "fuzz_root.h"
#include "mail.h"
#include "portal_auth.h"
#include "sys.h"
#include "verify_stubs.h"

namespace
{

struct Policy {
    int id;
    std::string content_head; // the mail text before the code; empty: no mail
    int user_max;
};

std::vector<Policy> g_policies;

struct Mail {
    std::string address;
    PORTAL_MAIL_CFG cfg;
};
std::vector<Mail> g_mails;
int g_send_result;

const char kStoredCode[] = "999999";
const int kStoredShares = 5;

int add_policy(const char *content, int user_max)
{
    return fuzz::add_policy("email", WEB_AUTH_TYPE_EMAIL, [&](db_val_t *v) {
        v[PORTAL_COL_EMAIL_MAX_USER].i = user_max;
        v[PORTAL_COL_EMAIL_ACCOUNT].s = (char *)"portal@example.org";
        v[PORTAL_COL_EMAIL_PWD].s = (char *)"M41l-Secret";
        v[PORTAL_COL_EMAIL_SERVER].s = (char *)"127.0.0.1";
        v[PORTAL_COL_EMAIL_PORT].i = 2525;
        v[PORTAL_COL_EMAIL_CONTENT].s = (char *)content;
    });
}

void setup()
{
    fuzz::scratch_root("fuzz-email");
    g_emailuser_tb = get_email_table();
    FUZZ_CHECK(g_emailuser_tb);
    g_policies = {
        {add_policy("code $$CODE$$", 2), "code ", 2},
        {add_policy("no code here", 1), "", 1},
        {0, "test ", -1},
    };
    fuzz::set_setting("test.email.content", "test $$CODE$$");
    fuzz::set_setting("test.email.max_user", "-1");
    fuzz::set_setting("test.email.user_name", "test@example.org");
    fuzz::set_setting("test.email.smtp_server", "127.0.0.1");
    fuzz::set_setting("test.email.smtp_port", "2525");
}

const Policy *policy_of(int id)
{
    for (const Policy &p : g_policies)
        if (p.id == id)
            return &p;
    return nullptr;
}

/* One "@" with text on both sides, and no byte that cannot stand in a
 * header or an SMTP command as it is. */
bool address_ok(const std::string &a)
{
    for (unsigned char c : a)
        if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"' || c == '\'')
            return false;
    size_t at = a.find('@');
    return at != std::string::npos && at > 0 && at + 1 < a.size() &&
           a.find('@', at + 1) == std::string::npos;
}

struct Row {
    bool found = false;
    std::string code;
    int shares = 0, delete_time = 0;
};

Row stored(const std::string &address)
{
    Row r;
    db_row_t *row =
        g_emailuser_tb->find(g_emailuser_tb, EMAIL_COL_ACCOUNT, db_str(address.c_str()));
    if (row) {
        r.found = true;
        r.code = row->values[EMAIL_COL_CODE].s ? row->values[EMAIL_COL_CODE].s : "";
        r.shares = row->values[EMAIL_COL_SHARE_COUNT].i;
        r.delete_time = row->values[EMAIL_COL_DELETE_TIME].i;
        free(row);
    }
    return r;
}

Row arrange(const std::string &address, bool with_code)
{
    g_emailuser_tb->del_by(g_emailuser_tb, EMAIL_COL_ACCOUNT, db_str(address.c_str()));
    if (with_code) {
        db_val_t v[EMAIL_COL_NUM];
        memset(v, 0, sizeof(v));
        v[EMAIL_COL_ACCOUNT].s = (char *)address.c_str();
        v[EMAIL_COL_CODE].s = (char *)kStoredCode;
        v[EMAIL_COL_SHARE_COUNT].i = kStoredShares;
        v[EMAIL_COL_DELETE_TIME].i = get_sys_uptime() + 100;
        FUZZ_CHECK(g_emailuser_tb->add_or_replace(g_emailuser_tb, v));
    }
    Row r = stored(address);
    FUZZ_CHECK(r.found == with_code);
    return r;
}

bool same(const Row &a, const Row &b)
{
    return a.found == b.found && a.code == b.code && a.shares == b.shares &&
           a.delete_time == b.delete_time;
}

} // namespace

extern "C" int __wrap_send_mail(PORTAL_MAIL_CFG *cfg, const char *address)
{
    FUZZ_CHECK(cfg && address);
    g_mails.push_back({address, *cfg});
    return g_send_result;
}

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
    FUZZ_CHECK(mail_address_ok(text.c_str()) == (int)address_ok(text));
    fuzz::RequestText says = fuzz::read_request(text, 63);

    email_request_t req;
    int ok = email_parse_request(text.c_str(), &req);
    FUZZ_CHECK(ok == (int)says.whole);
    FUZZ_CHECK(req.extra == says.extra_read);
    if (ok) {
        FUZZ_CHECK(req.address == says.key);
        FUZZ_CHECK(req.policy_id == says.id && req.test == (says.id == 0));
        FUZZ_CHECK(mail_address_ok(req.address) == (int)address_ok(says.key));
    }

    Row before;
    if (ok)
        before = arrange(says.key, mode & 2);
    fuzz::clear_posted();
    fuzz::report_answer = (mode & 4) ? nullptr : "HTTP/1.1 200 OK\r\n\r\nok";
    g_mails.clear();
    g_send_result = (mode & 1) ? EMAIL_FAILED : EMAIL_SUCCESS;
    int t0 = get_sys_uptime();
    email_handle_request(text.c_str());
    int t1 = get_sys_uptime();

    std::vector<fuzz::Report> reports = fuzz::reports("auth.email.result");
    FUZZ_CHECK(fuzz::others().empty());
    if (!ok) {
        FUZZ_CHECK(reports.empty() && g_mails.empty());
        return 0;
    }
    int result = fuzz::report_result(reports, req.test, says);

    const Policy *p = policy_of(says.id);
    bool mailed = address_ok(says.key) && says.key.size() <= 32 && p && !p->content_head.empty();
    Row after = stored(says.key);
    if (!mailed) {
        FUZZ_CHECK(g_mails.empty() && result == EMAIL_FAILED && same(after, before));
        return 0;
    }
    FUZZ_CHECK(g_mails.size() == 1);
    const Mail &m = g_mails[0];
    FUZZ_CHECK(m.address == says.key);
    std::string content = m.cfg.content;
    const std::string &head = p->content_head;
    FUZZ_CHECK(content.size() == head.size() + 6 + 2 && content.compare(0, head.size(), head) == 0);
    std::string code = content.substr(head.size(), 6);
    FUZZ_CHECK(code.find_first_not_of("0123456789") == std::string::npos);
    FUZZ_CHECK(content.compare(head.size() + 6, 2, "\r\n") == 0);
    FUZZ_CHECK(m.cfg.user_max == p->user_max);
    FUZZ_CHECK(strcmp(m.cfg.subject, "Verification Code") == 0);
    FUZZ_CHECK(result == g_send_result);
    if (result == EMAIL_SUCCESS)
        FUZZ_CHECK(after.found && after.code == code && after.shares == p->user_max &&
                   after.delete_time >= t0 + 3600 && after.delete_time <= t1 + 3600);
    else
        FUZZ_CHECK(same(after, before));
    return 0;
}
