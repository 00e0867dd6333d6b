/* The pages a guest sees, as whole HTML documents. Every text from outside
 * (policy names, what the guest typed, the page first asked for) is escaped.
 * Result pages carry the code they show in an element with id "result" and
 * a data-code attribute, for scripts and tests. */
#ifndef PORTALWEB_PAGES_H
#define PORTALWEB_PAGES_H

#include "pending.h"

#include <string>
#include <vector>

namespace web
{

/* Form targets of the pages. */
extern const char *const kLoginPath;  /* POST: log in */
extern const char *const kCodePath;   /* POST: send me a code */
extern const char *const kResultPath; /* GET ?t=TOKEN: the answer so far */

struct PolicyView {
    int id = 0;
    int type = 0; /* web_auth_type_t */
    std::string name;
};

/* The message shown for a login's result code (auth_res_type_t) under a
 * policy of the type. */
std::string auth_result_text(int code, int type);
/* The message shown for a code request's result (0 sent, 1 no answer from
 * the gateway or server, 2 failed). */
std::string code_result_text(pending_kind_t kind, int code, const std::string &address);

/* The router's start page: the login page of every policy. */
std::string index_page(const std::vector<PolicyView> &policies);
/* The login page of the policy; notice (when given) is shown above the form
 * as a refusal, and the sentence of reason (session_end_text; unknown words
 * show none) in an element with id "reason" and a data-reason attribute. */
std::string login_page(const PolicyView &p, const std::string &next, const std::string &notice = "",
                       const std::string &reason = "");
/* The sentence for why the last session ended: "expired", "quota", "idle"
 * or "kicked"; "" for any other word. */
std::string session_end_text(const std::string &reason);
/* While the callback has not come: reloads itself every second. */
std::string waiting_page(const std::string &token, const Pending &e);
/* No callback within the wait: says so, offers to look again. */
std::string no_answer_page(const std::string &token, const PolicyView &p, const Pending &e);
/* The answer to a login. */
std::string login_result_page(const PolicyView &p, const Pending &e);
/* The answer to a code request: the form for the code when it was sent. */
std::string code_result_page(const PolicyView &p, const Pending &e);
/* The form for the code of an SMS or e-mail login, with a refusal of what
 * was typed. */
std::string code_entry_page(const PolicyView &p, bool sms, const std::string &address,
                            const std::string &next, const std::string &notice);
/* A refusal that has no form of its own. */
std::string error_page(const std::string &title, const std::string &message);

/* The login page path of a policy, with the page to go on to. */
std::string login_url(int policy, const std::string &next);

} // namespace web

#endif
