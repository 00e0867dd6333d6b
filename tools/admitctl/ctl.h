/* admitctl's shared pieces: options, exit codes, output, the running
 * system's presence, and the rows of the shared tables it reads. */
#ifndef ADMITCTL_CTL_H
#define ADMITCTL_CTL_H

#include "bus.h"

#include <cjson/cJSON.h>

#include <string>
#include <vector>

namespace ctl
{

enum Exit {
    EXIT_DONE = 0,
    EXIT_REFUSED = 1, // the system refused: the result code or the reason is printed
    EXIT_USAGE = 2,
    EXIT_SYSTEM = 3, // broker or admitd away or not answering, a table or the module unreadable
};

struct Options {
    bool json = false;
    int timeout_s = 20; // how long admitd may take to handle one request
};

using Args = std::vector<std::string>;

/* Commands: args are the words after the command's own; an exit code. */
using Command = int (*)(const Options &o, const Args &args);
int cmd_status(const Options &o, const Args &args);
int cmd_users(const Options &o, const Args &args);
int cmd_kick(const Options &o, const Args &args);
int cmd_auth(const Options &o, const Args &args);
int cmd_accounts(const Options &o, const Args &args);
int cmd_events(const Options &o, const Args &args);
int cmd_stats(const Options &o, const Args &args);
int cmd_nft_remove(const Options &o, const Args &args);

/* ---- output (text.cpp) ---- */

/* Prints the document (JSON) and deletes it. */
void print_json(cJSON *doc);
/* "admitctl: text" on standard error, and {"error": text} on standard output
 * with --json; returns code. */
int fail(const Options &o, int code, const std::string &text);
int usage_error(const Options &o, const std::string &text);
/* Texts of the tables as valid UTF-8: kept when they are, read as GB18030
 * otherwise (the web interface stores Chinese page names in GB2312), any
 * byte that still does not fit shown as U+FFFD. Null is "". */
std::string utf8_text(const char *s);
/* For the terminal: utf8_text with control characters as '?', "-" for an
 * empty text. */
std::string plain_text(const std::string &s);
/* Columns separated by two spaces, the first row a header. */
void print_table(const std::vector<std::vector<std::string>> &rows);
/* A member's value for plain output: strings as they are (via plain_text),
 * numbers in decimal, booleans "yes"/"no", anything else "-". */
std::string plain_item(const cJSON *obj, const char *key);

/* Whole decimal number in [lo, hi]. */
bool parse_int(const std::string &text, long lo, long hi, long *out);
bool is_ipv4(const std::string &text);
/* A MAC address as the login takes it (six hex pairs with ':' or '-'). */
bool is_mac(const std::string &text);

/* ---- the running system (reach.cpp) ---- */

std::string bus_socket_path();
std::string admitd_lock_path();

/* "" when a broker accepts connections on the socket, otherwise why not. */
std::string broker_problem(const std::string &socket_path);

enum LockState { LOCK_FREE, LOCK_HELD, LOCK_UNKNOWN };
/* Whether a process holds admitd's single-instance lock, read from the
 * kernel's lock list (nothing is locked here, so a starting admitd is never
 * disturbed). */
LockState admitd_lock_state();

/* Connects to the broker, subscribes the topics the command waits on, and
 * makes sure admitd answers on the bus, within 2 seconds in all. false with
 * the reason in *err (the broker's absence or silence, admitd's absence or
 * silence); *broker_fault, when given, tells whether the broker is the one
 * at fault. */
bool reach_admitd(Bus &bus, const std::vector<std::string> &topics, std::string *err,
                  bool *broker_fault = nullptr);
/* For the commands that only read the tables (users, accounts list):
 * EXIT_DONE when admitd answers through the broker; otherwise "admitctl:
 * WHY; the tables may be out of date" on standard error and EXIT_SYSTEM, and
 * the command still shows what the tables hold. */
int tables_presence();
/* Returns once admitd has handled every message this client published
 * before: a speed update that cannot be read goes out, admitd relays it to
 * the mesh before it drops it, and the relay comes back. idle runs while
 * waiting. false on time-out. */
bool barrier(Bus &bus, Clock::time_point deadline, const std::function<void()> &idle = {});
/* The deadline for admitd's work on one request (--timeout). */
Clock::time_point work_deadline(const Options &o);

/* ---- rows of the shared tables (rows.cpp) ---- */

struct OnlineUser {
    int id = 0;
    std::string type, username, mac, ip, intf, start;
    bool has_type = false, has_intf = false;
    int user_id = 0, policy = 0;
};

struct Account {
    int id = 0;
    int on = 0;
    std::string name, remark, period;
    int period_type = 0, online_limit = 0, conn_limit = 0, up = 0, down = 0, used = 0;
    bool expired = false;
};

/* The online users, all of them (col < 0) or those whose column col holds
 * the text or number; false when the table cannot be opened. */
bool online_users(std::vector<OnlineUser> *out, int col = -1, const char *text = nullptr,
                  int number = 0);
bool find_online(const std::string &ip, OnlineUser *out, bool *found);
cJSON *user_json(const OnlineUser &u);

bool accounts_all(std::vector<Account> *out);
/* found is false when no account has the name. */
bool find_account(const std::string &name, Account *out, bool *found);
cJSON *account_json(const Account &a, int online);

/* The portal module's state document (owned by the caller) as the backend
 * the setting picks shows it, or null with the reason in *err. */
cJSON *module_state(std::string *err);
/* Nonzero when the module admits the IP; its expire time in *expire (0 no
 * limit, -1 when the module does not show it). */
bool module_admits(const cJSON *state, const std::string &ip, long *expire);

} // namespace ctl

#endif
