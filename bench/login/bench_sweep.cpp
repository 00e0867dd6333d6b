// The maintenance run of admitd over 100,000 accounts (a third forever, a
// third with an hour quota, a third with a last day), 1,000 guests online
// (all on quota or dated accounts) and 100 of the accounts used up (half by
// quota, half by date), each with one guest online:
//
//   expiry sweep, 100 to kick    kick_expired_accts as the 60-second timer
//                                runs it, kicking the 100 guests
//   expiry sweep, none to kick   the next sweep: the same 100 accounts come
//                                back, their guests are gone
//   used time                    upd_used_time: the quota accounts' online
//                                time counted and written
//
// Each run is a fresh process (the sweep runs at most once a minute in a
// process) on a fresh copy of the same tables; the figure is the time of the
// call, repeated, with the fastest and the median shown.
#include "account.h"
#include "adapter.h"
#include "admitd.h"
#include "../bench_root.h"
#include "harness.h"
#include "kick.h"
#include "km_portal.h"
#include "online.h"
#include "online_user.h"
#include "ravmsg.h"
#include "sys.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int kAccounts = 100000;
constexpr int kOnline = 1000;
constexpr int kUsedUp = 100;
constexpr int kRuns = 5;

const char *const kFiles[] = {"/cfg/db/auth.db", "/var/mem.db", "/var/run/portal-module.json"};
const char *const kModuleJournal = "/var/run/portal-module.journal";

std::string ip_of(int n)
{
    return "10.9." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
}

std::string mac_of(int n)
{
    char mac[18];
    snprintf(mac, sizeof(mac), "02:00:00:09:%02X:%02X", (n >> 8) & 255, n & 255);
    return mac;
}

/* Accounts and guests, in a child process: the store's connections go with
 * it, and the files are left whole. */
void fill()
{
    db_table_t *acct = get_auth_acct_table();
    db_table_t *online = get_auth_ol_table();
    std::vector<std::string> texts;
    texts.reserve((size_t)kAccounts * 3);
    std::vector<std::vector<db_val_t>> rows((size_t)kAccounts,
                                            std::vector<db_val_t>(AUTH_ACCT_COL_NUM));
    std::vector<db_val_t *> ptrs;
    for (int i = 0; i < kAccounts; i++) {
        db_val_t *v = rows[(size_t)i].data();
        memset(v, 0, sizeof(db_val_t) * AUTH_ACCT_COL_NUM);
        texts.push_back("guest" + std::to_string(i));
        v[AUTH_ACCT_COL_USERNAME].s = texts.back().data();
        texts.push_back("pw" + std::to_string(i));
        v[AUTH_ACCT_COL_PASSWORD].s = texts.back().data();
        v[AUTH_ACCT_COL_ENABLED].i = 1;
        v[AUTH_ACCT_COL_UP_SPEED].i = 1000;
        v[AUTH_ACCT_COL_DOWN_SPEED].i = 4000;
        /* the used-up accounts are the first kUsedUp of the two kinds */
        bool used_up = i / 3 < kUsedUp / 2 && i % 3 != 0;
        switch (i % 3) {
        case 0:
            v[AUTH_ACCT_COL_PERIOD_TYPE].i = AUTH_ACCT_PERIOD_TYPE_FOREVER;
            break;
        case 1:
            v[AUTH_ACCT_COL_PERIOD_TYPE].i = AUTH_ACCT_PERIOD_TYPE_PERIOD;
            texts.push_back("5");
            v[AUTH_ACCT_COL_PERIOD].s = texts.back().data();
            v[AUTH_ACCT_COL_USED_TIME].i = used_up ? 18000 : 3600;
            break;
        default:
            v[AUTH_ACCT_COL_PERIOD_TYPE].i = AUTH_ACCT_PERIOD_TYPE_EXPIRY;
            texts.push_back(used_up ? "2001-01-01" : "2099-12-31");
            v[AUTH_ACCT_COL_PERIOD].s = texts.back().data();
            break;
        }
        ptrs.push_back(v);
    }
    if (acct->add_multi(acct, ptrs.data(), kAccounts) != kAccounts) {
        fprintf(stderr, "cannot add the accounts\n");
        _exit(1);
    }
    /* guests: one of each used-up account first, then quota and dated
     * accounts further on */
    int now = get_sys_uptime();
    for (int n = 0; n < kOnline; n++) {
        int index = n < kUsedUp ? (n / 2) * 3 + 1 + n % 2 : 3 * n + 1 + n % 2;
        std::string ip = ip_of(n), mac = mac_of(n), start = "2024-01-01 00:00:00";
        std::string name = "guest" + std::to_string(index);
        db_val_t v[OL_COL_NUM];
        memset(v, 0, sizeof(v));
        v[AUTH_OL_COL_TYPE].s = const_cast<char *>("Web");
        v[AUTH_OL_COL_USER_ID].i = index + 1; /* ids follow the order of the adds */
        v[AUTH_OL_COL_USERNAME].s = name.data();
        v[AUTH_OL_COL_MAC].s = mac.data();
        v[AUTH_OL_COL_IP].s = ip.data();
        v[AUTH_OL_COL_INTF].s = const_cast<char *>("br0");
        v[AUTH_OL_COL_START_TIME].s = start.data();
        v[AUTH_OL_COL_LAST_CHECK].i = now - 30;
        v[AUTH_OL_COL_WEB_AUTH_ID].i = 1;
        if (!online->add(online, v) || !kernel_add_portal_user(ip.c_str(), mac.c_str(), 0)) {
            fprintf(stderr, "cannot put guest %d online\n", n);
            _exit(1);
        }
    }
    _exit(0);
}

