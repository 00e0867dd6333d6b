#include "pages.h"

#include "admitd.h"
#include "form.h"
#include "portal_auth.h"

#include <ctype.h>

namespace web
{

const char *const kLoginPath = "/goform/portalLogin";
const char *const kCodePath = "/goform/portalCode";
const char *const kResultPath = "/goform/portalResult";

namespace
{

// Embedded in each page, so a guest's browser needs no second request for it. The classes ok, fail
// and wait are the ones result_line, notice_line and waiting_page write.
const char kStyle[] =
    "body{margin:0;font-family:system-ui,sans-serif;background:#eef2f6;color:#1d2733}"
    "main{max-width:26rem;margin:3rem auto;padding:2rem;background:#fff;border-radius:12px;"
    "box-shadow:0 4px 18px rgba(0,0,0,.08)}"
    "h1{font-size:1.5rem;margin:0 0 .3rem}"
    ".sub{color:#5b6675;margin:0 0 1.5rem}"
    "label{display:block;margin:.8rem 0 .3rem;font-weight:600}"
    "input{box-sizing:border-box;width:100%;padding:.6rem;font-size:1rem;border:1px solid #b8c2cc;"
    "border-radius:6px}"
    "button{margin-top:1.2rem;width:100%;padding:.7rem;font-size:1rem;font-weight:600;color:#fff;"
    "background:#1f6feb;border:0;border-radius:6px;cursor:pointer}"
    ".ok,.fail,.wait{padding:.8rem 1rem;border-radius:6px;margin:0 0 1rem}"
    ".ok{background:#e3f6e8;color:#145c2c}.fail{background:#fdecec;color:#8a1c1c}"
    ".wait{background:#eef3fb;color:#23436e}"
    "a{color:#1f6feb}ul{padding-left:1.2rem}li{margin:.4rem 0}"
    "footer{color:#8893a0;font-size:.8rem;margin-top:1.5rem}";

// Escapes the title but inserts the body as it is: callers must escape whatever text they put into
// the body.
std::string document(const std::string &title, const std::string &body, int refresh_s = 0,
                     const std::string &refresh_url = "")
{
    std::string head = "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
    // With 1 and "/goform/portalResult?t=abc" the content is "1;url=/goform/portalResult?t=abc".
    // The default of 0 leaves the tag out.
    if (refresh_s > 0)
        head += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(refresh_s) +
                ";url=" + html_escape(refresh_url) + "\">";
    return head + "<title>" + html_escape(title) + "</title><style>" + kStyle +
           "</style></head><body><main>" + body +
           "<footer>Guest Wi-Fi of this router</footer></main></body></html>";
}

// Just the value is escaped; name goes in raw and has to be a literal.
std::string hidden(const std::string &name, const std::string &value)
{
    return "<input type=\"hidden\" name=\"" + name + "\" value=\"" + html_escape(value) + "\">";
}

// Only value may hold guest text. The name, label, type and extra attributes are written
// unescaped, so they must be fixed markup.
std::string field(const std::string &name, const std::string &label, const std::string &type,
                  const std::string &extra = "", const std::string &value = "")
{
    return "<label for=\"" + name + "\">" + label + "</label><input id=\"" + name + "\" name=\"" +
           name + "\" type=\"" + type + "\" required " + extra +
           (value.empty() ? "" : " value=\"" + html_escape(value) + "\"") + ">";
}

// The numeric code goes into data-code beside the sentence, so a reader of the page need not parse
// the wording.
std::string result_line(bool ok, int code, const std::string &text)
{
    return std::string("<p id=\"result\" class=\"") + (ok ? "ok" : "fail") + "\" data-code=\"" +
           std::to_string(code) + "\">" + html_escape(text) + "</p>";
}

std::string notice_line(const std::string &text)
{
    return text.empty() ? "" : "<p id=\"notice\" class=\"fail\">" + html_escape(text) + "</p>";
}

// The name comes back unescaped: document() escapes it for the title, but headings and links must
// do so themselves.
std::string policy_title(const PolicyView &p)
{
    return p.name.empty() ? "Guest Wi-Fi" : p.name;
}

// The words have to read well both in brackets on the index page and after "Log in to use this
// network:" on the login page.
const char *type_word(int type)
{
    switch (type) {
    case WEB_AUTH_TYPE_PASSWORD:
        return "account and password";
    case WEB_AUTH_TYPE_NO_PASSWORD:
        return "one-key access";
    case WEB_AUTH_TYPE_SMS:
        return "a code by SMS";
    case WEB_AUTH_TYPE_EMAIL:
        return "a code by e-mail";
    default:
        return "no known way";
    }
}

/* The form of the policy's first step: log in (with the account name
 * filled in when given), or ask for a code. */
std::string first_form(const PolicyView &p, const std::string &next, const std::string &user = "")
{
    // These two fields carry the policy and the wanted address through the POST; without them the
    // next request would have to find both elsewhere.
    std::string keep = hidden("id", std::to_string(p.id)) + hidden("next", next);
    switch (p.type) {
    case WEB_AUTH_TYPE_PASSWORD:
        return std::string("<form id=\"login\" data-type=\"account\" method=\"post\" action=\"") +
               kLoginPath + "\">" + keep +
               field("user", "User name", "text", "maxlength=\"32\" autocomplete=\"username\"",
                     user) +
               field("password", "Password", "password",
                     "maxlength=\"32\" autocomplete=\"current-password\"") +
               "<button type=\"submit\">Log in</button></form>";
    case WEB_AUTH_TYPE_NO_PASSWORD:
        return std::string("<form id=\"login\" data-type=\"onekey\" method=\"post\" action=\"") +
               kLoginPath + "\">" + keep +
               "<p>Accept the terms of use of this network and go online with one click.</p>"
               "<button type=\"submit\">Connect</button></form>";
    // This type and the next post to kCodePath, since a code must be requested before there is
    // anything to log in with.
    case WEB_AUTH_TYPE_SMS:
        return std::string("<form id=\"code\" data-type=\"sms\" method=\"post\" action=\"") +
               kCodePath + "\">" + keep +
               field("phone", "Phone number", "tel", "maxlength=\"16\" autocomplete=\"tel\"") +
               "<button type=\"submit\">Send me a code</button></form>";
    case WEB_AUTH_TYPE_EMAIL:
        return std::string("<form id=\"code\" data-type=\"email\" method=\"post\" action=\"") +
               kCodePath + "\">" + keep +
               field("email", "E-mail address", "email",
                     "maxlength=\"63\" autocomplete=\"email\"") +
               "<button type=\"submit\">Send me a code</button></form>";
    // An unknown type gets a notice and no form, so nothing can be submitted for it.
    default:
        return "<p id=\"notice\" class=\"fail\">This network's login is not set up (unknown login "
               "type " +
               std::to_string(p.type) + ").</p>";
    }
}

/* The form of the second step of SMS and e-mail logins. */
std::string code_form(const PolicyView &p, bool sms, const std::string &address,
                      const std::string &next)
{
    // The address is repeated as a hidden field under the name first_form used, so it arrives
    // together with the code. The link below returns to the login page, where another code can be
    // requested.
    return std::string("<form id=\"login\" data-type=\"") + (sms ? "sms" : "email") +
           "\" method=\"post\" action=\"" + kLoginPath + "\">" +
           hidden("id", std::to_string(p.id)) + hidden("next", next) +
           hidden(sms ? "phone" : "email", address) +
           field("code", "Code", "text",
                 "inputmode=\"numeric\" maxlength=\"32\" autocomplete=\"one-time-code\"") +
           "<button type=\"submit\">Log in</button></form>" + "<p><a href=\"" +
           html_escape(login_url(p.id, next)) + "\">Send a new code</a></p>";
}

/* A link to the page first asked for, when it is a web address. */
std::string next_link(const std::string &next)
{
    if (next.compare(0, 7, "http://") != 0 && next.compare(0, 8, "https://") != 0)
        return "<p>You can now open any web page.</p>";
    return "<p><a id=\"next\" href=\"" + html_escape(next) + "\">Continue to " + html_escape(next) +
           "</a></p>";
}

std::string result_url(const std::string &token)
{
    // The token is added without percent-encoding, so it must consist of characters that may stand
    // in a query as they are.
    return std::string(kResultPath) + "?t=" + token;
}

} // namespace

std::string login_url(int policy, const std::string &next)
{
    std::string enc;
    static const char digits[] = "0123456789ABCDEF";
    // unsigned char is needed twice: isalnum is undefined for negative values other than EOF, and
    // c >> 4 must be an index from 0 to 15. For ':' (0x3A) the digits are 3 and A, giving "%3A".
    for (unsigned char c : next) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            enc += (char)c;
        } else {
            enc += '%';
            enc += digits[c >> 4];
            enc += digits[c & 15];
        }
    }
    std::string url = "/authManage/webpage_showpic.html?ID=" + std::to_string(policy);
    return next.empty() ? url : url + "?data=" + enc;
}

