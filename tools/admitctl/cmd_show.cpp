/* status and users: what the running system holds, read without changing
 * anything. */
#include "ctl.h"

#include "km_portal.h"
#include "portal_auth.h"

#include <stdio.h>
#include <stdlib.h>

#include <map>

namespace ctl
{

namespace
{

// Collects the state of the guest access from the shared tables, the portal module, the bus and
// admitd's lock, and shows it as JSON or as text. cmd_status gathers everything into one cJSON
// document first; print_status and print_module then read that document alone, so a value has to
// be put into it before the plain output can show it. cmd_users goes from the rows to either
// output directly. When admitd does not answer, both commands still print what they read and tell
// of it through the exit code.
const char *policy_type_name(int type)
{
    switch (type) {
    case WEB_AUTH_TYPE_PASSWORD:
        return "password";
    case WEB_AUTH_TYPE_NO_PASSWORD:
        return "one-key";
    case WEB_AUTH_TYPE_SMS:
        return "sms";
    case WEB_AUTH_TYPE_EMAIL:
        return "email";
    default:
        return "unknown";
    }
}

/* The portal policies with the interfaces bound to them; false when the
 * tables cannot be opened. */
bool policies_json(cJSON *list)
{
    // The tables are joined in two passes: the first makes an object for each policy and remembers
    // its interfaces array by policy id, the second puts each interface row into the array its
    // authid leads to. A br0 row with authid 3 ends up under policy 3. Both tables are looked up
    // before anything is added, so a false return leaves list as it was.
    db_table_t *pol = get_portal_auth_table();
    db_table_t *inf = get_portal_interface_table();
    if (!pol || !inf)
        return false;
    std::map<int, cJSON *> bound;
    db_result_t result;
    db_result_init(&result);
    pol->all(pol, &result);
    struct list_head *pos;
    list_for_each(pos, &result.rows)
    {
        const db_row_t *row = list_entry(pos, db_row_t, link);
        const db_val_t *v = row->values;
        cJSON *p = cJSON_CreateObject();
        cJSON_AddNumberToObject(p, "id", row->id);
        cJSON_AddStringToObject(p, "name", utf8_text(v[PORTAL_COL_NAME].s).c_str());
        cJSON_AddNumberToObject(p, "type", v[PORTAL_COL_AUTH_TYPE].i);
        cJSON_AddStringToObject(p, "type_name", policy_type_name(v[PORTAL_COL_AUTH_TYPE].i));
        cJSON_AddNumberToObject(p, "expire_hours", v[PORTAL_COL_EXPIRE_TIME].i);
        cJSON_AddStringToObject(p, "page", utf8_text(v[PORTAL_COL_PAGE_NAME].s).c_str());
        // The map only borrows the array: p owns it and list takes p over next, so the pointer
        // stays good for the second pass. A policy without bindings keeps an empty array.
        bound[row->id] = cJSON_AddArrayToObject(p, "interfaces");
        cJSON_AddItemToArray(list, p);
    }
    // v points into the rows of the result, so they are freed only after their texts have been
    // copied into the document. The same variable is then initialised again for the second query.
    result.free(&result);
    db_result_init(&result);
    inf->all(inf, &result);
    list_for_each(pos, &result.rows)
    {
        const db_val_t *v = list_entry(pos, db_row_t, link)->values;
        auto it = bound.find(v[PORTAL_INF_COL_AUTHID].i);
        // A binding whose authid matches no policy row is passed over and appears nowhere in the
        // output.
        if (it == bound.end())
            continue;
        cJSON *b = cJSON_CreateObject();
        cJSON_AddStringToObject(b, "name", utf8_text(v[PORTAL_INF_COL_INF].s).c_str());
        cJSON_AddBoolToObject(b, "wireless", v[PORTAL_INF_COL_WIRELESS].i != 0);
        cJSON_AddItemToArray(it->second, b);
    }
    result.free(&result);
    return true;
}

// A missing member, a null obj and a value that is not a number all read as 0, and a fraction is
// cut off (59.9 gives 59). A caller that must tell absent from 0 has to look for the member first,
// as print_module does.
long number(const cJSON *obj, const char *key)
{
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsNumber(n) ? (long)n->valuedouble : 0;
}

// cJSON reports size 0 for a null item, so an absent list or an absent obj counts as empty.
int count(const cJSON *obj, const char *key)
{
    return cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(obj, key));
}

// True for a JSON true alone: a missing member, false and the number 1 all give false.
bool flag(const cJSON *obj, const char *key)
{
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(obj, key));
}

