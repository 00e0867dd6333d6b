/* The nftables backend of the bridge: real holding and releasing of guests in
 * the network namespace of the process (km_nft_backend.h; the table and its
 * rules: km_nft_rules.cpp).
 *
 * Every change is one transaction; a batch is one transaction at its end.
 * An nftables failure is logged with libnftables' error text and returned
 * as KM_PORTAL_ERR_NFT; the table and what this backend keeps are then left
 * as they were. A document refused is logged with what it lacks. */
#include "km_nft_backend.h"

#include "bounded_str.h"
#include "cjson_extras.h"
#include "dns_garden.h"
#include "km_doc.h"
#include "km_nft_state.h"
#include "log.h"
#include "sys.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/capability.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace kmod
{
namespace nft
{

namespace
{

// Asks the kernel directly for the effective capability set of the calling thread, since a zeroed
// header leaves pid at 0. Version 3 spreads the set over 32-bit words, so the division picks the
// word and the remainder the bit: CAP_NET_ADMIN is 12, which is word 0, bit 12. A failed call
// counts as not having it.
bool has_net_admin()
{
    struct __user_cap_header_struct head;
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    memset(&head, 0, sizeof(head));
    memset(data, 0, sizeof(data));
    head.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &head, data) != 0)
        return false;
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

// Gives a refused document its log line, errno and result in one step, so that a caller can return
// it directly. Callers check present() first, so an absent module is reported as absent even when
// the document is bad too.
int invalid(const char *what)
{
    PROD_DBG_ERR(kLog, "nftables: refused %s", what);
    errno = EINVAL;
    return KM_PORTAL_ERR_INVALID;
}

const char kUserDocNeeds[] = "a user document: it needs \"Ip\" (IPv4), \"Temp\" (boolean), "
                             "\"ExpireTime\" (0 to INT_MAX) when admitting, and \"Mac\" only as "
                             "a MAC address";

// The fallback stands in both for a missing key and for a value that is no number, so callers need
// no check of their own. The result is a double, which they cast.
double number(const cJSON *obj, const char *key, double fallback)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsNumber(v) ? v->valuedouble : fallback;
}

/* The model a table listing shows (km_nft_state.h), for a table taken over
 * at start. */
Model model_of(const cJSON *st, long long now)
{
    // The online time and the AP setting are not read from st, so after a takeover they hold the
    // defaults of a new Model until they are set again.
    Model m;
    m.present = true;
    m.enabled = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(st, "Enabled"));
    m.aging_time = (long long)number(st, "AgingTime", 0);
    m.capi_port = capi_port_setting();
    m.portal_ip6 = portal_ip6_setting();
    const cJSON *white = cJSON_GetObjectItemCaseSensitive(st, "WhiteList");
    // the URLs' domains are not in the table: admitd's start lists them
    // again; the addresses dnsmasq put are kept across the rebuild
    const char *kinds[WHITE_KIND_NUM] = {"Mac", "Ip", "UrlAddresses"};
    for (int k = 0; k < WHITE_KIND_NUM; k++) {
        // The listing holds addresses for this kind, while white[WHITE_URL] holds domains, so they
        // go to garden instead. The domain set stays empty after a takeover, and the first URL
        // added then counts as a change for follow_garden.
        if (k == WHITE_URL) {
            const cJSON *e;
            cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(white, kinds[k]))
            {
                if (cJSON_IsString(e))
                    m.garden.push_back(e->valuestring);
            }
            continue;
        }
        const cJSON *e;
        cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(white, kinds[k]))
        {
            if (cJSON_IsString(e))
                m.white[k].insert(e->valuestring);
        }
    }
    long long boot_ms = now;
    // Turns the listing's seconds into milliseconds, with 0 when there is no end. An end already
    // past is moved to one millisecond from now: with now at 50000 and "Until" 49, the result is
    // 50001. The entry thus still has an end and runs out at once, and the result can never be 0,
    // which would mean no limit for an admission.
    auto until_of = [&](const cJSON *u) {
        const cJSON *until = cJSON_GetObjectItemCaseSensitive(u, "Until");
        return cJSON_IsNumber(until) ? std::max((long long)until->valuedouble * 1000, boot_ms + 1)
                                     : 0LL;
    };
    const cJSON *u;
    cJSON_ArrayForEach(u, cJSON_GetObjectItemCaseSensitive(st, "AuthUsers"))
    {
        Admission a;
        a.mac = cJSON_GetString(u, "Mac", "");
        a.expire_time = (long long)number(u, "ExpireTime", 0);
        a.until_ms = until_of(u);
        m.auth[cJSON_GetString(u, "Ip", "")] = a;
    }
    cJSON_ArrayForEach(u, cJSON_GetObjectItemCaseSensitive(st, "TempUsers"))
    {
        Pass p;
        p.mac = cJSON_GetString(u, "Mac", "");
        p.until_ms = until_of(u);
        m.temp[cJSON_GetString(u, "Ip", "")] = p;
    }
    const cJSON *i;
    cJSON_ArrayForEach(i, cJSON_GetObjectItemCaseSensitive(st, "Interfaces"))
    {
        Iface f;
        f.dev = cJSON_GetString(i, "Interface", "");
        f.item.name = f.dev;
        f.item.ip = cJSON_GetString(i, "Ip", "");
        f.item.port = (int)number(i, "RedirectPort", 0);
        // An interface whose name fails the check is left out of the model, so the rebuilt table
        // does not hold it.
        if (ifname_ok(f.dev))
            m.ifaces.push_back(f);
    }
    // An entry without "Ip" was stored under the empty key by the loops above. Erasing that key
    // once drops such entries before the table is built from the model.
    m.auth.erase("");
    m.temp.erase("");
    return m;
}