std::string auth_result_text(int code, int type)
{
    // Picks the wording for a refused password; the other login types have no password, so their
    // guests are sent back to the login page instead.
    bool account = type == WEB_AUTH_TYPE_PASSWORD || type == WEB_AUTH_TYPE_MIN;
    switch (code) {
    case AUTH_RES_OK:
        return "You are online.";
    case AUTH_RES_TIEOUT:
        return "The login timed out. Please try again.";
    case AUTH_RES_INTERNEL:
        return "The router could not complete your login (internal error). Please try again.";
    case AUTH_RES_PWD_ERR:
        return account ? "The user name or the password is wrong."
                       : "The router did not accept this login request. Please start again from "
                         "the login page.";
    case AUTH_RES_EXPIRED:
        return "This account has expired.";
    case AUTH_RES_REACH_OL_LIMIT:
        // The same limit is worded by type: uses of a code for e-mail, users online for the rest.
        return type == WEB_AUTH_TYPE_EMAIL
                   ? "This code has already been used as often as it may be."
                   : "This account already has as many users online as it allows.";
    case AUTH_RES_ONLINE:
        return "This device is already online.";
    case AUTH_RES_VERIFY_CODE_ERR:
        return "The code is wrong or has expired.";
    default:
        return "The router answered with an unknown result (code " + std::to_string(code) + ").";
    }
}