// Prints one of three shapes: the error text when cmd_status stored null for the module, one line
// when the state says the module is not present, otherwise two lines with the details.
void print_module(const cJSON *doc)
{
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(doc, "module");
    std::string backend = plain_item(doc, "module_backend");
    if (!cJSON_IsObject(m)) {
        printf("module    %s\n", plain_item(doc, "module_error").c_str());
        return;
    }
    if (!flag(m, "Present")) {
        printf("module    not loaded%s\n",
               backend == "nft" ? " (no nftables table inet admitd here)" : "");
        return;
    }
    const cJSON *white = cJSON_GetObjectItemCaseSensitive(m, "WhiteList");
    /* what a backend does not show is left out, not shown as off or 0 */
    auto has = [](const cJSON *obj, const char *key) {
        return cJSON_GetObjectItemCaseSensitive(obj, key) != nullptr;
    };
    std::string line = backend == "nft" ? "nftables table inet admitd; portal function "
                                        : "loaded; portal function ";
    line += flag(m, "Enabled") ? "on" : "off";
    if (has(m, "AccessPointAuth"))
        line += std::string(", access-point auth ") + (flag(m, "AccessPointAuth") ? "on" : "off");
    line += "; " + std::to_string(count(m, "AuthUsers")) + " admitted, " +
            std::to_string(count(m, "TempUsers")) + " temporary passes";
    printf("module    %s\n", line.c_str());
    line = "white list: " + std::to_string(count(white, "Mac")) + " MAC, " +
           std::to_string(count(white, "Ip")) + " IP, ";
    // The presence of Url decides, not its length: an empty Url list prints "0 URL", and
    // UrlAddresses is counted only when Url is absent.
    line += has(white, "Url") ? std::to_string(count(white, "Url")) + " URL"
                              : std::to_string(count(white, "UrlAddresses")) + " URL addresses";
    if (has(m, "Interfaces"))
        line += "; " + std::to_string(count(m, "Interfaces")) + " interfaces";
    if (has(m, "ExpireTime"))
        line += "; online time " + std::to_string(number(m, "ExpireTime")) + " s";
    // Aging time joins the online time with a comma but opens its own group without it: "; online
    // time 3600 s, aging time 300 s" against "; aging time 300 s".
    if (has(m, "AgingTime"))
        line += std::string(has(m, "ExpireTime") ? "," : ";") + " aging time " +
                std::to_string(number(m, "AgingTime")) + " s";
    printf("          %s\n", line.c_str());
}

void print_status(const cJSON *doc)
{
    const cJSON *broker = cJSON_GetObjectItemCaseSensitive(doc, "broker");
    if (flag(broker, "running"))
        printf("broker    running (%s)\n", plain_item(broker, "socket").c_str());
    else
        printf("broker    %s\n", plain_item(broker, "problem").c_str());
    printf("admitd    %s\n",
           plain_item(cJSON_GetObjectItemCaseSensitive(doc, "admitd"), "state").c_str());
    printf("portal    %s\n",
           flag(cJSON_GetObjectItemCaseSensitive(doc, "portal"), "on") ? "on" : "off");
    print_module(doc);
    const cJSON *online = cJSON_GetObjectItemCaseSensitive(doc, "online");
    // The first type is led in by a colon and the later ones by commas, so two Web users and one
    // wewifi user print as "3: Web 2, wewifi 1"; with nobody online the total 0 stands alone.
    std::string types;
    const cJSON *t;
    cJSON_ArrayForEach(t, cJSON_GetObjectItemCaseSensitive(online, "by_type"))
    {
        types += (types.empty() ? ": " : ", ") + plain_text(t->string) + " " +
                 std::to_string((long)t->valuedouble);
    }
    printf("online    %ld%s\n", number(online, "total"), types.c_str());
    // Row 0 is the header, which is why the number of policies is the size less one and the table
    // is left out when only the header is there.
    std::vector<std::vector<std::string>> rows = {
        {"  ID", "TYPE", "HOURS", "NAME", "PAGE", "INTERFACES"}};
    const cJSON *p;
    cJSON_ArrayForEach(p, cJSON_GetObjectItemCaseSensitive(doc, "policies"))
    {
        std::string ifs;
        const cJSON *b;
        cJSON_ArrayForEach(b, cJSON_GetObjectItemCaseSensitive(p, "interfaces"))
        {
            ifs += (ifs.empty() ? "" : ", ") + plain_item(b, "name") +
                   (flag(b, "wireless") ? " (wireless)" : "");
        }
        rows.push_back({"  " + plain_item(p, "id"), plain_item(p, "type_name"),
                        plain_item(p, "expire_hours"), plain_item(p, "name"), plain_item(p, "page"),
                        ifs.empty() ? "-" : ifs});
    }
    printf("policies  %zu\n", rows.size() - 1);
    if (rows.size() > 1)
        print_table(rows);
}

/* admitd's state as status shows it: its answer through the broker, and
 * its lock when it does not answer. */
