#include "site.h"

#include "form.h"
#include "neigh.h"
#include "pages.h"
#include "pending.h"
#include "portal_auth.h"
#include "prod_common_debug.h"
#include "ravmsg.h"
#include "sys.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace web
{

namespace
{

const char *const kLog = "web";
const char *const kPagePath = "/authManage/webpage_showpic.html";
const char *const kCallbackPath = "/goform/localMsg";
/* The page first asked for is shown as a link; longer ones are dropped. */
const size_t kNextMax = 2000;

// Only chooses between the waiting page and the no-answer page. The entry itself outlives it in
// g_pending, so a callback that comes after 15 seconds still reaches the guest who looks again.
long long g_wait_ms = 15000;
/* Logins and code requests waiting for their callback: at most 4096, kept
 * ten minutes (a guest may look at the answer again meanwhile). */
PendingTable g_pending(4096, 10 * 60 * 1000);

// An empty location means that no Location header is sent. type is a bare pointer, so it has to be
// set to text that outlives the answer, such as a literal.
struct Answer {
    int status = 200;
    std::string body;
    std::string location;
    const char *type = "text/html; charset=utf-8";
};

const char *reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 303:
        return "See Other";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

void send_answer(https_conn_t *peer, const Answer &a, bool head_only = false)
{
    // The length is taken from the body even when head_only leaves the body out, so HEAD gets the
    // same headers as GET.
    std::string head =
        "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) +
        "\r\nServer: portalweb\r\nContent-Type: " + a.type +
        "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n";
    if (!a.location.empty())
        head += "Location: " + a.location + "\r\n";
    std::string all = head + "\r\n" + (head_only ? "" : a.body);
    https_send(peer, all.data(), (int)all.size());
}

Answer html(int status, std::string body)
{
    Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

Answer see_other(const std::string &location)
{
    Answer a;
    a.status = 303;
    a.location = location;
    return a;
}

std::string peer_ip(const https_conn_t *peer)
{
    char ip[HTTPS_PEER_IP_LEN] = "";
    https_peer_ip(peer, ip, sizeof(ip));
    return ip;
}

bool from_loopback(const https_conn_t *peer)
{
    struct in_addr v4;
    if (https_peer_ipv4(peer, &v4))
        return (ntohl(v4.s_addr) >> 24) == 127;
    return peer->addr.sin_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&peer->addr6.sin6_addr);
}

// On false *p is left as it was, and result() then fills in what it knows itself. The row from get
// is released here, after the name has been copied out of it; a null name becomes an empty one.
bool find_policy(int id, PolicyView *p)
{
    db_table_t *tb = get_portal_auth_table();
    db_row_t *row = id > 0 && tb ? tb->get(tb, id) : nullptr;
    if (!row)
        return false;
    p->id = id;
    p->type = row->values[PORTAL_COL_AUTH_TYPE].i;
    p->name = row->values[PORTAL_COL_NAME].s ? row->values[PORTAL_COL_NAME].s : "";
    free(row);
    return true;
}

std::vector<PolicyView> all_policies()
{
    std::vector<PolicyView> out;
    db_table_t *tb = get_portal_auth_table();
    if (!tb)
        return out;
    db_result_t result;
    db_result_init(&result);
    tb->all(tb, &result);
    struct list_head *pos;
    list_for_each(pos, &result.rows)
    {
        const db_row_t *row = list_entry(pos, db_row_t, link);
        PolicyView p;
        p.id = row->id;
        p.type = row->values[PORTAL_COL_AUTH_TYPE].i;
        p.name = row->values[PORTAL_COL_NAME].s ? row->values[PORTAL_COL_NAME].s : "";
        // The views hold copies, so they stay valid after the result and its rows are freed below.
        // Without a table the list is simply empty.
        out.push_back(p);
    }
    result.free(&result);
    return out;
}

std::string body_of(const https_req_t *req)
{
    return req->content ? std::string(req->content, (size_t)req->content_len) : "";
}

std::string query_of(const https_req_t *req)
{
    const char *q = strchr(req->url, '?');
    return q ? q + 1 : "";
}

/* The page first asked for, when it can be shown. */
std::string usable_next(const std::string &next)
{
    if (next.size() > kNextMax)
        return "";
    // One control byte, such as a line feed (0x0a), drops the whole value. The loop variable must
    // be unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative and fail the
    // first comparison.
    for (unsigned char c : next)
        if (c < 0x20 || c == 0x7f)
            return "";
    return next;
}

Answer unknown_policy()
{
    return html(404, error_page("Login page not found",
                                "This network has no login page with that number. Open any web "
                                "page to be sent to the right one."));
}

Answer not_on_lan(const std::string &ip)
{
    PROD_DBG_ERR(kLog, "no neighbour entry for %s: login refused", ip.c_str());
    return html(403, error_page("Device not found",
                                "Your device was not found on the router's local network, so it "
                                "cannot be let in. Connect to the guest network and try again."));
}

// Also the answer when no token could be made, since add() returns the same empty text for that as
// for a full table.
Answer busy()
{
    return html(503, error_page("Please wait",
                                "Too many logins are waiting for the router. Please try again in "
                                "a minute."));
}

Answer bus_down()
{
    return html(503, error_page("Router busy",
                                "The router cannot take logins at the moment. Please try again "
                                "in a minute."));
}

/* Publishes a text record with its NUL, as the system's text payloads go. */
bool publish(const char *topic, const std::string &record)
{
    // c_str() ends in a NUL that size() does not count, hence the extra one: a record of 20
    // characters goes out as 21 bytes.
    if (ravmsg_publish(topic, record.c_str(), (unsigned)record.size() + 1) == 0)
        return true;
    PROD_DBG_ERR(kLog, "cannot publish %s", topic);
    return false;
}

Answer login_page_answer(const https_req_t *req)
{
    auto q = parse_login_query(req->url);
    PolicyView p;
    if (!find_policy(parse_id(q["ID"]), &p))
        return unknown_policy();
    return html(200, login_page(p, usable_next(q["data"]), "", q["reason"]));
}

// The type stored with the policy, not anything in the form, decides which fields count. All
// checks come before g_pending.add, so a refused form takes no place in the table.
Answer login(const https_conn_t *peer, const https_req_t *req)
{
    auto f = parse_fields(body_of(req));
    PolicyView p;
    if (!find_policy(parse_id(f["id"]), &p))
        return unknown_policy();
    std::string next = usable_next(f["next"]);
    std::string user, password, address, problem;
    bool code_step = false;
    switch (p.type) {
    case WEB_AUTH_TYPE_PASSWORD:
        user = f["user"];
        password = f["password"];
        problem = field_problem(FIELD_USER, user);
        // The password is checked only once the user name has passed, so the page names the first
        // problem and the second check does not overwrite it.
        if (problem.empty())
            problem = field_problem(FIELD_PASSWORD, password);
        break;
    case WEB_AUTH_TYPE_NO_PASSWORD:
        /* the record needs text in both fields; admitd discards it */
        user = "onekey";
        password = "onekey";
        break;
    case WEB_AUTH_TYPE_SMS:
    case WEB_AUTH_TYPE_EMAIL:
        // This is the second step, after code_request has sent a code. A bad address goes back to
        // the login page, where it is typed; a bad code gets the code form again, with the address
        // kept.
        code_step = true;
        address = f[p.type == WEB_AUTH_TYPE_SMS ? "phone" : "email"];
        problem = field_problem(p.type == WEB_AUTH_TYPE_SMS ? FIELD_PHONE : FIELD_EMAIL, address);
        if (!problem.empty())
            return html(400, login_page(p, next, problem));
        // The address takes the user's place in the record and the code that of the password, so
        // one record layout serves all the types.
        user = address;
        password = f["code"];
        problem = field_problem(FIELD_CODE, password);
        break;
    default:
        return html(400, login_page(p, next));
    }
    if (!problem.empty())
        return html(
            400, code_step ? code_entry_page(p, p.type == WEB_AUTH_TYPE_SMS, address, next, problem)
                           : login_page(p, next, problem));
    /* who logs in is the connection's client, never what a form says */
    std::string ip = peer_ip(peer);
    std::string mac = neigh_mac(ip);
    if (mac.empty())
        return not_on_lan(ip);
    Pending e;
    e.kind = PENDING_LOGIN;
    e.policy = p.id;
    e.type = p.type;
    e.ip = ip;
    e.address = address;
    // For the other types user is only the address again or the fixed "onekey", not an account
    // name.
    if (p.type == WEB_AUTH_TYPE_PASSWORD)
        e.user = user;
    e.next = next;
    // The entry has to be made before the record, which carries its token; the callback can be
    // matched by nothing else.
    std::string token = g_pending.add(e, get_now_ms());
    if (token.empty())
        return busy();
    // The order of the fields is fixed. A login without password through policy 3 gives
    // "onekey~onekey~MAC~IP~TOKEN~3".
    std::string record =
        user + "~" + password + "~" + mac + "~" + ip + "~" + token + "~" + std::to_string(p.id);
    if (!publish("portal.request.auth", record))
        return bus_down();
    PROD_DBG_DBG(kLog, "login of %s (%s) through policy %d sent", ip.c_str(), mac.c_str(), p.id);
    // After a 303 the browser fetches the result page with GET, so its reloads do not send the
    // form again.
    return see_other(std::string(kResultPath) + "?t=" + token);
}

// Goes through the same steps as login(), but the entry gets the kind of the code message, so only
// that message's callback can settle it. The login that follows with the code makes an entry and
// token of its own.
Answer code_request(const https_conn_t *peer, const https_req_t *req)
{
    auto f = parse_fields(body_of(req));
    PolicyView p;
    if (!find_policy(parse_id(f["id"]), &p))
        return unknown_policy();
    std::string next = usable_next(f["next"]);
    bool sms = p.type == WEB_AUTH_TYPE_SMS;
    if (!sms && p.type != WEB_AUTH_TYPE_EMAIL)
        return html(400, login_page(p, next));
    std::string address = f[sms ? "phone" : "email"];
    std::string problem = field_problem(sms ? FIELD_PHONE : FIELD_EMAIL, address);
    if (!problem.empty())
        return html(400, login_page(p, next, problem));
    std::string ip = peer_ip(peer);
    // The hardware address is not part of the record; it is looked up only to stop here a device
    // that login() would refuse later anyway.
    if (neigh_mac(ip).empty())
        return not_on_lan(ip);
    Pending e;
    e.kind = sms ? PENDING_SMS : PENDING_EMAIL;
    e.policy = p.id;
    e.type = p.type;
    e.ip = ip;
    e.address = address;
    e.next = next;
    std::string token = g_pending.add(e, get_now_ms());
    if (token.empty())
        return busy();
    /* "extra~phone~policy~" and "extra~address~policy" */
    bool sent =
        sms ? publish("auth.send.sms", token + "~" + address + "~" + std::to_string(p.id) + "~")
            : publish("auth.send.email", token + "~" + address + "~" + std::to_string(p.id));
    if (!sent)
        return bus_down();
    return see_other(std::string(kResultPath) + "?t=" + token);
}

// Reading an answer does not remove it, so the page can be loaded again until the entry expires.
// The pointer from find() stays good throughout, because nothing below it touches the table.
Answer result(const https_conn_t *peer, const https_req_t *req)
{
    std::string token = parse_fields(query_of(req))["t"];
    const Pending *e = g_pending.find(token, get_now_ms());
    /* another client's token is treated as unknown */
    if (!e || e->ip != peer_ip(peer))
        return html(404, error_page("Login not found",
                                    "This login is unknown or has expired. Open any web page to "
                                    "start again."));
    PolicyView p;
    // The policy may have been deleted since the request was made. The entry's own id and type
    // then stand in and the name stays empty, so the guest still gets the answer.
    if (!find_policy(e->policy, &p)) {
        p.id = e->policy;
        p.type = e->type;
    }
    // Accepted codes are never negative, so a negative result means that no callback has come.
    // With the default wait, an age of 14999 ms still gives the waiting page and 15000 ms the
    // no-answer page.
    if (e->result < 0)
        return html(200, get_now_ms() - e->made_ms < g_wait_ms ? waiting_page(token, *e)
                                                               : no_answer_page(token, p, *e));
    return html(200, e->kind == PENDING_LOGIN ? login_result_page(p, *e) : code_result_page(p, *e));
}

/* The fields of a callback's data, split at '~' and decoded one by one. */
std::vector<std::string> data_fields(const std::string &raw)
{
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t end = raw.find('~', pos);
        // Splitting before decoding keeps an encoded '~' inside its field: "a~b%7Ec" gives "a" and
        // "b~c". For the last field end is npos, which substr takes as "the rest". Empty fields
        // are kept, so "x~" counts as two, which matters for the exact counts in callback().
        out.push_back(url_decode(raw.substr(pos, end == std::string::npos ? end : end - pos)));
        if (end == std::string::npos)
            return out;
        pos = end + 1;
    }
}

// One to three digits give 0 to 999, which atoi cannot overflow: "007" is 7, while "", "-1" and
// "1234" all give -1, the mark for not understood.
int result_code(const std::string &text)
{
    if (text.empty() || text.size() > 3 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return atoi(text.c_str());
}

Answer callback(const https_conn_t *peer, const https_req_t *req)
{
    /* only the router's own processes may report results */
    if (!from_loopback(peer)) {
        PROD_DBG_ERR(kLog, "callback from %s refused", peer_ip(peer).c_str());
        Answer a = html(403, "forbidden");
        a.type = "text/plain";
        return a;
    }
    // The fields are asked for undecoded: msg is decoded on the next line, and data only after
    // data_fields has split it.
    auto q = parse_fields(query_of(req), false);
    std::string msg = url_decode(q["msg"]);
    auto d = data_fields(q["data"]);
    int code = -1;
    std::string token;
    pending_kind_t kind = PENDING_LOGIN;
    // The number of fields must match exactly. A login result has the code first and the token
    // second; the two code messages have them third and fourth. Anything else leaves code at -1.
    if (msg == "portal.auth.result" && d.size() == 3) {
        code = result_code(d[0]);
        token = d[1];
    } else if ((msg == "auth.sms.result" || msg == "auth.email.result") && d.size() == 4) {
        kind = msg == "auth.sms.result" ? PENDING_SMS : PENDING_EMAIL;
        code = result_code(d[2]);
        token = d[3];
    }
    // A code of -1 must not reach settle(), where it would put an answered entry back to waiting.
    // The kind has to agree too, so an SMS result cannot settle a login even with its token.
    bool matched = code >= 0 && g_pending.settle(token, kind, code, get_now_ms());
    /* the message's name is printed only when it is one of ours */
    printf("callback %s: result %d%s\n", code >= 0 ? msg.c_str() : "(not understood)", code,
           matched ? "" : " (no request of this page waits for it)");
    fflush(stdout);
    // The sender gets "ok" whether or not an entry matched; only the printed line tells the
    // difference.
    Answer a = html(200, "ok");
    a.type = "text/plain";
    return a;
}

Answer route(const https_conn_t *peer, const https_req_t *req)
{
    std::string method = req->method ? req->method : "", path = req->uri ? req->uri : "";
    // HEAD is routed as GET; site_handle has the body left out when sending.
    bool get = method == "GET" || method == "HEAD", post = method == "POST";
    // Tested before any method, so a callback may come by GET or POST alike.
    if (path == kCallbackPath)
        return callback(peer, req);
    if ((path == "/" || path == "/index.html") && get)
        return html(200, index_page(all_policies()));
    if (path == kPagePath && get)
        return login_page_answer(req);
    if (path == kLoginPath && post)
        return login(peer, req);
    if (path == kCodePath && post)
        return code_request(peer, req);
    if (path == kResultPath && get)
        return result(peer, req);
    // Reached only when the path is known but its method did not fit, so it must stay below the
    // handlers; higher up it would refuse every request for these pages.
    if (path == kLoginPath || path == kCodePath || path == kResultPath || path == kPagePath)
        return html(405, error_page("Not allowed", "This page does not take that request."));
    return html(404, error_page("Not found", "This router has no such page."));
}

} // namespace

void site_set_wait_ms(long long ms)
{
    // Also affects requests already waiting, since result() compares their age with the current
    // value on each load.
    g_wait_ms = ms;
}

void site_handle(uint16_t, https_conn_t *peer, https_req_t *req)
{
    // The handlers search url and the last line compares method without testing for null, so both
    // are settled here. A null uri is let through: route() takes it as an empty path and answers
    // 404.
    if (!req->url || !req->method) {
        send_answer(peer, html(400, error_page("Bad request", "The request was not understood.")));
        return;
    }
    send_answer(peer, route(peer, req), strcmp(req->method, "HEAD") == 0);
}

} // namespace web