bool in_child(void (*body)())
{
    pid_t pid = fork();
    if (pid == 0)
        body();
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

/* The measured call, in a child that reports the time through a pipe. */
double timed_in_child(void (*call)())
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        g_acct_tb = get_auth_acct_table();
        g_online_tb = get_auth_ol_table();
        reload_account(nullptr, nullptr, 0);
        auto t0 = Clock::now();
        call();
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        ssize_t ignored = write(fds[1], &ms, sizeof(ms));
        (void)ignored;
        ravmsg_flush(5000);
        _exit(0);
    }
    close(fds[1]);
    double ms = -1;
    if (read(fds[0], &ms, sizeof(ms)) != (ssize_t)sizeof(ms))
        ms = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return ms;
}

void report(const char *label, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    printf("%-44s fastest %8.2f ms  median %8.2f ms\n", label, ms.front(), ms[ms.size() / 2]);
}

} // namespace

int main()
{
    harness::TempRoot root;
    bench::VarInMemory var(root);
    harness::Broker broker(root);
    if (get_sys_uptime() < 61) {
        printf("the sweep needs a minute of uptime\n");
        return 1;
    }
    if (!in_child(fill)) {
        printf("cannot fill the tables\n");
        return 1;
    }
    /* a snapshot to start every run from, the journals folded in */
    for (const char *db : {"/cfg/db/auth.db", "/var/mem.db"})
        harness::sh("sqlite3 " + root.file(db) + " 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null");
    /* and the module's journal folded into its snapshot, which then holds
     * its whole state alone */
    char *module = nullptr;
    if (km_sim_state_file_text(root.path().c_str(), &module) != KM_PORTAL_OK) {
        printf("cannot read the module's state\n");
        return 1;
    }
    root.write("/var/run/portal-module.json", module);
    free(module);
    unlink(root.file(kModuleJournal).c_str());
    for (const char *f : kFiles)
        harness::sh("cp " + root.file(f) + " " + root.file(f) + ".snap");
    auto restore = [&] {
        for (const char *f : kFiles)
            harness::sh("cp " + root.file(f) + ".snap " + root.file(f) + "; rm -f " + root.file(f) +
                        "-wal " + root.file(f) + "-shm");
        unlink(root.file(kModuleJournal).c_str());
    };

    printf("maintenance over %d accounts, %d guests online, %d accounts used up\n", kAccounts,
           kOnline, kUsedUp);
    std::vector<double> kick, again, used;
    for (int run = 0; run < kRuns; run++) {
        restore();
        kick.push_back(timed_in_child(kick_expired_accts));
        again.push_back(timed_in_child(kick_expired_accts));
        restore();
        used.push_back(timed_in_child(upd_used_time));
    }
    if (std::find(kick.begin(), kick.end(), -1.0) != kick.end()) {
        printf("a run failed\n");
        return 1;
    }
    report("expiry sweep, 100 to kick", kick);
    report("expiry sweep, none to kick", again);
    report("used time of the quota accounts", used);
    return 0;
}