const char *admitd_state(bool answers, bool broker_fault, bool *running)
{
    // Without an answer the lock decides. A held lock means running; a lock that cannot be
    // determined counts as running only while the broker works, because with the broker at fault
    // as well there is no evidence either way.
    LockState lock = admitd_lock_state();
    *running = answers || lock == LOCK_HELD || (!broker_fault && lock != LOCK_FREE);
    if (answers)
        return "running";
    if (lock == LOCK_FREE)
        return "not running";
    if (broker_fault)
        return lock == LOCK_HELD ? "running (not reachable without the broker)"
                                 : "unknown (its lock cannot be read)";
    // Reached with a working broker and a lock that is held or unknown, both cases in which
    // *running was set to true above.
    return "running, but does not answer on the bus";
}

} // namespace

int cmd_status(const Options &o, const Args &args)
{
    if (!args.empty())
        return usage_error(o, "status takes no arguments");
    // Read before the document exists, so a failure here has nothing to free.
    std::vector<OnlineUser> users;
    if (!online_users(&users))
        return fail(o, EXIT_SYSTEM, "cannot open the table auth-online");
    cJSON *doc = cJSON_CreateObject();

    /* one try through the broker tells which of the two is away or silent */
    std::string socket = bus_socket_path();
    Bus bus;
    std::string problem;
    bool broker_fault = false;
    // answers and broker_fault are never both true: reach_admitd clears the fault before it pings
    // admitd and sets it again only on a path that returns false.
    bool answers = reach_admitd(bus, {}, &problem, &broker_fault);
    cJSON *broker = cJSON_AddObjectToObject(doc, "broker");
    cJSON_AddStringToObject(broker, "socket", socket.c_str());
    cJSON_AddBoolToObject(broker, "running", !broker_fault);
    if (broker_fault)
        cJSON_AddStringToObject(broker, "problem", problem.c_str());

    bool running;
    const char *state = admitd_state(answers, broker_fault, &running);
    cJSON *admitd = cJSON_AddObjectToObject(doc, "admitd");
    cJSON_AddBoolToObject(admitd, "running", running);
    cJSON_AddStringToObject(admitd, "state", state);

    cJSON_AddBoolToObject(cJSON_AddObjectToObject(doc, "portal"), "on", portal_is_enable() != 0);

    std::string err;
    // The caller owns the returned state; adding it to doc passes that ownership on, so deleting
    // doc frees both. Without a state, module becomes an explicit null and module_error holds the
    // reason, the pair print_module looks for.
    cJSON *module = module_state(&err);
    cJSON_AddStringToObject(doc, "module_backend", km_portal_backend_name());
    if (module) {
        cJSON_AddItemToObject(doc, "module", module);
    } else {
        cJSON_AddNullToObject(doc, "module");
        cJSON_AddStringToObject(doc, "module_error", err.c_str());
    }

    cJSON *online = cJSON_AddObjectToObject(doc, "online");
    cJSON_AddNumberToObject(online, "total", (double)users.size());
    // The map keeps the types sorted by name, and rows without a type share the key "(none)", so
    // the counts add up to total.
    std::map<std::string, int> by_type;
    for (const OnlineUser &u : users)
        by_type[u.has_type ? utf8_text(u.type.c_str()) : "(none)"]++;
    cJSON *types = cJSON_AddObjectToObject(online, "by_type");
    for (auto &[type, n] : by_type)
        cJSON_AddNumberToObject(types, type.c_str(), n);

    if (!policies_json(cJSON_AddArrayToObject(doc, "policies"))) {
        cJSON_Delete(doc);
        return fail(o, EXIT_SYSTEM, "cannot open the tables portal-auth and portal-interface");
    }
    // print_json deletes the document while print_status only reads it, so the plain branch alone
    // has to delete it.
    if (o.json)
        print_json(doc);
    else {
        print_status(doc);
        cJSON_Delete(doc);
    }
    /* as a service manager's status of a unit that is not running */
    return answers ? EXIT_DONE : EXIT_SYSTEM;
}

int cmd_users(const Options &o, const Args &args)
{
    if (!args.empty())
        return usage_error(o, "users takes no arguments");
    std::vector<OnlineUser> users;
    if (!online_users(&users))
        return fail(o, EXIT_SYSTEM, "cannot open the table auth-online");
    // Asked before anything is printed, so the warning on standard error comes ahead of the rows.
    // The rows are shown whatever the answer; only the exit code carries it on.
    int exit = tables_presence();
    if (o.json) {
        cJSON *doc = cJSON_CreateObject();
        cJSON *list = cJSON_AddArrayToObject(doc, "users");
        for (const OnlineUser &u : users)
            cJSON_AddItemToArray(list, user_json(u));
        print_json(doc);
        return exit;
    }
    std::vector<std::vector<std::string>> rows = {{"IP", "MAC", "TYPE", "USER", "START", "POLICY"}};
    // Policy 0 is shown as "-" in the table.
    for (const OnlineUser &u : users)
        rows.push_back({plain_text(u.ip), plain_text(u.mac), plain_text(u.type),
                        plain_text(u.username), plain_text(u.start),
                        u.policy ? std::to_string(u.policy) : "-"});
    if (users.empty())
        printf("nobody is online\n");
    else
        print_table(rows);
    return exit;
}

} // namespace ctl