/* Gives dnsmasq the walled garden's domains when they changed from was to
 * next. */
void follow_garden(const Model &was, const Model &next)
{
    // The table has already been changed when this runs, so a failure here is logged and not
    // returned. The sets are compared first, so a change that leaves the domains alone does not
    // touch dnsmasq.
    if (was.white[WHITE_URL] != next.white[WHITE_URL] &&
        dns_garden_set(std::vector<std::string>(next.white[WHITE_URL].begin(),
                                                next.white[WHITE_URL].end())) != 0)
        PROD_DBG_ERR(kLog, "the walled garden's domains could not be given to dnsmasq (%s)",
                     dns_garden_dir().c_str());
}

} // namespace

// Takes the lock for a change and waits while another thread has a batch open; the owner of the
// batch passes straight through, which is what lets it make its changes and nest batches. The wait
// releases mu_, so the owner can go on and finish. The caller gets the lock still held and keeps
// it for its whole operation.
NftBackend::Lock NftBackend::turn()
{
    Lock lock(mu_);
    turn_cv_.wait(lock,
                  [this] { return depth_ == 0 || batch_owner_ == std::this_thread::get_id(); });
    return lock;
}

int NftBackend::present()
{
    if (started_ && model().present)
        return KM_PORTAL_OK;
    errno = ENODEV;
    return KM_PORTAL_ERR_ABSENT;
}

// Sends one transaction and, if the table has vanished behind the backend's back, builds it again
// from applied_ and sends the same commands once more. They still fit, because they were made as a
// difference from applied_. A missing object is recognised by the ENOENT text in the error, and
// there is one retry only. The error logged is that of the last attempt.
int NftBackend::run(const std::string &cmds, const char *what)
{
    std::string err;
    if (lib_.run(cmds, err))
        return KM_PORTAL_OK;
    if (applied_.present && err.find(strerror(ENOENT)) != std::string::npos &&
        rebuild("it was gone when the change came") == KM_PORTAL_OK && lib_.run(cmds, err))
        return KM_PORTAL_OK;
    PROD_DBG_ERR(kLog, "nftables: %s failed: %s", what, one_line(err).c_str());
    errno = EIO;
    return KM_PORTAL_ERR_NFT;
}

// Puts the table back as applied_ describes it, with the time left to each admission counted from
// now. A failure is logged once and then kept quiet until a build succeeds, so repeated attempts
// do not fill the log. It does not set errno; run does that for its own callers.
int NftBackend::rebuild(const char *why)
{
    std::string err;
    if (!lib_.run(full_build(applied_, now_ms()), err)) {
        if (!rebuild_failing_)
            PROD_DBG_ERR(kLog, "nftables: the table inet admitd cannot be built again (%s): %s",
                         why, one_line(err).c_str());
        rebuild_failing_ = true;
        return KM_PORTAL_ERR_NFT;
    }
    rebuild_failing_ = false;
    epoch_++;
    // the garden's addresses went with the table: dnsmasq forgets its cached
    // answers, so that the next lookup of each domain puts them back
    if (!applied_.white[WHITE_URL].empty() && dns_garden_refresh() != 0)
        PROD_DBG_ERR(kLog, "dnsmasq could not be told to forget its answers: the walled "
                           "garden fills again as its cached answers run out");
    PROD_DBG_ERR(kLog,
                 "nftables: the table inet admitd was built again (%s) with %zu admissions, "
                 "%zu passes and the portal %s",
                 why, applied_.auth.size(), applied_.temp.size(), applied_.enabled ? "on" : "off");
    return KM_PORTAL_OK;
}

// Brings the table from applied_ to next, and only then makes next the new applied_; when nftables
// refuses, applied_ still describes the table. users_changed must be true whenever admissions or
// passes differ, or the MAC index and the timers would go on describing the old ones.
int NftBackend::commit(Model next, const char *what, bool users_changed)
{
    std::string cmds;
    // Four cases: absent to present builds everything, present to absent removes the table,
    // present to present sends the difference, and absent to absent sends nothing. The removal
    // adds the table before deleting it, because deleting a missing table is an error while adding
    // an existing one is not.
    if (!applied_.present && next.present)
        cmds = full_build(next, now_ms());
    else if (applied_.present && !next.present)
        cmds = "add table inet admitd\ndelete table inet admitd\n";
    else if (next.present)
        cmds = diff(applied_, next, now_ms());
    if (!cmds.empty())
        if (int rc = run(cmds, what))
            return rc;
    // This has to come before applied_ is replaced, since it compares the old domains with the new
    // ones. The same holds for refill two lines below, which compares the aging times.
    follow_garden(applied_, next);
    next.garden.clear(); // kept only across the rebuild at start
    bool refill = !applied_.present || applied_.aging_time != next.aging_time;
    applied_ = std::move(next);
    if (refill)
        epoch_++;
    if (users_changed) {
        macs_.build(applied_);
        index_timers();
    }
    return KM_PORTAL_OK;
}

