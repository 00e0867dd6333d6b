/* admitd: start-up, the core's bus subscriptions and the maintenance timer.
 * Every handler and both timers run on the main thread inside ravmsg_run,
 * one at a time, so the core's own state needs no lock. */
#include "account.h"
#include "account_events.h"
#include "adapter.h"
#include "admitd.h"
#include "auth.h"
#include "auth_report.h"
#include "bounded_str.h"
#include "cfm.h"
#include "email.h"
#include "email_send.h"
#include "events.h"
#include "https.h"
#include "kick.h"
#include "mesh_apply.h"
#include "metrics.h"
#include "speed_limit.h"
#include "online.h"
#include "online_user.h"
#include "portal.h"
#include "portal_auth.h"
#include "program_args.h"
#include "prod_common_debug.h"
#include "ravmsg.h"
#include "redirect.h"
#include "session_expiry.h"
#include "sms.h"
#include "smsuser.h"
#include "sys.h"
#include "usermgr.h"
#include "white.h"
#include "white_list.h"
#ifdef ADMITD_TEST_HOOKS
#include "test_hooks.h"
#endif

#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace
{

/* Uptime when the last maintenance run began. */
int last_check;
/* Seconds between two maintenance runs; the timer ticks as often. Only the
 * test build's hooks (test_hooks.h) set another. */
int maintenance_period = 60;

struct subscription {
    const char *topic;
    ravmsg_handler_t handler;
};

/* The core's subscriptions, in the order they are made; a topic listed twice
 * has its handlers called in this order. */
const subscription kSubscriptions[] = {
    {"auth.update.account", upd_account},
    {"auth.delete.account", del_account},
    {"auth.reset.account.all", auth_reset_accounts},
    {"auth.update.white", auth_upd_white},
    {"auth.update.hostname", upd_hostname},
    {"auth.update.ip", upd_userip},
    {"auth.update.speed", upd_speed},
    {"auth.update.speed.all", upd_all_speed},
    {"auth.request.auth", req_auth},
    {"auth.user.online", user_online},
    {"auth.user.offline", user_offline},
    {"auth.user.kick.id", kick_by_acct_id},
    {"auth.user.kick.interface", kick_by_intf},
    {"auth.user.kick.type", kick_by_type},
    {"auth.send.sms", async_send_sms},
    {"auth.send.email", async_send_email},
    {"portal.restart", reload_account},
    {"auth.update.account", reload_account},
    {"auth.delete.account", reload_account},
    {"auth.reset.account.all", reload_account},
    {"auth.update.online.users", upd_online_users},
    {"mesh.sync.applied", mesh_apply_keys},
};

/* Writes the number in decimal; async-signal-safe. */
size_t format_int(char *out, int value)
{
    char digits[12];
    size_t n = 0;
    unsigned v = value < 0 ? 0u - (unsigned)value : (unsigned)value;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    size_t o = 0;
    if (value < 0)
        out[o++] = '-';
    while (n)
        out[o++] = digits[--n];
    return o;
}

/* Logs the signal, then ends the process as the signal's default action
 * does; when the kernel portal backend must be stopped first (none must
 * now: the nftables table outlives the process, holding as it held), a
 * thread of the adapter does that and then ends the process the same way. The logger takes locks, so the line is written here
 * with write() alone: a signal may arrive while another thread holds the
 * logger. */
void signal_handler(int signo)
{
    char line[96];
    size_t n = 0;
    const char head[] = "admitd ERROR signal_handler: KILLed (signo=";
    const char tail[] = "), exiting ...\n";
    memcpy(line + n, head, sizeof(head) - 1);
    n += sizeof(head) - 1;
    n += format_int(line + n, signo);
    memcpy(line + n, tail, sizeof(tail) - 1);
    n += sizeof(tail) - 1;
    ssize_t ignored = write(STDERR_FILENO, line, n);
    (void)ignored;
    if (kernel_stop_on_signal(signo))
        return;
    signal(signo, SIG_DFL);
    raise(signo);
}

void install_signals()
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
    for (int signo : {SIGHUP, SIGINT, SIGUSR1, SIGUSR2, SIGTERM, SIGVTALRM, SIGPROF, SIGIO})
        signal(signo, signal_handler);
}

} // namespace

void init_portal_board(void)
{
    db_table_t *tb = get_portal_board_table();
    if (!tb) {
        PROD_DBG_ERR(ADMITD_LOG, "get_portal_board_table err !");
        return;
    }
    char name[64] = "";
    char title[64] = "";
    if (lang_is_cn()) {
        GetValue("portal.pagename.cn", name);
        GetValue("portal.pagetitle.cn", title);
    } else {
        GetValue("portal.pagename.en", name);
        GetValue("portal.pagetitle.en", title);
    }
    db_val_t values[PORTAL_BOARD_COL_NUM];
    memset(values, 0, sizeof(values));
    values[PORTAL_COL_BORD_NAME].s = name;
    values[PORTAL_COL_AUTH_TITLE].s = title;
    values[PORTAL_COL_REDIRECT_TYPE].i = 1;
    if (!tb->add(tb, values)) {
        PROD_DBG_ERR("netctrl", "init_portal_board failed!");
        return;
    }
    /* the factory pictures become the pictures of board 1 */
    static const char *const kMoves[][2] = {
        {"/cfg/webpush/webAuthLogo.jpg", "/cfg/webpush/webAuthLogo1.jpg"},
        {"/cfg/webpush/webAuthPic1.jpg", "/cfg/webpush/webAuthPic11.jpg"},
    };
    for (const auto &move : kMoves) {
        char from[512], to[512], qfrom[1100], qto[1100];
        if (root_path(from, sizeof(from), move[0]) || root_path(to, sizeof(to), move[1]) ||
            shell_quote(qfrom, sizeof(qfrom), from) || shell_quote(qto, sizeof(qto), to))
            continue;
        doSystemCmd("mv %s %s", qfrom, qto);
    }
}