// The address is put into the sentence unescaped; code_result_page passes the result through
// result_line, which escapes it.
std::string code_result_text(pending_kind_t kind, int code, const std::string &address)
{
    bool sms = kind == PENDING_SMS;
    switch (code) {
    case 0:
        return "A code was sent to " + address + ". Enter it below.";
    case 1:
        return sms ? "The SMS gateway did not answer. Please try again in a moment."
                   : "The mail server did not answer. Please try again in a moment.";
    case 2:
        return sms ? "The code could not be sent. Check the phone number and try again."
                   : "The code could not be sent. Check the e-mail address and try again.";
    default:
        return "The router answered with an unknown result (code " + std::to_string(code) + ").";
    }
}

std::string index_page(const std::vector<PolicyView> &policies)
{
    std::string body = "<h1>Guest Wi-Fi</h1><p class=\"sub\">Login pages of this router</p>";
    if (policies.empty())
        return document("Guest Wi-Fi", body + "<p>No portal policy is set up.</p>");
    body += "<ul>";
    // An empty next makes login_url leave out the data field, so these links carry the policy id
    // alone.
    for (auto &p : policies)
        body += "<li><a href=\"" + html_escape(login_url(p.id, "")) + "\">" +
                html_escape(policy_title(p)) + "</a> (" + type_word(p.type) + ")</li>";
    return document("Guest Wi-Fi", body + "</ul>");
}