// Commits a batch by looking only at the addresses it touched, so ten admissions in a batch cost
// about the same whether a hundred or many thousand clients are already admitted. A batch that
// touches everything goes through batch_model and commit instead. Until run has succeeded, neither
// applied_ nor the timers are changed.
int NftBackend::commit_batch()
{
    // a build, a removal, a clear or a new aging time touches every
    // admission anyway: the whole model's transaction
    if (!applied_.present || !batch_.present || batch_clears_auth_ || batch_clears_temp_ ||
        applied_.aging_time != batch_.aging_time)
        return commit(batch_model(), "applying a batch", true);
    long long now = now_ms();
    Changes c;
    settings_changes(c, applied_, batch_);
    std::vector<MacIndex::Edit> edits;
    // An empty optional stands for a withdrawal, so y is null then; the old side is null when the
    // address had no admission. Both may be null, when a batch withdraws an address that was never
    // admitted.
    for (const auto &[ip, next] : batch_auth_) {
        auto it = applied_.auth.find(ip);
        const Admission *y = next ? &*next : nullptr;
        auth_change(c, ip, it == applied_.auth.end() ? nullptr : &it->second, y, batch_.aging_time,
                    now);
        mac_edits(edits, applied_.auth, ip, y);
    }
    for (const auto &[ip, next] : batch_temp_) {
        auto it = applied_.temp.find(ip);
        const Pass *y = next ? &*next : nullptr;
        temp_change(c, ip, it == applied_.temp.end() ? nullptr : &it->second, y, now);
        mac_edits(edits, applied_.temp, ip, y);
    }
    // The edits of admissions and passes are gathered first and given to the MAC index in one
    // call, so that it sees the batch as a whole. What it adds to c goes out in the same
    // transaction as the address changes.
    macs_.changes(c, edits, now);
    if (!c.empty())
        if (int rc = run(c.text(), "applying a batch"))
            return rc;
    follow_garden(applied_, batch_);
    // the batch's settings become applied_'s, its admissions and passes go in
    batch_.auth.swap(applied_.auth);
    // The swaps put the large current maps into batch_ without copying them, and the move then
    // makes batch_ the new applied_. batch_auth_ and batch_temp_ are separate from it and still
    // hold the edits for the loops below.
    batch_.temp.swap(applied_.temp);
    applied_ = std::move(batch_);
    batch_ = Model{};
    for (const auto &[ip, next] : batch_auth_) {
        if (next) {
            put_entry(applied_.auth, ip, *next);
            note_end(AUTH_END, ip, next->until_ms);
        } else {
            drop_entry(applied_.auth, ip);
        }
    }
    for (const auto &[ip, next] : batch_temp_) {
        if (next) {
            put_entry(applied_.temp, ip, *next);
            note_end(PASS_END, ip, next->until_ms);
        } else {
            drop_entry(applied_.temp, ip);
        }
    }
    return KM_PORTAL_OK;
}

Model NftBackend::batch_model() const
{
    Model m = settings_of(batch_);
    if (!batch_clears_auth_)
        m.auth = applied_.auth;
    if (!batch_clears_temp_)
        m.temp = applied_.temp;
    for (const auto &[ip, a] : batch_auth_) {
        if (a)
            m.auth[ip] = *a;
        else
            m.auth.erase(ip);
    }
    for (const auto &[ip, p] : batch_temp_) {
        if (p)
            m.temp[ip] = *p;
        else
            m.temp.erase(ip);
    }
    return m;
}

// Makes the queue of ends anew from applied_. An admission without a limit has until_ms 0 and is
// left out, as it would otherwise sort first and look long overdue.
void NftBackend::index_timers()
{
    timers_.clear();
    for (const auto &[ip, a] : applied_.auth)
        if (a.until_ms)
            timers_.emplace(a.until_ms, AUTH_END, ip4_key(ip));
    for (const auto &[ip, p] : applied_.temp)
        timers_.emplace(p.until_ms, PASS_END, ip4_key(ip));
    wake_.notify_all();
}

// Queues the end of one new or renewed entry; 0 means no limit and queues nothing. The entry must
// already be in applied_, as its size sets the bound: with 100 admissions and 20 passes the queue
// is made again once it exceeds 2 * 120 + 1024 = 1264 ends.
void NftBackend::note_end(Timer kind, const std::string &ip, long long until_ms)
{
    if (!until_ms)
        return;
    // Has to be found before the insertion, which would make the new end part of the comparison. A
    // wake-up is needed only when the new end comes before all others; a later one does not change
    // the next time due.
    bool first = timers_.empty() || until_ms < std::get<0>(*timers_.begin());
    timers_.emplace(until_ms, kind, ip4_key(ip));
    // stale entries (ends moved or withdrawn) are skipped when due; a queue
    // that grew far past the admissions is made again
    if (timers_.size() > 2 * (applied_.auth.size() + applied_.temp.size()) + 1024)
        index_timers();
    else if (first)
        wake_.notify_all();
}

