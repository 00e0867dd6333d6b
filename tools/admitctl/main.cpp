/* admitctl: the operator's control tool of the guest access. See --help and
 * the README; the running system is reached through the bus and the shared
 * tables of $ROUTER_ROOT, as any other router process reaches it. */
#include "ctl.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace
{

// Turns the command line into one call of a command function and returns its result as the exit
// status. main takes the global options out of the arguments wherever they stand, looks the first
// remaining word up in kCommands and hands the rest to that entry's function. Before the call it
// sets up the signals and an alarm, so that on_alarm ends the process if a command blocks beyond
// its own deadlines. The text here is what --help prints and has to be kept in step with the table
// and the options by hand.
const char kUsage[] =
    "usage: admitctl [--json] [--timeout SECONDS] COMMAND ...\n"
    "\n"
    "  status                    the portal module, the portal switch, users online by\n"
    "                            type, the policies; whether the broker and admitd run\n"
    "  users                     the online users: ip, mac, type, user name, start, policy\n"
    "  kick ip IP                withdraw the user at IP (an offline report)\n"
    "  kick account NAME         withdraw every user of the account\n"
    "  kick type TYPE            withdraw every user who came in as TYPE (Web, wewifi, PPPoE)\n"
    "  kick interface IFNAME     withdraw every user recorded on IFNAME (portal logins: br0)\n"
    "  auth [--callback] IP MAC POLICY\n"
    "                            admit a client as a one-key login through the policy with\n"
    "                            that id, and report the login's result code\n"
    "  accounts list\n"
    "  accounts add NAME [--remark TEXT] [--hours N | --until YYYY-MM-DD]\n"
    "               [--online-limit N] [--conn-limit N] [--up N] [--down N] [--disabled]\n"
    "                            the password is the first line of standard input\n"
    "  accounts enable NAME | disable NAME | delete NAME\n"
    "  events [--follow] [--ip IP] [--mac MAC] [--account NAME] [--reason REASON]\n"
    "                            admitd's last events (admitted, refused, withdrawn with its\n"
    "                            reason, ...), one a line as key=value; --follow goes on with\n"
    "                            the bus topic \"admitd.event\" until interrupted\n"
    "  stats                     admitd's counters and gauges, from its metrics page\n"
    "                            (http://127.0.0.1:9477/metrics unless admitd.metrics.* say)\n"
    "  nft-remove                remove the nftables table \"inet admitd\" of this network\n"
    "                            namespace, which a stop of admitd leaves holding guests:\n"
    "                            afterwards nobody is held. Only while admitd is not\n"
    "                            running (a running admitd would build it again; switch\n"
    "                            the portal off instead, which removes it)\n"
    "\n"
    "  --json             one JSON document on standard output (errors: {\"error\": ...})\n"
    "  --timeout SECONDS  how long admitd may take to handle a request (default 20)\n"
    "\n"
    "Kicks and account changes go over the bus as the web interface sends them; the tool\n"
    "waits until admitd has handled them (it sends an unreadable \"auth.update.speed\" after\n"
    "them, which admitd relays before dropping it) and reports the rows that went.\n"
    "\n"
    "auth publishes a one-key login on \"auth.request.auth\". admitd sends its result to the\n"
    "web server (http://127.0.0.1/goform/localMsg), so by default the tool reads the result\n"
    "from what admitd left: 0 when the online row and the module's admission are there,\n"
    "6 when the IP was already online, 3 when the policy does not exist, 2 when nothing\n"
    "was recorded. With --callback it serves 127.0.0.1:80 itself while it waits and reports\n"
    "admitd's own code: only where no web server holds that port.\n"
    "\n"
    "Exit status: 0 done; 1 refused (the result code or the reason is printed); 2 bad\n"
    "usage; 3 the system could not do it (the broker or admitd not running or not\n"
    "answering within 2 s, a table or the portal module unreadable, admitd's work not\n"
    "seen within the time-out). status, users and accounts list still print what they\n"
    "read when they exit 3.\n"
    "The root of every file is $ROUTER_ROOT (unset: /); the bus socket is\n"
    "$ROUTER_ROOT/var/run/bus.sock, readable by root only on an installed system.\n";

// Pairs the word typed on the command line with the function that handles it.
struct Entry {
    const char *name;
    ctl::Command run;
};

// The names are distinct and compared as whole words, so the order has no effect. A new command
// needs its entry here, its declaration in ctl.h and its lines in kUsage.
const Entry kCommands[] = {
    {"status", ctl::cmd_status},     {"users", ctl::cmd_users},
    {"kick", ctl::cmd_kick},         {"auth", ctl::cmd_auth},
    {"accounts", ctl::cmd_accounts}, {"events", ctl::cmd_events},
    {"stats", ctl::cmd_stats},       {"nft-remove", ctl::cmd_nft_remove},
};

// Runs as a signal handler, possibly in the middle of a library call, so it keeps to functions
// that are async-signal-safe: write and _exit, no stdio and no allocation.
void on_alarm(int)
{
    // An array rather than a pointer, so sizeof gives the length of the text; the 1 taken off is
    // the terminating null.
    const char msg[] = "admitctl: gave up: the bus, admitd or the tables did not answer\n";
    ssize_t ignored = write(STDERR_FILENO, msg, sizeof(msg) - 1);
    (void)ignored;
    // _exit skips the exit handlers and does not flush stdio, so output still buffered at this
    // point is lost.
    _exit(ctl::EXIT_SYSTEM);
}

} // namespace

