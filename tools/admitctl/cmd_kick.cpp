/* kick: withdraws online users over the bus, as the web interface and the
 * portal module's offline events do, and reports the rows that went. */
#include "ctl.h"

#include "online.h"

#include <stdio.h>
#include <string.h>

#include <set>

namespace ctl
{

namespace
{

// One kick in two forms: topic and payload are what goes to admitd, while col with text or number
// selects the same users in the auth-online table. text points into value, so value must not
// change, nor the struct be copied and outlive its source, while text is in use.
struct Kick {
    std::string by, value;
    std::string topic;
    std::string payload; // bytes as published
    int col = -1;        // the auth-online column the kick matches
    const char *text = nullptr;
    int number = 0;
};

bool is_pppoe(const OnlineUser &u)
{
    return strcasecmp(u.type.c_str(), "PPPoE") == 0;
}

// Prints the outcome first and then derives the exit code, so a partly failed kick still lists who
// went. Users still online are reported before leftover admissions, and those before a missing
// check; the first that applies decides the message. Finding nobody to kick counts as done.
int print_result(const Options &o, const Kick &k, const std::vector<OnlineUser> &kicked,
                 const std::vector<OnlineUser> &remaining,
                 const std::vector<std::string> &still_admitted, const std::string &unchecked = "")
{
    if (o.json) {
        cJSON *doc = cJSON_CreateObject();
        cJSON *what = cJSON_AddObjectToObject(doc, "kick");
        cJSON_AddStringToObject(what, "by", k.by.c_str());
        cJSON_AddStringToObject(what, "value", utf8_text(k.value.c_str()).c_str());
        cJSON *list = cJSON_AddArrayToObject(doc, "kicked");
        for (const OnlineUser &u : kicked)
            cJSON_AddItemToArray(list, user_json(u));
        list = cJSON_AddArrayToObject(doc, "remaining");
        for (const OnlineUser &u : remaining)
            cJSON_AddItemToArray(list, user_json(u));
        list = cJSON_AddArrayToObject(doc, "still_admitted");
        for (const std::string &ip : still_admitted)
            cJSON_AddItemToArray(list, cJSON_CreateString(ip.c_str()));
        print_json(doc);
    } else if (kicked.empty() && remaining.empty()) {
        printf("nobody to kick: no online user with %s %s\n", k.by.c_str(),
               plain_text(k.value).c_str());
    } else {
        std::vector<std::vector<std::string>> rows = {{"IP", "MAC", "TYPE", "USER"}};
        for (const OnlineUser &u : kicked)
            rows.push_back(
                {plain_text(u.ip), plain_text(u.mac), plain_text(u.type), plain_text(u.username)});
        printf("kicked %zu user%s\n", kicked.size(), kicked.size() == 1 ? "" : "s");
        // Can be empty although users matched: when admitd left them all online, only "kicked 0
        // users" is printed here and the message on stderr follows.
        if (!kicked.empty())
            print_table(rows);
    }
    if (!remaining.empty()) {
        fprintf(stderr, "admitctl: admitd left %zu of these users online\n", remaining.size());
        return EXIT_SYSTEM;
    }
    if (!still_admitted.empty()) {
        fprintf(stderr, "admitctl: the portal module still admits %s\n", still_admitted[0].c_str());
        return EXIT_SYSTEM;
    }
    if (!unchecked.empty()) {
        fprintf(stderr, "admitctl: the kicked users' admissions were not checked: %s\n",
                unchecked.c_str());
        return EXIT_SYSTEM;
    }
    return EXIT_DONE;
}

/* Reads the kick from the words; an exit code other than EXIT_DONE when
 * they are not usable. */
int parse_kick(const Options &o, const Args &args, Kick *k)
{
    if (args.size() != 2)
        return usage_error(o, "kick ip IP | account NAME | type TYPE | interface IFNAME");
    k->by = args[0];
    k->value = args[1];
    const std::string &v = k->value;
    if (k->by == "ip") {
        if (!is_ipv4(v))
            return usage_error(o, "not an IPv4 address: " + v);
        /* an offline report, as the portal service makes of the module's
         * offline events: type, two placeholders, the IP */
        k->topic = "auth.user.offline";
        k->payload = "admitctl~XXX~XXX~" + v + std::string(1, '\0');
        k->col = AUTH_OL_COL_IP;
        k->text = v.c_str();
    } else if (k->by == "account") {
        if (v.empty() || v.size() > 31)
            return usage_error(o, "an account name has 1 to 31 characters");
        // The bus topic takes an account id, so the name is looked up first. An unknown name ends
        // here with EXIT_REFUSED and nothing is published.
        Account a;
        bool found = false;
        if (!find_account(v, &a, &found))
            return fail(o, EXIT_SYSTEM, "cannot open the table auth-account");
        if (!found)
            return fail(o, EXIT_REFUSED, "no account named " + plain_text(v));
        k->topic = "auth.user.kick.id";
        // The id's raw int bytes, with the length given because they can hold NULs. The filter for
        // this kick is number; text stays null.
        k->payload.assign(reinterpret_cast<const char *>(&a.id), sizeof(a.id));
        k->col = AUTH_OL_COL_USER_ID;
        k->number = a.id;
    } else if (k->by == "type" || k->by == "interface") {
        if (v.empty() || v.size() > 14)
            return usage_error(o, "a " + k->by + " has 1 to 14 characters");
        // The word itself completes the topic: auth.user.kick.type or auth.user.kick.interface.
        // Any text of 1 to 14 characters is sent on; whether it names an existing type or
        // interface is not checked.
        k->topic = "auth.user.kick." + k->by;
        k->payload = v + std::string(1, '\0');
        k->col = k->by == "type" ? AUTH_OL_COL_TYPE : AUTH_OL_COL_INTF;
        k->text = v.c_str();
    } else {
        return usage_error(o, "kick by ip, account, type or interface, not " + k->by);
    }
    return EXIT_DONE;
}

} // namespace

// Works by comparison: it reads the matching users, publishes the kick, waits for admitd and reads
// the table again. The first read has to come before the publish, as the kicked rows cannot be
// listed afterwards.
int cmd_kick(const Options &o, const Args &args)
{
    Kick k;
    int rc = parse_kick(o, args, &k);
    if (rc != EXIT_DONE)
        return rc;
    Bus bus;
    std::string err;
    if (!reach_admitd(bus, {}, &err))
        return fail(o, EXIT_SYSTEM, err);

    std::vector<OnlineUser> before;
    if (!online_users(&before, k.col, k.text, k.number))
        return fail(o, EXIT_SYSTEM, "cannot open the table auth-online");
    // Only a kick by IP stops here without publishing. The other kinds are sent even when no row
    // matches, and then end with the "nobody to kick" text or empty lists.
    if (k.by == "ip" && before.empty())
        return print_result(o, k, {}, {}, {});

    Clock::time_point deadline = work_deadline(o);
    if (!bus.publish(k.topic, k.payload.data(), k.payload.size(), deadline, &err))
        return fail(o, EXIT_SYSTEM, err);
    if (!barrier(bus, deadline))
        return fail(o, EXIT_SYSTEM,
                    "admitd did not finish the kick within " + std::to_string(o.timeout_s) +
                        " s (--timeout); it may still happen");

    std::vector<OnlineUser> after;
    // Read without the filter, because an IP may be back under another account, type or interface;
    // the filtered rows would miss that.
    if (!online_users(&after))
        return fail(o, EXIT_SYSTEM, "cannot open the table auth-online");
    std::set<int> ids;
    std::set<std::string> ips;
    for (const OnlineUser &u : after) {
        ids.insert(u.id);
        ips.insert(u.ip);
    }
    // Asked only after admitd is done, so it shows the module's state after the kick. On failure
    // module is null and err holds the reason, which matters only if a kicked user needs the
    // check.
    cJSON *module = module_state(&err);
    std::vector<OnlineUser> kicked, remaining;
    std::vector<std::string> still_admitted;
    bool to_check = false; // a kicked user the module held
    for (const OnlineUser &u : before) {
        // The row id decides: the same id means the user was not kicked. An IP with a new row
        // falls through and is listed as kicked.
        if (ids.count(u.id)) {
            remaining.push_back(u);
            continue;
        }
        kicked.push_back(u);
        /* PPPoE users are not held by the module; an IP that logged in again
         * meanwhile is admitted anew */
        if (is_pppoe(u) || ips.count(u.ip))
            continue;
        // Set even when module is null: this is how the last argument of print_result knows that a
        // needed check could not be made. If only PPPoE users or IPs that are back were kicked, a
        // null module does no harm to the result.
        to_check = true;
        if (module && module_admits(module, u.ip, nullptr))
            still_admitted.push_back(u.ip);
    }
    cJSON_Delete(module);
    /* a kick whose withdrawal from the module cannot be seen is not
     * reported as done */
    return print_result(o, k, kicked, remaining, still_admitted,
                        to_check && !module ? err : std::string());
}

} // namespace ctl