// Opens the library, checks the capability, builds the table and starts the watcher, in that
// order. A failure on the way closes what was opened and leaves started_ false, so start can be
// tried again. Once started, a further call does nothing and succeeds.
int NftBackend::start()
{
    Lock lock(mu_);
    if (started_)
        return KM_PORTAL_OK;
    std::string why;
    if (!lib_.open(why) || !watch_lib_.open(why)) {
        PROD_DBG_ERR(kLog, "nftables backend cannot start: %s", why.c_str());
        lib_.close();
        errno = ELIBACC;
        return KM_PORTAL_ERR_NO_LIBRARY;
    }
    if (!has_net_admin()) {
        PROD_DBG_ERR(kLog, "nftables backend cannot start: the process has no CAP_NET_ADMIN");
        lib_.close();
        watch_lib_.close();
        errno = EPERM;
        return KM_PORTAL_ERR_NO_PERMISSION;
    }
    // A table left by an earlier process is taken over as it holds, else
    // the table is born holding the interfaces the setting maps to. Either
    // way it is built in one transaction, so that nobody held gets out.
    std::string out, err;
    Model m;
    cJSON *st = nullptr;
    // One reading of the clock serves both the listing and the build, so the time left to an
    // admission is worked out against the same moment. The listing is read in seconds, the model
    // in milliseconds.
    long long now = now_ms();
    if (lib_.run("list table inet admitd\n", err, &out, true) &&
        (st = nft_state_doc(out, now / 1000)) != nullptr) {
        m = model_of(st, now);
        cJSON_Delete(st);
        // the listing shows the interfaces with a redirect setting; those
        // held before theirs came are the mapped ones
        if (m.enabled)
            for (const Iface &i : mapped_devices())
                if (std::none_of(m.ifaces.begin(), m.ifaces.end(),
                                 [&](const Iface &x) { return x.dev == i.dev; }))
                    m.ifaces.push_back(i);
        PROD_DBG_DBG(kLog, "nftables: taking over the table inet admitd with %zu admissions",
                     m.auth.size());
    } else {
        m.present = true;
        m.enabled = true;
        m.ifaces = mapped_devices();
        m.capi_port = capi_port_setting();
        m.portal_ip6 = portal_ip6_setting();
    }
    if (!lib_.run(full_build(m, now), err)) {
        PROD_DBG_ERR(kLog,
                     "nftables backend cannot start: the table inet admitd cannot be "
                     "built: %s",
                     one_line(err).c_str());
        lib_.close();
        watch_lib_.close();
        errno = EIO;
        return KM_PORTAL_ERR_NFT;
    }
    applied_ = std::move(m);
    applied_.garden.clear(); // put back once; dnsmasq keeps the sets from now on
    // model_of gives no serials, so admissions taken over are numbered here from the same counter
    // that add_auth_user uses. No two admissions then share a number.
    for (auto &[ip, a] : applied_.auth)
        a.serial = ++admit_serial_;
    macs_.build(applied_);
    started_ = true;
    stopping_ = false;
    epoch_++;
    index_timers();
    next_probe_ms_ = now_ms() + 1000;
    next_idle_ms_ = 0;
    // Started last, when the model, the timers and the probe times are all set. The lock is still
    // held at this point, so the watcher cannot enter a section guarded by mu_ before start
    // returns.
    watcher_ = std::thread(&NftBackend::watch, this);
    return KM_PORTAL_OK;
}

// Ends the watcher first and then drops what the backend keeps. The thread is joined without the
// lock, because it may need mu_ to see stopping_ and finish; joining with the lock held could wait
// for ever.
void NftBackend::stop()
{
    std::thread watcher;
    {
        Lock lock(mu_);
        if (!started_)
            return;
        stopping_ = true;
        // A thread can be joined only once, so it is moved out under the lock and belongs to this
        // call alone.
        watcher = std::move(watcher_);
    }
    wake_.notify_all();
    if (watcher.joinable())
        watcher.join();
    Lock lock(mu_);
    // the table stays as it is: held guests stay held, admitted ones
    // admitted, until the next start takes it over
    if (!pending_.empty())
        PROD_DBG_ERR(kLog, "nftables: stopping with %zu offline events not taken", pending_.size());
    // Only the sending ends are closed here. The listening ends belong to whoever called
    // event_open and are still to be closed with event_close; until then a read on one reports the
    // end of the connection.
    for (const auto &[listener, sender] : sockets_)
        close(sender);
    sockets_.clear();
    listener_ = -1;
    pending_.clear();
    applied_ = Model{};
    macs_.clear();
    batch_ = Model{};
    batch_clears_auth_ = batch_clears_temp_ = false;
    batch_auth_.clear();
    batch_temp_.clear();
    // Ends an open batch without applying it. Threads waiting in turn() are woken below and then
    // find the backend not started; the batch's owner gets KM_PORTAL_ERR_INVALID from batch_end.
    depth_ = 0;
    timers_.clear();
    lib_.close();
    watch_lib_.close(); // the watcher has ended
    started_ = false;
    turn_cv_.notify_all();
}