int main(int argc, char **argv)
{
    ctl::Options o;
    ctl::Args words;
    bool help = false;
    // The options may stand before or after the command: "status --json" equals "--json status".
    // Anything not recognised here, such as --callback, is kept in order for the command to judge,
    // so a command cannot have an option of its own named like one of these.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        long seconds;
        if (a == "--json") {
            o.json = true;
        } else if (a == "-h" || a == "--help") {
            // Only noted here and acted on after the loop, so a bad --timeout is still a usage
            // error when --help is given too.
            help = true;
        } else if (a == "--timeout") {
            // The check for a following argument comes first, so ++i never steps past the end; the
            // increment also keeps the number from being taken as a command word. seconds is read
            // only once parse_int has succeeded.
            if (i + 1 >= argc || !ctl::parse_int(argv[++i], 1, 3600, &seconds))
                return ctl::usage_error(o, "--timeout takes whole seconds from 1 to 3600");
            o.timeout_s = (int)seconds;
        } else {
            words.push_back(a);
        }
    }
    if (help) {
        fputs(kUsage, stdout);
        return ctl::EXIT_DONE;
    }
    // The dispatch below uses words[0] and begin() + 1, which need at least one word.
    if (words.empty())
        return ctl::usage_error(o, "no command");
    /* Every wait of the tool has its own deadline; this is the last guard
     * (a connect or a table lock that blocks), so the tool never hangs. */
    signal(SIGALRM, on_alarm);
    /* a peer that hangs up (the callback's client, the broker) is an error
     * of that call, not the end of the tool */
    signal(SIGPIPE, SIG_IGN);
    // Set after the handler is installed, since SIGALRM would otherwise kill the process without
    // the message or the exit code. The 10 seconds on top leave a command room to report its own
    // time-out first: the default 20 gives 30, the largest 3600 gives 3610.
    alarm((unsigned)o.timeout_s + 10);
    for (const Entry &e : kCommands) {
        // The command's own name is dropped, so "kick ip IP" reaches cmd_kick as the two words
        // "ip" and IP.
        if (words[0] == e.name)
            return e.run(o, ctl::Args(words.begin() + 1, words.end()));
    }
    return ctl::usage_error(o, "unknown command: " + words[0]);
}