void init_portal_auth(void)
{
    if (!prod_cfm_get_int_val("portal.auth.init"))
        return;
    db_table_t *tb = get_portal_auth_table();
    if (!tb) {
        PROD_DBG_ERR(ADMITD_LOG, "get_portal_auth_table err !");
        return;
    }
    /* the page name of the default template, as its GB2312 bytes */
    static char page_name[] = "\xC4\xAC\xC8\xCF\xC4\xA3\xB0\xE5";
    db_val_t values[PORTAL_COL_NUM];
    memset(values, 0, sizeof(values));
    values[PORTAL_COL_AUTH_TYPE].i = WEB_AUTH_TYPE_NO_PASSWORD;
    values[PORTAL_COL_PAGE_NAME].s = page_name;
    values[PORTAL_COL_EXPIRE_TIME].i = 24;
    if (!tb->add(tb, values))
        PROD_DBG_ERR("netctrl", "init_portal_auth failed!");
}

/* The online table was kept at start-up ("portal.keep.sessions"). */
static bool g_kept_sessions;

int initialize(void)
{
    system_share_malloc_arena();
    system_init_core_dump();
    system_raise_fd_limit();
    install_signals();
    /* without a working kernel portal backend nobody could be held or let
     * through: admitd does not run */
    if (!kernel_start_backend())
        return 0;
    if (!https_init()) {
        PROD_DBG_ERR(ADMITD_LOG, "https_init failed");
        return 0;
    }
    g_acct_tb = get_auth_acct_table();
    g_online_tb = get_auth_ol_table();
    g_white_tb = get_auth_white_table();
    g_smsuser_tb = get_smsuser_table();
    g_emailuser_tb = get_email_table();
    if (!g_acct_tb || !g_online_tb || !g_white_tb || !g_smsuser_tb || !g_emailuser_tb) {
        PROD_DBG_ERR(ADMITD_LOG, "cannot open the auth tables");
        return 0;
    }
    event_start();
    get_usermgr_table();
    /* the portal's tables exist from the start for the web interface and the
     * redirect servers; their results are not needed here */
    get_portal_auth_table();
    get_portal_interface_table();
    get_portal_board_table();
    auth_upd_white(nullptr, nullptr, 0);
    /* the start-up reset, unless the sessions are to survive the restart:
     * then the table stays and is applied again once the module is up */
    g_kept_sessions = online_keep_sessions_begin();
    if (!g_kept_sessions)
        auth_reset_accounts(nullptr, nullptr, 0);
    reload_account(nullptr, nullptr, 0);
    /* kernel events, the redirect servers, the module and the portal's
     * topics, which come before the core's */
    portal_init();
    online_keep_sessions_apply();
    metrics_start();
    return 1;
}

void timer_handler(void *arg)
{
    (void)arg;
    /* The time is taken before the work: taken after it, a run that crossed
     * a second made the next tick find 59 seconds and skip, and maintenance
     * settled at every other tick. */
    int now = get_sys_uptime();
    /* at every tick, what a failed read of the store left undone: the
     * account cache, account edits, kicks and the sweep of the users of
     * removed portal policies; and what the module refused: withdrawals
     * and re-applications of the online table */
    reload_account_if_stale();
    upd_account_retry_pending();
    kick_retry_pending();
    portal_sweep_retry();
    kernel_retry_withdrawals();
    upd_online_users_retry();
    if (now - last_check > maintenance_period - 1) {
        last_check = now;
        upd_used_time();
        kick_expired_accts();
        kick_expired_sessions();
        email_sweep_expired_codes();
    }
}

#ifdef ADMITD_TEST_HOOKS
/* A tick now that finds the maintenance due. */
static void maintenance_now()
{
    last_check = get_sys_uptime() - maintenance_period;
    timer_handler(nullptr);
}
#endif

const char kUsage[] =
    "usage: admitd [--help | --version]\n"
    "The guest-access manager of the router. It takes no arguments: its settings\n"
    "come from the configuration store, and its files live below $ROUTER_ROOT\n"
    "(\"/\" when unset). It runs under the service manager (docs/service.md);\n"
    "admitctl talks to it.\n";

int main(int argc, char **argv)
{
    /* before anything is opened, locked or served */
    int args = program_args(argc, argv, "admitd", ADMITD_VERSION, kUsage);
    if (args >= 0)
        return args;
    if (!ipc_lock_nowait("admitd"))
        return 255;
    if (!initialize()) {
        kernel_stop_backend();
        sleep(1);
        return 255;
    }
    if (prod_cfm_get_int_val("is.portal.init") == 0) {
        init_portal_board();
        init_portal_auth();
        prod_cfm_set_int_val("is.portal.init", 1);
        CommitCfm();
    }
#ifdef ADMITD_TEST_HOOKS
    maintenance_period = test_hooks_period(maintenance_period);
    test_hooks_subscribe(maintenance_now);
#endif
    ravmsg_set_interval(maintenance_period, timer_handler, nullptr);
    for (const subscription &s : kSubscriptions)
        ravmsg_subscribe(s.topic, s.handler);
    /* after the subscriptions: the mesh's answer is a re-application. A
     * table that was kept is no emptied one: it is announced as changed,
     * and the copy compares it as any other */
    if (g_kept_sessions)
        sync_online_table();
    else
        sync_online_rejoin();
    ravmsg_run();
    auth_report_drain();
    kernel_stop_backend();
    return 0;
}