// Deletes the table whether or not this process started the backend; if it did not, a library
// context of its own is used. A table that is already gone counts as success, because the commands
// add it before deleting it.
int NftBackend::remove()
{
    Lock lock = turn();
    NftLib own;
    NftLib *lib = started_ ? &lib_ : &own;
    std::string why, err;
    if (!lib->open(why)) {
        PROD_DBG_ERR(kLog, "nftables: cannot remove the table: %s", why.c_str());
        errno = ELIBACC;
        return KM_PORTAL_ERR_NO_LIBRARY;
    }
    if (!has_net_admin()) {
        errno = EPERM;
        return KM_PORTAL_ERR_NO_PERMISSION;
    }
    if (!lib->run("add table inet admitd\ndelete table inet admitd\n", err)) {
        PROD_DBG_ERR(kLog, "nftables: removing the table failed: %s", one_line(err).c_str());
        errno = EIO;
        return KM_PORTAL_ERR_NFT;
    }
    PROD_DBG_ERR(kLog, "nftables: the table inet admitd was removed on request: nobody is held");
    if (started_) {
        // With present false in the model, further changes fail with KM_PORTAL_ERR_ABSENT, and the
        // next module_load builds the whole table instead of a difference from one that is gone.
        applied_ = Model{};
        macs_.clear();
        timers_.clear();
    }
    return KM_PORTAL_OK;
}

int NftBackend::clear_white_list(const cJSON *doc)
{
    int kind = -1;
    std::vector<std::string> unused;
    int parsed = doc_parse_white(doc, false, kind, unused);
    Lock lock = turn();
    if (int rc = present())
        return rc;
    if (parsed != KM_PORTAL_OK)
        return invalid("a white-list document: it needs \"Type\" and that kind's array");
    if (depth_ > 0) {
        batch_.white[kind].clear();
        return KM_PORTAL_OK;
    }
    // The change is made on a copy, because commit needs applied_ unchanged as the old side of the
    // difference, and because applied_ must stay true if nftables refuses. The other setters work
    // the same way.
    Model next = applied_;
    next.white[kind].clear();
    return commit(std::move(next), "clearing a white list", false);
}

int NftBackend::add_white_list(const cJSON *doc)
{
    int kind = -1;
    std::vector<std::string> entries;
    int parsed = doc_parse_white(doc, true, kind, entries);
    {
        // This lock is held for the check alone and released before the domains are worked out, so
        // that other callers do not wait for that work. The module may be unloaded in the
        // meantime, which is why present() is asked again below.
        Lock lock = turn();
        if (int rc = present())
            return rc;
    }
    if (parsed != KM_PORTAL_OK)
        return invalid("a white-list document: it needs \"Type\" and that kind's entries");
    // One bad URL does not hold back the others. Of three URLs with one invalid host, two domains
    // are added and the call still returns KM_PORTAL_ERR_INVALID, so that result does not mean
    // nothing was changed.
    bool refused = false;
    if (kind == WHITE_URL) {
        // dnsmasq resolves the domains into the table (dns_garden.h)
        std::vector<std::string> domains;
        for (const std::string &url : entries) {
            std::string d = dns_garden_domain(url);
            if (d.empty()) {
                PROD_DBG_ERR(kLog, "white-listed URL %s: its host is no valid DNS name; left out",
                             url.c_str());
                refused = true;
            } else {
                domains.push_back(d);
            }
        }
        entries.swap(domains);
    }
    Lock lock = turn();
    if (int rc = present())
        return rc;
    if (depth_ > 0) {
        batch_.white[kind].insert(entries.begin(), entries.end());
    } else if (!entries.empty()) {
        Model next = applied_;
        next.white[kind].insert(entries.begin(), entries.end());
        if (int rc = commit(std::move(next), "adding to a white list", false))
            return rc;
    }
    if (refused) {
        errno = EINVAL;
        return KM_PORTAL_ERR_INVALID;
    }
    return KM_PORTAL_OK;
}

// Admits an address, or grants it a temporary pass when "Temp" is true; the two are kept in
// separate maps and one address may have both. Admitting an address again replaces its entry and
// its end. In a batch the change is only noted, but its end counts from this call and not from the
// end of the batch.
int NftBackend::add_auth_user(const cJSON *doc)
{
    UserDoc u;
    int parsed = doc_parse_user(doc, true, u);
    Lock lock = turn();
    if (int rc = present())
        return rc;
    if (parsed != KM_PORTAL_OK)
        return invalid(kUserDocNeeds);
    Model &m = model();
    long long now = now_ms();
    if (u.temp) {
        Pass p;
        p.mac = u.mac;
        // The length of a pass is fixed; "ExpireTime" in the document has no effect on it.
        p.until_ms = now + KM_PORTAL_TEMP_PASS_SECONDS * 1000LL;
        if (depth_ > 0) {
            batch_temp_[u.ip] = p;
            return KM_PORTAL_OK;
        }
        auto it = applied_.temp.find(u.ip);
        Changes c;
        temp_change(c, u.ip, it == applied_.temp.end() ? nullptr : &it->second, &p, now);
        std::vector<MacIndex::Edit> edits;
        mac_edits(edits, applied_.temp, u.ip, &p);
        macs_.changes(c, edits, now);
        // An empty change needs no transaction, but the entry is stored either way, so that its
        // new end is kept and queued.
        if (int rc = c.empty() ? 0 : run(c.text(), "granting a temporary pass"))
            return rc;
        put_entry(applied_.temp, u.ip, p);
        note_end(PASS_END, u.ip, p.until_ms);
        return KM_PORTAL_OK;
    }
    Admission a;
    // With "ExpireTime" 0 and an online time of 3600 set on the module, the admission ends 3600000
    // ms from now. With both at 0, until_ms is 0 and no end is queued.
    a.mac = u.mac;
    // 0: the module's online time; no limit only when that is 0 too
    a.expire_time = u.expire_time > 0 ? u.expire_time : m.expire_time;
    a.until_ms = a.expire_time > 0 ? now + a.expire_time * 1000 : 0;
    a.serial = ++admit_serial_;
    if (depth_ > 0) {
        batch_auth_[u.ip] = a;
        return KM_PORTAL_OK;
    }
    auto it = applied_.auth.find(u.ip);
    Changes c;
    auth_change(c, u.ip, it == applied_.auth.end() ? nullptr : &it->second, &a, applied_.aging_time,
                now);
    std::vector<MacIndex::Edit> edits;
    mac_edits(edits, applied_.auth, u.ip, &a);
    macs_.changes(c, edits, now);
    if (int rc = c.empty() ? 0 : run(c.text(), "admitting a client"))
        return rc;
    put_entry(applied_.auth, u.ip, a);
    note_end(AUTH_END, u.ip, a.until_ms);
    return KM_PORTAL_OK;
}

