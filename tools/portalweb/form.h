/* Texts of a request: query and form fields (decoded with the platform's
 * url_decode, sys.h), and the rules a guest's input must meet before it goes
 * into a bus record. */
#ifndef PORTALWEB_FORM_H
#define PORTALWEB_FORM_H

#include <map>
#include <string>

namespace web
{

/* The fields of "a=1&b=2" (a query or an urlencoded form body); names are
 * decoded, values too unless decode is false. A name given twice keeps its
 * first value. */
std::map<std::string, std::string> parse_fields(const std::string &text, bool decode = true);

/* The query of a login page target as the redirect builds it:
 * "/authManage/webpage_showpic.html?ID=3?data=ENC&rd=7" has a second '?'
 * before "data", which is read as a field separator. */
std::map<std::string, std::string> parse_login_query(const std::string &url);

/* A decimal id of 1 to 9 digits (no sign, nothing else); -1 otherwise. */
int parse_id(const std::string &text);

/* Kinds of guest input, each with its own rule. */
enum field_kind_t {
    FIELD_USER,     /* account name: 1 to 32 bytes */
    FIELD_PASSWORD, /* account password: 1 to 32 bytes */
    FIELD_PHONE,    /* phone number: 3 to 16 digits, or '+' and digits */
    FIELD_EMAIL,    /* e-mail address: 3 to 63 bytes, one '@' inside */
    FIELD_CODE,     /* verification code: 1 to 32 digits */
};

/* Empty when the text meets the kind's rule, else what the guest is told.
 * Every kind refuses '~' (it separates the fields of the bus records, so it
 * would shift them), control bytes, and text that is not UTF-8. */
std::string field_problem(field_kind_t kind, const std::string &text);

/* The text with '&', '<', '>', '"' and '\'' written as HTML entities. */
std::string html_escape(const std::string &text);

} // namespace web

#endif
