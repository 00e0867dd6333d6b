/* What the stand-in waits for: each login or code request it published,
 * under a token that goes out as the record's extra text and comes back in
 * the form handler's callback. The guest's browser polls the result page of
 * the token until the callback has come.
 *
 * Used on the server's thread only (the server calls its handler one request
 * at a time), so it takes no lock. Bounded: at most `max` entries, each kept
 * `keep_ms` after it was made; a full table refuses new ones. */
#ifndef PORTALWEB_PENDING_H
#define PORTALWEB_PENDING_H

#include <map>
#include <string>

namespace web
{

enum pending_kind_t {
    PENDING_LOGIN, /* "portal.request.auth", settled by "portal.auth.result" */
    PENDING_SMS,   /* "auth.send.sms", settled by "auth.sms.result" */
    PENDING_EMAIL, /* "auth.send.email", settled by "auth.email.result" */
};

struct Pending {
    pending_kind_t kind = PENDING_LOGIN;
    int policy = 0;      /* auth id of the login page */
    int type = 0;        /* the policy's web_auth_type_t when the guest sent it */
    std::string ip;      /* the guest's address: only it sees the result */
    std::string address; /* phone number or e-mail address, when one was given */
    std::string user;    /* the account name of an account login */
    std::string next;    /* the page the guest first asked for */
    long long made_ms = 0;
    int result = -1; /* the callback's result code; -1 while none came */
};

class PendingTable
{
  public:
    PendingTable(size_t max, long long keep_ms) : max_(max), keep_ms_(keep_ms) {}

    /* Keeps the entry under a new random token (32 hex digits) and returns
     * the token; empty when the table is full or no random bytes came. */
    std::string add(const Pending &p, long long now_ms);
    /* The entry of the token, or null (also when it expired). */
    const Pending *find(const std::string &token, long long now_ms);
    /* Records a callback's result for the token when an entry of that kind
     * waits under it; false otherwise (nothing changes). A later callback
     * for the same token replaces the result. */
    bool settle(const std::string &token, pending_kind_t kind, int result, long long now_ms);

  private:
    void expire(long long now_ms);

    size_t max_;
    long long keep_ms_;
    std::map<std::string, Pending> entries_;
};

} // namespace web

#endif