// Withdraws either the pass or the admission of an address, as "Temp" says, and leaves the other
// alone. Withdrawing what is not there succeeds without a transaction. The queued end stays in
// timers_ as a stale entry.
int NftBackend::del_auth_user(const cJSON *doc)
{
    UserDoc u;
    int parsed = doc_parse_user(doc, false, u);
    Lock lock = turn();
    if (int rc = present())
        return rc;
    if (parsed != KM_PORTAL_OK)
        return invalid(kUserDocNeeds);
    // The withdrawal is noted without looking whether the address is admitted. It replaces an
    // earlier edit of the same address in this batch, so the last call wins.
    if (depth_ > 0) {
        if (u.temp)
            batch_temp_[u.ip] = std::nullopt;
        else
            batch_auth_[u.ip] = std::nullopt;
        return KM_PORTAL_OK;
    }
    Changes c;
    std::vector<MacIndex::Edit> edits;
    if (u.temp) {
        auto it = applied_.temp.find(u.ip);
        if (it == applied_.temp.end())
            return KM_PORTAL_OK;
        temp_change(c, u.ip, &it->second, nullptr, now_ms());
        mac_edits(edits, applied_.temp, u.ip, nullptr);
        macs_.changes(c, edits, now_ms());
        if (int rc = run(c.text(), "withdrawing a temporary pass"))
            return rc;
        drop_entry(applied_.temp, u.ip);
        return KM_PORTAL_OK;
    }
    auto it = applied_.auth.find(u.ip);
    if (it == applied_.auth.end())
        return KM_PORTAL_OK;
    auth_change(c, u.ip, &it->second, nullptr, applied_.aging_time, now_ms());
    mac_edits(edits, applied_.auth, u.ip, nullptr);
    macs_.changes(c, edits, now_ms());
    if (int rc = run(c.text(), "withdrawing an admission"))
        return rc;
    drop_entry(applied_.auth, u.ip);
    return KM_PORTAL_OK;
}

int NftBackend::clear_auth_user()
{
    Lock lock = turn();
    if (int rc = present())
        return rc;
    // Admissions made earlier in the batch go too, while later ones are kept, as they are noted
    // after this point. Temporary passes are not touched.
    if (depth_ > 0) {
        batch_clears_auth_ = true;
        batch_auth_.clear();
        return KM_PORTAL_OK;
    }
    Model next = applied_;
    next.auth.clear();
    return commit(std::move(next), "withdrawing every admission", true);
}

int NftBackend::set_enabled(bool on)
{
    Lock lock = turn();
    if (int rc = present())
        return rc;
    if (depth_ > 0) {
        batch_.enabled = on;
        return KM_PORTAL_OK;
    }
    Model next = applied_;
    next.enabled = on;
    return commit(std::move(next), on ? "switching the portal on" : "switching the portal off",
                  false);
}

int NftBackend::set_ap_auth(bool on)
{
    Lock lock = turn();
    if (int rc = present())
        return rc;
    model().ap_auth = on; // kept for the bridge's contract; no rule depends on it
    return KM_PORTAL_OK;
}

int NftBackend::set_expire_time(const cJSON *doc)
{
    long long value = 0;
    int parsed = doc_parse_timer(doc, "ExpireTime", value);
    Lock lock = turn();
    if (int rc = present())
        return rc;
    if (parsed != KM_PORTAL_OK)
        return invalid("an online time: \"ExpireTime\" must be 0 to INT_MAX");
    // the online time of admissions made from now on with "ExpireTime" 0
    model().expire_time = value;
    return KM_PORTAL_OK;
}

