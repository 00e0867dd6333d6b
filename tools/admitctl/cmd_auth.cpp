/* auth: admits a client the way a one-key login does. The login record goes
 * to admitd on "auth.request.auth"; admitd reports its result to the web
 * server's form handler, not to this tool, so the tool learns the result in
 * one of two ways:
 *
 * - by default from what admitd leaves behind once it has handled the login
 *   (see barrier): 0 when the client's online row (its MAC, the policy) and
 *   the module's admission are there; 6 when the IP was online before and
 *   its row is unchanged; 3 when the policy does not exist; 2 when nothing
 *   was recorded although the policy exists (the row could not be stored).
 *   For a one-key login with a valid IP and MAC these are the only outcomes.
 * - with --callback it serves the form handler's address itself and reports
 *   admitd's own code.
 *
 * A login that admitd records but the module does not admit is a failure,
 * whatever code admitd gave. */
#include "ctl.h"

#include "bounded_str.h"
#include "callback.h"
#include "portal_auth.h"
#include "sys.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace ctl
{

namespace
{

const char *result_meaning(int code)
{
    static const char *const kMeanings[] = {
        "admitted",
        "timed out",
        "internal error: the online row could not be stored",
        "wrong password or invalid request (for example no such policy)",
        "account expired",
        "online limit reached",
        "already online",
        "wrong verification code",
    };
    return code >= 0 && code < (int)(sizeof(kMeanings) / sizeof(kMeanings[0])) ? kMeanings[code]
                                                                               : "unknown";
}

bool policy_exists(int id, bool *exists)
{
    db_table_t *tb = get_portal_auth_table();
    if (!tb)
        return false;
    db_row_t *row = tb->get(tb, id);
    *exists = row != nullptr;
    free(row);
    return true;
}

/* The extra text of the login: admitd hands it back in its callback, which
 * tells this login's callback from others. */
std::string login_tag()
{
    long long t =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count();
    return "admitctl-" + std::to_string(getpid()) + "-" + std::to_string(t);
}

struct Login {
    std::string ip, mac, mac_upper;
    int policy = 0;
    bool callback = false;
};

int parse_login(const Options &o, const Args &args, Login *l)
{
    Args words;
    for (const std::string &a : args) {
        if (a == "--callback")
            l->callback = true;
        else if (a.compare(0, 2, "--") == 0)
            return usage_error(o, "unknown option of auth: " + a);
        else
            words.push_back(a);
    }
    if (words.size() != 3)
        return usage_error(o, "auth [--callback] IP MAC POLICY");
    long policy;
    if (!is_ipv4(words[0]))
        return usage_error(o, "not an IPv4 address: " + words[0]);
    if (!is_mac(words[1]))
        return usage_error(o, "not a MAC address: " + words[1]);
    if (!parse_int(words[2], 1, 0x7FFFFFFF, &policy))
        return usage_error(o, "a policy is the id of a portal policy (status lists them): " +
                                  words[2]);
    l->ip = words[0];
    l->mac = words[1];
    char upper[18];
    str_copy(upper, words[1].c_str());
    l->mac_upper = str_to_upper(upper);
    l->policy = (int)policy;
    return EXIT_DONE;
}

int report(const Options &o, const Login &l, int code, const char *learned, long expire,
           const OnlineUser *user)
{
    if (o.json) {
        cJSON *doc = cJSON_CreateObject();
        cJSON_AddStringToObject(doc, "ip", l.ip.c_str());
        cJSON_AddStringToObject(doc, "mac", l.mac_upper.c_str());
        cJSON_AddNumberToObject(doc, "policy", l.policy);
        cJSON_AddNumberToObject(doc, "result", code);
        cJSON_AddStringToObject(doc, "meaning", result_meaning(code));
        cJSON_AddStringToObject(doc, "learned_by", learned);
        cJSON_AddBoolToObject(doc, "admitted", code == 0);
        if (code == 0 && expire >= 0)
            cJSON_AddNumberToObject(doc, "expire_time", (double)expire);
        else if (code == 0)
            cJSON_AddNullToObject(doc, "expire_time");
        if (user)
            cJSON_AddItemToObject(doc, "user", user_json(*user));
        print_json(doc);
    } else if (code == 0) {
        printf("admitted %s (%s) through policy %d, %s\n", l.ip.c_str(), l.mac_upper.c_str(),
               l.policy,
               expire > 0    ? ("for " + std::to_string(expire) + " s").c_str()
               : expire == 0 ? "without a time limit"
                             : "time limit not shown by the module");
    } else {
        printf("refused: result %d (%s)\n", code, result_meaning(code));
    }
    return code == 0 ? EXIT_DONE : EXIT_REFUSED;
}

} // namespace

int cmd_auth(const Options &o, const Args &args)
{
    Login l;
    int rc = parse_login(o, args, &l);
    if (rc != EXIT_DONE)
        return rc;
    std::string err;
    CallbackServer form;
    if (l.callback && !form.open(&err))
        return fail(o, EXIT_SYSTEM, err);
    Bus bus;
    if (!reach_admitd(bus, {}, &err))
        return fail(o, EXIT_SYSTEM, err);

    OnlineUser old;
    bool was_online = false, had_policy = false;
    if (!find_online(l.ip, &old, &was_online) || !policy_exists(l.policy, &had_policy))
        return fail(o, EXIT_SYSTEM, "cannot open the tables auth-online and portal-auth");

    std::string tag = login_tag();
    /* user name and password are read but not used by a one-key login;
     * neither may be empty */
    std::string record = "onekey~admitctl~admitctl~" + l.mac + "~" + l.ip + "~" + tag + "~" +
                         std::to_string(l.policy);
    Clock::time_point deadline = work_deadline(o);
    if (!bus.publish_text("auth.request.auth", record, deadline, &err))
        return fail(o, EXIT_SYSTEM, err);
    auto serve = [&] { form.serve(tag); };
    if (!barrier(bus, deadline, l.callback ? std::function<void()>(serve) : nullptr))
        return fail(o, EXIT_SYSTEM,
                    "admitd did not finish the login within " + std::to_string(o.timeout_s) +
                        " s (--timeout); it may still be admitted");

    OnlineUser now;
    bool online = false, has_policy = false;
    if (!find_online(l.ip, &now, &online) || !policy_exists(l.policy, &has_policy))
        return fail(o, EXIT_SYSTEM, "cannot open the tables auth-online and portal-auth");
    bool ours = online && (!was_online || now.id != old.id) && now.mac == l.mac_upper &&
                now.policy == l.policy && now.user_id == 0;
    int code;
    if (l.callback) {
        form.wait_result(tag, deadline);
        code = form.result();
        if (code < 0)
            return fail(o, EXIT_SYSTEM, "admitd's result did not reach 127.0.0.1:80");
    } else if (ours) {
        code = 0;
    } else if (was_online && online && now.id == old.id) {
        code = 6;
    } else if (!online && !had_policy && !has_policy) {
        code = 3;
    } else if (!online) {
        code = 2;
    } else {
        return fail(o, EXIT_SYSTEM,
                    "another login took " + l.ip +
                        " meanwhile; the result of this one is not known (--callback learns it)");
    }
    if (code != 0)
        return report(o, l, code, l.callback ? "callback" : "tables", 0, nullptr);
    if (!ours)
        return fail(o, EXIT_SYSTEM,
                    "admitd reported success, but no online row of " + l.mac_upper + " holds " +
                        l.ip);
    cJSON *module = module_state(&err);
    long expire = 0;
    bool admitted = module && module_admits(module, l.ip, &expire);
    cJSON_Delete(module);
    if (!admitted)
        return fail(o, EXIT_SYSTEM,
                    "admitd recorded the login, but the portal module does not admit " + l.ip +
                        (err.empty() ? "" : ": " + err));
    return report(o, l, code, l.callback ? "callback" : "tables", expire, &now);
}

} // namespace ctl
