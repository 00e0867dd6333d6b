/* accounts: lists and edits the portal's accounts the way the router's web
 * interface does: it changes the table and then announces the change on the
 * bus ("auth.update.account" with the account id, "auth.delete.account" with
 * the id as text), and admitd follows (its account cache, kicks). */
#include "ctl.h"

#include "account.h"
#include "online.h"

#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <set>

namespace ctl
{

namespace
{

/* Texts that go into login records cannot hold their separator. */
bool usable_field(const std::string &s, size_t max)
{
    // The length is counted in bytes, so a UTF-8 character can take several of the max.
    if (s.empty() || s.size() > max || s.find('~') != std::string::npos)
        return false;
    // The bytes are taken as unsigned: as signed chars, UTF-8 bytes from 0x80 up would be negative
    // and fail the control character test.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

// Accepts YYYY-MM-DD only when the day exists in the calendar. timegm normalises what is out of
// range, so 2023-02-30 comes back as 2023-03-02 and differs from what was typed.
bool is_date(const std::string &s)
{
    int y, m, d;
    char end;
    // The trailing %c must find nothing: a count of 4 would mean text after the day. The length
    // and the two dashes rule out short forms such as 2023-1-5, which sscanf alone would take.
    if (s.size() != 10 || sscanf(s.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &end) != 3 ||
        s[4] != '-' || s[7] != '-')
        return false;
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = 12;
    time_t when = timegm(&t);
    struct tm back;
    gmtime_r(&when, &back);
    return back.tm_year == y - 1900 && back.tm_mon == m - 1 && back.tm_mday == d;
}

/* The password: the first line of standard input (asked for without echo
 * on a terminal). It never comes from the command line, where every user of
 * the machine could read it. */
bool read_password(std::string *out)
{
    bool tty = isatty(STDIN_FILENO);
    struct termios saved;
    if (tty) {
        fprintf(stderr, "password: ");
        tcgetattr(STDIN_FILENO, &saved);
        struct termios quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        // TCSAFLUSH also drops input typed before the prompt, so it does not become part of the
        // password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    char line[128];
    bool ok = fgets(line, sizeof(line), stdin) != nullptr;
    if (tty) {
        // The saved settings go back before the result is looked at, so the echo returns at end of
        // input too. The newline stands in for the one that was not echoed.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fprintf(stderr, "\n");
    }
    if (!ok)
        return false;
    // Cuts the line end, LF or CRLF. Input that ends without one stays whole, because strcspn then
    // gives the full length.
    line[strcspn(line, "\r\n")] = '\0';
    *out = line;
    memset(line, 0, sizeof(line));
    return true;
}

// Gives for example "24 h", "until 2030-01-31" or "forever", each followed by " (expired)" when
// the account's expired flag is set. The unit is fixed by the period type; the stored text itself
// carries none.
std::string period_text(const Account &a)
{
    std::string p = a.period_type == AUTH_ACCT_PERIOD_TYPE_PERIOD ? plain_text(a.period) + " h"
                    : a.period_type == AUTH_ACCT_PERIOD_TYPE_EXPIRY
                        ? "until " + plain_text(a.period)
                        : "forever";
    return a.expired ? p + " (expired)" : p;
}

int list(const Options &o)
{
    std::vector<Account> accounts;
    std::vector<OnlineUser> users;
    if (!accounts_all(&accounts) || !online_users(&users))
        return fail(o, EXIT_SYSTEM, "cannot open the tables auth-account and auth-online");
    int exit = tables_presence();
    std::map<int, int> online;
    for (const OnlineUser &u : users)
        online[u.user_id]++;
    if (o.json) {
        cJSON *doc = cJSON_CreateObject();
        cJSON *arr = cJSON_AddArrayToObject(doc, "accounts");
        for (const Account &a : accounts)
            cJSON_AddItemToArray(arr, account_json(a, online[a.id]));
        print_json(doc);
        return exit;
    }
    if (accounts.empty()) {
        printf("no accounts\n");
        return exit;
    }
    std::vector<std::vector<std::string>> rows = {{"ID", "NAME", "ON", "PERIOD", "USED S", "ONLINE",
                                                   "LIMIT", "CONN", "UP", "DOWN", "REMARK"}};
    for (const Account &a : accounts)
        rows.push_back({std::to_string(a.id), plain_text(a.name), a.on ? "yes" : "no",
                        period_text(a), std::to_string(a.used), std::to_string(online[a.id]),
                        std::to_string(a.online_limit), std::to_string(a.conn_limit),
                        std::to_string(a.up), std::to_string(a.down), plain_text(a.remark)});
    print_table(rows);
    return exit;
}

/* What a change did: the account as it stands and the users admitd took
 * offline. */
int report(const Options &o, const char *done, const Account &a, bool deleted,
           const std::vector<OnlineUser> &before)
{
    // Read after admitd has followed the change; compared with the rows in before, it shows who
    // was taken offline. The account id is the filter here, so the text argument stays null.
    std::vector<OnlineUser> after;
    if (!online_users(&after, AUTH_OL_COL_USER_ID, nullptr, a.id))
        return fail(o, EXIT_SYSTEM, "cannot open the table auth-online");
    std::set<int> ids;
    for (const OnlineUser &u : after)
        ids.insert(u.id);
    std::vector<OnlineUser> kicked;
    // Rows are compared by their own id, not by IP: a user who was kicked and logged in again has
    // a new row and counts as kicked, and the new row counts in after. For a new account before is
    // empty, so nobody is listed.
    for (const OnlineUser &u : before)
        if (!ids.count(u.id))
            kicked.push_back(u);
    if (o.json) {
        cJSON *doc = cJSON_CreateObject();
        cJSON_AddStringToObject(doc, "done", done);
        // A deleted account passes -1 in place of an online count, as its row no longer exists.
        cJSON *acct = account_json(a, deleted ? -1 : (int)after.size());
        if (deleted)
            cJSON_AddBoolToObject(acct, "deleted", true);
        cJSON_AddItemToObject(doc, "account", acct);
        cJSON *list = cJSON_AddArrayToObject(doc, "kicked");
        for (const OnlineUser &u : kicked)
            cJSON_AddItemToArray(list, user_json(u));
        print_json(doc);
    } else {
        printf("%s account %s (id %d)", done, plain_text(a.name).c_str(), a.id);
        if (!kicked.empty())
            printf("; kicked %zu user%s", kicked.size(), kicked.size() == 1 ? "" : "s");
        printf("\n");
    }
    /* a disabled or deleted account keeps nobody online */
    if ((deleted || !a.on) && !after.empty()) {
        // The result is already printed at this point; the users left behind only add a message on
        // stderr and turn the exit code into EXIT_SYSTEM. Output and exit code therefore have to
        // be read together.
        fprintf(stderr, "admitctl: admitd left %zu users of the account online\n", after.size());
        return EXIT_SYSTEM;
    }
    return EXIT_DONE;
}

/* Announces the change and waits until admitd has followed it. */
bool announce(const Options &o, Bus &bus, const std::string &topic, const std::string &payload,
              std::string *err)
{
    // One deadline covers both steps: time spent on publishing is taken from the wait for admitd.
    // Callers write the table first, which is why the time-out message says that the change is
    // stored.
    Clock::time_point deadline = work_deadline(o);
    if (!bus.publish(topic, payload.data(), payload.size(), deadline, err))
        return false;
    if (!barrier(bus, deadline)) {
        *err = "the change is stored, but admitd did not follow it within " +
               std::to_string(o.timeout_s) + " s (--timeout)";
        return false;
    }
    return true;
}

// The id as the raw bytes of an int in the machine's own byte order, not as text: with a 4-byte
// little-endian int, 5 becomes 05 00 00 00. The length is given explicitly because these bytes
// hold NULs.
std::string id_bytes(int id)
{
    return std::string(reinterpret_cast<const char *>(&id), sizeof(id));
}

// What accounts add was asked for; the defaults describe an enabled account without an end. The
// numbers are long because parse_int stores a long, but parse_add caps them at 0x7FFFFFFF, so the
// later casts to int lose nothing.
struct NewAccount {
    std::string name, password, remark, period;
    int on = 1, period_type = AUTH_ACCT_PERIOD_TYPE_FOREVER;
    long online_limit = 0, conn_limit = 0, up = 0, down = 0;
};

// Fills *n from the words and returns EXIT_DONE, or reports a usage error and returns its code.
// The name may stand before, between or after the options. The password is not read here, so a
// wrong command line ends before anyone is asked for it.
int parse_add(const Options &o, const Args &args, NewAccount *n)
{
    std::vector<std::string> names;
    // Ties each numeric option to the field it fills, so the loop below handles all of them with
    // one range check and one message.
    struct Number {
        const char *option;
        long *value;
    } numbers[] = {{"--online-limit", &n->online_limit},
                   {"--conn-limit", &n->conn_limit},
                   {"--up", &n->up},
                   {"--down", &n->down}};
    // Starts at 1 because args[0] is the word "add" itself.
    for (size_t i = 1; i < args.size(); i++) {
        const std::string &a = args[i];
        bool has_value = i + 1 < args.size();
        bool matched = false;
        for (Number &num : numbers) {
            if (a != num.option)
                continue;
            // The order of the tests matters: without a value the first one already ends the
            // expression, so args[++i] is never read past the end. With a value, the increment
            // also keeps the loop from taking it for a name.
            if (!has_value || !parse_int(args[++i], 0, 0x7FFFFFFF, num.value))
                return usage_error(o, a + " takes a whole number from 0");
            matched = true;
        }
        if (matched)
            continue;
        if (a == "--disabled") {
            n->on = 0;
        } else if (a == "--remark" && has_value) {
            n->remark = args[++i];
            if (n->remark.size() > 47)
                return usage_error(o, "a remark has at most 47 characters");
        } else if ((a == "--hours" || a == "--until") && has_value) {
            // A period type other than FOREVER means that one of the two options came earlier, so
            // giving the same option twice is refused as well.
            if (n->period_type != AUTH_ACCT_PERIOD_TYPE_FOREVER)
                return usage_error(o, "--hours and --until exclude each other");
            // The period is kept as the text that was typed, since the table column takes a
            // string; hours only serves the range check.
            n->period = args[++i];
            long hours;
            if (a == "--hours" && !parse_int(n->period, 1, 999999, &hours))
                return usage_error(o, "--hours takes a whole number from 1");
            if (a == "--until" && !is_date(n->period))
                return usage_error(o, "--until takes a date YYYY-MM-DD");
            n->period_type =
                a == "--hours" ? AUTH_ACCT_PERIOD_TYPE_PERIOD : AUTH_ACCT_PERIOD_TYPE_EXPIRY;
        } else if (a.compare(0, 2, "--") == 0) {
            // Also reached by a known option in last place: has_value is false then, so the
            // branches above pass it on.
            return usage_error(o, "unknown option of accounts add, or its value missing: " + a);
        } else {
            names.push_back(a);
        }
    }
    if (names.size() != 1)
        return usage_error(o, "accounts add NAME [options]; the password comes on standard input");
    n->name = names[0];
    if (!usable_field(n->name, 31))
        return usage_error(o, "an account name has 1 to 31 characters, without \"~\"");
    return EXIT_DONE;
}

// Creates the account in a fixed order: words, password, connection to admitd, table row,
// announcement, report. Connecting comes before the table is touched, so an admitd that cannot be
// reached leaves no row behind that nobody announced.
int add(const Options &o, const Args &args)
{
    NewAccount n;
    int rc = parse_add(o, args, &n);
    if (rc != EXIT_DONE)
        return rc;
    if (!read_password(&n.password))
        return usage_error(o, "no password on standard input");
    if (!usable_field(n.password, 31))
        return usage_error(o, "a password has 1 to 31 characters, without \"~\"");
    Bus bus;
    std::string err;
    if (!reach_admitd(bus, {}, &err))
        return fail(o, EXIT_SYSTEM, err);
    db_table_t *tb = get_auth_acct_table();
    if (!tb)
        return fail(o, EXIT_SYSTEM, "cannot open the table auth-account");
    // Columns that are not assigned below stay zero. The string entries point into n, so n must
    // keep its strings unchanged until add() returns.
    db_val_t v[AUTH_ACCT_COL_NUM] = {};
    v[AUTH_ACCT_COL_ENABLED].i = n.on;
    v[AUTH_ACCT_COL_USERNAME].s = n.name.data();
    v[AUTH_ACCT_COL_PASSWORD].s = n.password.data();
    v[AUTH_ACCT_COL_REMARK].s = n.remark.data();
    v[AUTH_ACCT_COL_PERIOD_TYPE].i = n.period_type;
    v[AUTH_ACCT_COL_PERIOD].s = n.period.data();
    v[AUTH_ACCT_COL_ONLINE_LIMIT].i = (int)n.online_limit;
    v[AUTH_ACCT_COL_CONNECT_LIMIT].i = (int)n.conn_limit;
    v[AUTH_ACCT_COL_UP_SPEED].i = (int)n.up;
    v[AUTH_ACCT_COL_DOWN_SPEED].i = (int)n.down;
    int id = tb->add(tb, v);
    // Overwrites the password only now, because v points at these very bytes during the call
    // above.
    std::fill(n.password.begin(), n.password.end(), '\0');
    // An id of 0 means that no row was added. Looking the name up tells a name already in use
    // (EXIT_REFUSED) from a table failure (EXIT_SYSTEM).
    if (!id) {
        Account a;
        bool found = false;
        if (find_account(n.name, &a, &found) && found)
            return fail(o, EXIT_REFUSED, "an account named " + plain_text(n.name) + " exists");
        return fail(o, EXIT_SYSTEM, "the table auth-account did not take the account");
    }
    if (!announce(o, bus, "auth.update.account", id_bytes(id), &err))
        return fail(o, EXIT_SYSTEM, err);
    Account a;
    bool found = false;
    // Reads the account back, so the report shows the row as it stands after admitd's work and not
    // the values typed.
    if (!find_account(n.name, &a, &found) || !found)
        return fail(o, EXIT_SYSTEM, "the new account is gone from auth-account");
    return report(o, "added", a, false, {});
}

// Carries out enable, disable and delete, which share the lookup by name, the connection and the
// comparison of online users; args[0] is the action again and args[1] the name.
int change(const Options &o, const std::string &what, const Args &args)
{
    if (args.size() != 2)
        return usage_error(o, "accounts " + what + " NAME");
    Account a;
    bool found = false;
    if (!find_account(args[1], &a, &found))
        return fail(o, EXIT_SYSTEM, "cannot open the table auth-account");
    if (!found)
        return fail(o, EXIT_REFUSED, "no account named " + plain_text(args[1]));
    Bus bus;
    std::string err;
    if (!reach_admitd(bus, {}, &err))
        return fail(o, EXIT_SYSTEM, err);
    // Must be read before the table changes: rows that admitd removes later can only be named from
    // this copy.
    std::vector<OnlineUser> before;
    if (!online_users(&before, AUTH_OL_COL_USER_ID, nullptr, a.id))
        return fail(o, EXIT_SYSTEM, "cannot open the table auth-online");
    db_table_t *tb = get_auth_acct_table();
    if (what == "delete") {
        if (!tb->del(tb, a.id))
            return fail(o, EXIT_SYSTEM, "the table auth-account did not delete the account");
        // Here the id goes as decimal text with its NUL, so id 12 is sent as three bytes, unlike
        // the raw int of the update topic. The report uses the copy of the account read before the
        // deletion.
        if (!announce(o, bus, "auth.delete.account", std::to_string(a.id) + std::string(1, '\0'),
                      &err))
            return fail(o, EXIT_SYSTEM, err);
        return report(o, "deleted", a, true, before);
    }
    // 1 for "enable", otherwise 0; with delete handled above, only "disable" is left for 0.
    int on = what == "enable";
    if (!tb->set_col(tb, a.id, AUTH_ACCT_COL_ENABLED, db_int(on)))
        return fail(o, EXIT_SYSTEM, "the table auth-account did not take the change");
    if (!announce(o, bus, "auth.update.account", id_bytes(a.id), &err))
        return fail(o, EXIT_SYSTEM, err);
    /* admitd renews the account's used time on every change */
    if (!find_account(args[1], &a, &found) || !found)
        return fail(o, EXIT_SYSTEM, "the account is gone from auth-account");
    return report(o, on ? "enabled" : "disabled", a, false, before);
}

} // namespace

// Picks the action by the first word and returns its exit code. list takes no further words; add
// and change check their own.
int cmd_accounts(const Options &o, const Args &args)
{
    if (args.empty())
        return usage_error(o, "accounts list | add | enable | disable | delete");
    const std::string &what = args[0];
    if (what == "list")
        return args.size() == 1 ? list(o) : usage_error(o, "accounts list takes no arguments");
    if (what == "add")
        return add(o, args);
    if (what == "enable" || what == "disable" || what == "delete")
        return change(o, what, args);
    return usage_error(o, "accounts list | add | enable | disable | delete, not " + what);
}

} // namespace ctl