std::string login_page(const PolicyView &p, const std::string &next, const std::string &notice,
                       const std::string &reason)
{
    std::string why = session_end_text(reason);
    std::string body = "<h1>" + html_escape(policy_title(p)) + "</h1>" +
                       (why.empty() ? ""
                                    : "<p id=\"reason\" data-reason=\"" + reason + "\">" +
                                          html_escape(why) + "</p>") +
                       "<p class=\"sub\">Log in to use this network: " + type_word(p.type) +
                       ".</p>" + notice_line(notice) + first_form(p, next);
    return document(policy_title(p), body);
}

// The refresh asks for the result path with the same token after one second, so the token is what
// ties the reloads to the request.
std::string waiting_page(const std::string &token, const Pending &e)
{
    std::string what = e.kind == PENDING_LOGIN ? "Checking your login" : "Sending your code";
    return document(what,
                    "<h1>" + what + "</h1><p id=\"waiting\" class=\"wait\">" + what +
                        "&hellip; this page reloads by itself.</p>",
                    1, result_url(token));
}

std::string no_answer_page(const std::string &token, const PolicyView &p, const Pending &e)
{
    // data-code is "none" here, which cannot be confused with the numbers result_line writes.
    std::string body = "<h1>" + html_escape(policy_title(p)) + "</h1>" +
                       "<p id=\"result\" class=\"fail\" data-code=\"none\">The router has not "
                       "answered your " +
                       (e.kind == PENDING_LOGIN ? "login" : "code request") +
                       " yet.</p><p><a href=\"" + html_escape(result_url(token)) +
                       "\">Look again</a> or <a href=\"" + html_escape(login_url(p.id, e.next)) +
                       "\">start again</a>.</p>";
    return document(policy_title(p), body);
}

// The result decides what follows the message: a link onward, the code form again, or the first
// step again.
std::string login_result_page(const PolicyView &p, const Pending &e)
{
    std::string text = auth_result_text(e.result, e.type);
    std::string body = "<h1>" + html_escape(policy_title(p)) + "</h1>";
    if (e.result == AUTH_RES_OK)
        return document("Online", body + result_line(true, e.result, text) + next_link(e.next));
    body += result_line(false, e.result, text);
    // Shown as a failure, yet followed by the onward link: a device that is already online has no
    // use for another form.
    if (e.result == AUTH_RES_ONLINE)
        return document(policy_title(p), body + next_link(e.next));
    // A mistyped code can be corrected at once because the address is kept. With an empty address
    // code_form would have nothing to send back, so the first step is shown instead.
    if (e.result == AUTH_RES_VERIFY_CODE_ERR && !e.address.empty())
        return document(policy_title(p),
                        body + code_form(p, e.type == WEB_AUTH_TYPE_SMS, e.address, e.next));
    // The user name is filled in again for account logins; the password has to be retyped.
    return document(policy_title(p), body + first_form(p, e.next, e.user));
}

std::string code_result_page(const PolicyView &p, const Pending &e)
{
    std::string text = code_result_text(e.kind, e.result, e.address);
    std::string body = "<h1>" + html_escape(policy_title(p)) + "</h1>" +
                       result_line(e.result == 0, e.result, text);
    // Code 0 is the one case with a code to enter. Other results return to the first step, where
    // the address must be typed again.
    if (e.result == 0)
        return document(policy_title(p),
                        body + code_form(p, e.kind == PENDING_SMS, e.address, e.next));
    return document(policy_title(p), body + first_form(p, e.next));
}

// Shows the second step without a Pending entry: the caller supplies the address and, if there is
// something to tell the guest, a notice; an empty notice adds no paragraph.
std::string code_entry_page(const PolicyView &p, bool sms, const std::string &address,
                            const std::string &next, const std::string &notice)
{
    return document(policy_title(p), "<h1>" + html_escape(policy_title(p)) + "</h1>" +
                                         notice_line(notice) + code_form(p, sms, address, next));
}

// Both texts are escaped here, so callers pass plain text; passing escaped text would show the
// entities.
std::string error_page(const std::string &title, const std::string &message)
{
    return document(title, "<h1>" + html_escape(title) + "</h1><p id=\"notice\" class=\"fail\">" +
                               html_escape(message) + "</p>");
}

} // namespace web