int NftBackend::set_aging_time(const cJSON *doc)
{
    long long value = 0;
    int parsed = doc_parse_timer(doc, "AgingTime", value);
    Lock lock = turn();
    if (int rc = present())
        return rc;
    if (parsed != KM_PORTAL_OK)
        return invalid("an aging time: \"AgingTime\" must be 0 to INT_MAX");
    if (depth_ > 0) {
        batch_.aging_time = value;
        return KM_PORTAL_OK;
    }
    Model next = applied_;
    next.aging_time = value;
    int rc = commit(std::move(next), "setting the aging time", false);
    // Makes the next idle check due at once instead of at a time chosen under the old aging time.
    // Within a batch, batch_end does this.
    next_idle_ms_ = 0;
    wake_.notify_all();
    return rc;
}

int NftBackend::clear_interface_auth_info()
{
    Lock lock = turn();
    if (int rc = present())
        return rc;
    if (depth_ > 0) {
        batch_.ifaces.clear();
        return KM_PORTAL_OK;
    }
    Model next = applied_;
    next.ifaces.clear();
    return commit(std::move(next), "clearing the interface settings", false);
}

void NftBackend::map_items(const std::vector<Interface> &items, std::vector<Iface> &out)
{
    std::map<std::string, std::string> unmapped;
    map_interfaces(items, out, unmapped);
    // The insertion reports true only for a name not yet in the set, which limits the log to one
    // line for each item. module_load empties the set.
    for (const auto &[name, why] : unmapped)
        if (unmapped_logged_.insert(name).second)
            PROD_DBG_ERR(kLog, "redirect item %s: %s; it is not held", name.c_str(), why.c_str());
}

int NftBackend::add_interface_auth_info(const cJSON *doc)
{
    std::vector<Interface> items;
    int parsed = doc_parse_interfaces(doc, items);
    Lock lock = turn();
    if (int rc = present())
        return rc;
    if (parsed != KM_PORTAL_OK)
        return invalid("an interface document: it needs 1 to 10 items of \"RedirectPort\", "
                       "\"Interface\", \"Ip\" and \"Url\"");
    // what can be mapped is held; an item that cannot stays out (logged
    // once) and takes nobody else's holding with it
    std::vector<Iface> mapped;
    map_items(items, mapped);
    if (mapped.empty()) {
        errno = EINVAL;
        return KM_PORTAL_ERR_INVALID;
    }
    // Within a batch the changes go straight into batch_, so next stays empty and the current
    // model is not copied.
    Model next = depth_ > 0 ? Model{} : applied_;
    Model &target = depth_ > 0 ? batch_ : next;
    // Items are merged by device: one for a device already held replaces its settings in place, a
    // new device is added, and devices not named keep what they have. Replacing the whole list
    // takes clear_interface_auth_info first.
    for (const Iface &i : mapped) {
        auto it = std::find_if(target.ifaces.begin(), target.ifaces.end(),
                               [&](const Iface &x) { return x.dev == i.dev; });
        if (it != target.ifaces.end())
            *it = i;
        else
            target.ifaces.push_back(i);
    }
    target.capi_port = capi_port_setting();
    target.portal_ip6 = portal_ip6_setting();
    if (depth_ > 0)
        return KM_PORTAL_OK;
    return commit(std::move(next), "setting the interface settings", false);
}

// Opens a batch, or a further level of one this thread has open. Only the first level takes the
// current settings; admissions and passes are not copied, just their edits recorded. Whether the
// module is present is not checked, so a batch may begin with a load. The same thread has to call
// batch_end, and the changes of other threads wait until then.
int NftBackend::batch_begin()
{
    Lock lock = turn();
    if (depth_ == 0) {
        batch_ = settings_of(applied_);
        batch_clears_auth_ = batch_clears_temp_ = false;
        batch_auth_.clear();
        batch_temp_.clear();
        batch_owner_ = std::this_thread::get_id();
    }
    depth_++;
    return KM_PORTAL_OK;
}

int NftBackend::batch_end()
{
    // Takes the lock without waiting for a turn, so a thread that owns no batch gets an error at
    // once instead of waiting for the owner to finish.
    Lock lock(mu_);
    if (depth_ == 0 || batch_owner_ != std::this_thread::get_id()) {
        errno = EINVAL;
        return KM_PORTAL_ERR_INVALID;
    }
    // Only the outermost end commits. After two begins the first end brings depth_ from 2 to 1 and
    // returns with nothing sent; the second brings it to 0 and sends the transaction.
    if (--depth_ > 0)
        return KM_PORTAL_OK;
    int rc = KM_PORTAL_OK;
    if (started_)
        rc = commit_batch();
    // The batch is dropped whether or not it could be applied. After a failure the table stands as
    // before it, and the caller has to make all the changes again.
    batch_ = Model{};
    batch_clears_auth_ = batch_clears_temp_ = false;
    batch_auth_.clear();
    batch_temp_.clear();
    batch_owner_ = std::thread::id();
    if (rc == KM_PORTAL_OK) {
        epoch_++; // a listing taken during the batch may not know its admissions
        next_idle_ms_ = 0;
    }
    turn_cv_.notify_all();
    wake_.notify_all();
    return rc;
}

