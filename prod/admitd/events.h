/* Events of admitd: one structured record per change of state (a guest
 * admitted, refused, withdrawn or roamed away; a code sent or failed; a
 * refusal of the kernel portal module; a failure of the table store).
 *
 * Each event goes out twice: as one JSON object published on the bus topic
 * EVENT_TOPIC (never relayed to the mesh: each node reports its own), and as
 * one log line "event=<name> key=value ..." of the logging module "event",
 * always written; the JSON object is also appended to EVENT_FILE. Each
 * event also counts in the metrics (metrics.h).
 * docs/observability.md lists the events, their keys and the reasons.
 *
 * Withdrawals take their reason from the reason in force on the calling
 * thread (EventReason below): each entry into a kick (a bus handler, the
 * maintenance run, an account edit) puts its reason in force, and the one
 * place that withdraws a user (kick_online_user) reports it. Publishing
 * works from any thread; the functions never block on the bus. */
#ifndef ADMITD_EVENTS_H
#define ADMITD_EVENTS_H

#include <stddef.h>
#include <stdint.h>

#include "db.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EVENT_TOPIC "admitd.event"
#define EVENT_LOG "event"
/* The last events, one JSON object a line (below the root; the one before
 * it is EVENT_FILE ".1"), for admitctl events. */
#define EVENT_FILE "/var/log/admitd-events.log"

/* Why a session ended (or, for admissions, where it came from). */
typedef enum {
    EVENT_REASON_NONE = 0,        /* keeps the reason already in force */
    EVENT_REASON_ADMIN,           /* a kick by account, interface or type (topic in "via") */
    EVENT_REASON_IDLE,            /* the module reported the client gone (aging) */
    EVENT_REASON_EXPIRED,         /* the policy's online time ran out */
    EVENT_REASON_ACCOUNT_EXPIRED, /* the account's last day passed */
    EVENT_REASON_QUOTA,           /* the account's time quota is used up */
    EVENT_REASON_ACCOUNT_DISABLED,
    EVENT_REASON_ACCOUNT_DELETED,
    EVENT_REASON_ACCOUNT_CHANGED, /* an edit lowered the online limit below the users */
    EVENT_REASON_POLICY_REMOVED,  /* the portal policy of the login is gone */
    EVENT_REASON_ROAM,            /* the client went on to another mesh node */
    EVENT_REASON_RESET,           /* every user logged out ("auth.reset.account.all") */
    EVENT_REASON_RESTART,         /* admitd started and logged everybody out */
    EVENT_REASON_RELOGIN,         /* a new login with the same phone number */
    EVENT_REASON_OFFLINE,         /* the PPPoE server reported it offline */
    EVENT_REASON_NUM
} event_reason_t;

/* The reason's word in events, logs and metric labels ("admin", ...);
 * "none" for EVENT_REASON_NONE and out-of-range values. */
const char *event_reason_name(int reason);

/* The word the login page is given for the reason: "expired" (online time
 * or account date), "quota", "idle" or "kicked" (every other reason). */
const char *event_reason_page_word(int reason);

/* Sends the events from now on to the log, the bus and the events file
 * (before it they are only counted) and registers the store's failure
 * hook; admitd's start-up calls it once. */
void event_start(void);

/* A login decided by req_auth: request is the "auth.request.auth" text (its
 * first field is the login type), res its auth_res_type_t, info the parsed
 * login (null when it could not be parsed). Admitted or refused. */
void event_login(const char *request, int res, const void *info);

/* A user reported online by another process ("auth.user.online"). */
void event_online_report(const char *type, const char *username, const char *ip, const char *mac);

/* An auth-online row withdrawn with the reason in force. */
void event_withdrawn(const db_row_t *user);
/* The same with the reason given. */
void event_withdrawn_as(const db_row_t *user, int reason, const char *via);
/* Every row of the online table, withdrawn with the reason (before the
 * table is cleared); EVENT_REASON_NONE: the reason in force, or when none is,
 * EVENT_REASON_RESTART by "start". */
void event_withdraw_all(int reason, const char *via);

/* The reason of a user withdrawal reported by "auth.user.offline" from the
 * report's type field: "portal" (the module's offline event) idle, "PPPoE"
 * (the PPPoE server) offline, any other (admitctl, the web interface)
 * admin. */
int event_offline_reason(const char *kind);

/* The module reported ip offline but the client is on the mesh node `node`:
 * it stays online. */
void event_roamed(const char *ip, const char *node);

/* The gateway the calling thread's code goes through ("jxt", "nexmo",
 * "custom", "smtp"); read by event_code_result on the same thread. */
void event_code_gateway(const char *gateway);
/* A code request reported to the web server: msg "auth.sms.result" or
 * "auth.email.result", key the phone or address, result 0 sent, otherwise
 * the sender's failure code. */
void event_code_result(const char *msg, const char *key, int result);

/* An operation the kernel portal module refused, by its km_portal_ name
 * without the prefix ("add_auth_user", ...). */
void event_module_failure(const char *op);

/* The page word of the last withdrawal of the IPv4 address on this node
 * (a static text), when one is remembered (for a day, for the last 4096
 * addresses); null when none. Any thread; the _addr form takes the address
 * in network byte order. */
const char *event_last_reason(const char *ip);
const char *event_last_reason_addr(uint32_t addr);

#ifdef __cplusplus
}

/* Puts a reason in force on this thread for its lifetime; EVENT_REASON_NONE
 * keeps the one in force. via names the topic or run behind it (kept as a
 * pointer: a literal or a topic that outlives the scope). */
class EventReason
{
  public:
    EventReason(int reason, const char *via);
    ~EventReason();
    EventReason(const EventReason &) = delete;
    EventReason &operator=(const EventReason &) = delete;

  private:
    int saved_reason_;
    const char *saved_via_;
};

/* The reason and via in force on this thread (for work kept for a retry). */
struct event_ctx {
    int reason = EVENT_REASON_NONE;
    const char *via = nullptr;
};
event_ctx event_ctx_now();

#endif

#endif