// Makes a connected pair of sockets: the caller gets one end to read from and the backend keeps
// the other to send on. The packet type keeps each event a message of its own, as
// km_portal_user_rcv_msg expects. Sockets opened earlier stay open, but listener_ now names the
// new one.
int NftBackend::event_open()
{
    Lock lock = turn();
    if (!started_ || !applied_.present) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    // room for a burst of departures; what does not fit waits here
    int size = 4 << 20;
    // The forced option may go beyond the system's limit on send buffers but needs a privilege.
    // Without it the plain option still gets as much of the 4194304 bytes as the limit allows.
    if (setsockopt(sv[1], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0)
        setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    sockets_[sv[0]] = sv[1];
    listener_ = sv[0]; // the newest registration wins
    // Comes after the registration, so that events which waited while nobody listened reach the
    // new listener.
    send_pending();
    return sv[0];
}

int NftBackend::event_close(int fd)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    {
        // The socket is forgotten before its descriptor is closed. The other way round, the system
        // could give the same number to a new socket while it still stood in sockets_. Closing the
        // current listener does not bring back an older one; listener_ stays -1 until the next
        // event_open.
        Lock lock(mu_);
        auto it = sockets_.find(fd);
        if (it != sockets_.end()) {
            close(it->second);
            sockets_.erase(it);
        }
        if (fd == listener_)
            listener_ = -1;
    }
    if (close(fd) != 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

/* Lists the table on a context of its own, so that it works the same in a
 * process that never started the backend (admitctl, next to admitd in its
 * namespace) and changes nothing: only "list table inet admitd" is sent. No
 * table: the module is not loaded. */
int NftBackend::state_text(char **text)
{
    NftLib lib;
    std::string why, out, err;
    if (!lib.open(why)) {
        PROD_DBG_ERR(kLog, "nftables: cannot list the table: %s", why.c_str());
        errno = ELIBACC;
        return KM_PORTAL_ERR_NO_LIBRARY;
    }
    if (!has_net_admin()) {
        errno = EPERM;
        return KM_PORTAL_ERR_NO_PERMISSION;
    }
    cJSON *doc = nullptr;
    if (lib.run("list table inet admitd\n", err, &out, true)) {
        doc = nft_state_doc(out, now_ms() / 1000);
        if (!doc)
            err = "the listing is no JSON document";
    } else if (err.find(strerror(ENOENT)) != std::string::npos) {
        // A missing table is an answer and not an error: the text then holds just "Present" as
        // false, and the call succeeds.
        doc = cJSON_CreateObject();
        if (doc)
            cJSON_AddBoolToObject(doc, "Present", false);
    }
    if (!doc) {
        PROD_DBG_ERR(kLog, "nftables: listing the table failed: %s", one_line(err).c_str());
        errno = EIO;
        return KM_PORTAL_ERR_NFT;
    }
    *text = cJSON_Print(doc);
    // The printed text is a separate allocation, so the document can go. On success the text
    // belongs to the caller, who has to free it.
    cJSON_Delete(doc);
    if (!*text) {
        errno = ENOMEM;
        return KM_PORTAL_ERR_STATE;
    }
    return KM_PORTAL_OK;
}

int NftBackend::module_load(const char *path, km_module_check_t check)
{
    (void)path; // no module file: the table is the module
    (void)check;
    Lock lock = turn();
    if (!started_) {
        errno = ENODEV;
        return KM_PORTAL_ERR_ABSENT;
    }
    if (model().present) {
        errno = EEXIST;
        return KM_PORTAL_ERR_LOADED;
    }
    Model fresh;
    fresh.present = true;
    fresh.capi_port = capi_port_setting();
    fresh.portal_ip6 = portal_ip6_setting();
    unmapped_logged_.clear(); // an item that cannot be mapped is said again
    // The flags make the batch forget all current admissions and passes, and edits made before the
    // load are dropped. As batch_ is present again, an unload followed by a load reaches commit as
    // a change from one present table to another, which sends a difference and no removal.
    if (depth_ > 0) {
        batch_ = std::move(fresh);
        batch_clears_auth_ = batch_clears_temp_ = true;
        batch_auth_.clear();
        batch_temp_.clear();
        return KM_PORTAL_OK;
    }
    return commit(std::move(fresh), "building the table", true);
}

// Removes the table and every admission with it, or notes this in the open batch. The listener is
// forgotten at once even within a batch, so a load later in the same batch does not bring it back.
int NftBackend::module_unload()
{
    Lock lock = turn();
    if (int rc = present())
        return rc;
    if (depth_ > 0) {
        // within a batch the table goes only if the batch ends without a
        // load: an unload and a load are one rebuild
        batch_ = Model{};
        batch_clears_auth_ = batch_clears_temp_ = true;
        batch_auth_.clear();
        batch_temp_.clear();
    } else if (int rc = commit(Model{}, "removing the table", true)) {
        return rc;
    }
    // the listener is forgotten: its socket stays open but hears nothing
    // more, as with the simulation, until it is opened again
    listener_ = -1; // the events that wait go to the next listener
    return KM_PORTAL_OK;
}

} // namespace nft

Backend &nft_backend()
{
    // Made on the first call, which the language keeps to one even with several threads. It is
    // never deleted, so no destructor runs at exit while the watcher may still be going;
    // destroying a thread object not yet joined would end the process.
    static nft::NftBackend *b = new nft::NftBackend; // lives as long as the process
    return *b;
}

} // namespace kmod
