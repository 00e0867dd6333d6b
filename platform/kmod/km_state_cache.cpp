/* A process's copy of the simulated module's state and the locked
 * read-change-write cycle of a single call (with_state). Owns when the
 * files are read and what is written to them; how they are read and
 * written is km_state_files.cpp's, and a batch of calls km_state_batch.cpp's. */
#include "km_state_cache.h"
#include "unique_fd.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

namespace kmod
{

StateCache &state_cache()
{
    static StateCache *cache = new StateCache; // lives as long as the process
    return *cache;
}

int state_load(StateCache &c)
{
    const StatePaths *p = own_paths();
    if (c.valid && files_catch_up(*p, c.st, c.disk) == KM_PORTAL_OK) {
        c.st.pending.reset();
        return KM_PORTAL_OK;
    }
    c.valid = false;
    ModuleState st;
    int rc = files_read(*p, st, c.disk);
    if (rc != KM_PORTAL_OK)
        return rc;
    c.st = std::move(st);
    c.dropped_at = -1; // read from the files: what ran out is looked for again
    c.valid = true;
    return KM_PORTAL_OK;
}

int state_apply(StateCache &c, Need need, const char *fault,
                const std::function<int(ModuleState &)> &op, bool *dirty, bool *ran)
{
    ModuleState &st = c.st;
    long long now = now_seconds();
    bool dropped = false;
    if (now != c.dropped_at) {
        /* what runs out runs out by the second: once a second is enough */
        dropped = drop_expired(st.users, now);
        if (dropped)
            st.users_indexed = false;
        dropped = drop_expired(st.temps, now) || dropped;
        if (dropped)
            record_expiry(st, now);
        c.dropped_at = now;
    }
    int rc;
    *ran = false;
    size_t mark = st.pending.records.size();
    st.pending.recorded = false;
    if (need == NEED_PRESENT && !st.present) {
        rc = KM_PORTAL_ERR_ABSENT;
    } else if (fault && std::find(st.faults.begin(), st.faults.end(), fault) != st.faults.end()) {
        rc = KM_PORTAL_ERR_FAULT;
    } else {
        *ran = true;
        rc = op(st);
    }
    if (rc != KM_PORTAL_OK)
        st.pending.records.resize(std::min(mark, st.pending.records.size()));
    else if (!st.pending.recorded)
        st.pending.whole = true; // a change no record can say
    *dirty = (rc == KM_PORTAL_OK || dropped) && (st.pending.whole || !st.pending.records.empty());
    return rc;
}

int state_commit(StateCache &c, long long serial)
{
    const StatePaths *p = own_paths();
    c.st.serial = serial + 1;
    int rc = KM_PORTAL_OK;
    /* a snapshot's text is made now and then, and not kept: at 20,000
     * admitted it is 2 MB */
    std::string text;
    if (!c.st.pending.whole && files_append(*p, c.st, c.disk) == KM_PORTAL_OK) {
        /* the change is in; folding the journal into a new snapshot only
         * keeps reading cheap, and should it fail the journal still holds
         * the change (the next call reads the files anew) */
        if (journal_due(c.disk) && files_write_whole(*p, c.st, text, c.disk) != KM_PORTAL_OK)
            c.valid = false;
    } else {
        rc = files_write_whole(*p, c.st, text, c.disk);
        c.valid = rc == KM_PORTAL_OK; // on failure the files still hold the old state
    }
    c.st.pending.reset();
    return rc;
}

int with_state(Need need, const std::function<int(ModuleState &)> &op)
{
    return with_state(need, nullptr, op);
}

int with_state(Need need, const char *fault, const std::function<int(ModuleState &)> &op)
{
    StateCache &c = state_cache();
    bool dirty = false, ran = false;
    int in_batch_rc = KM_PORTAL_OK;
    if (batch_call(need, fault, op, &in_batch_rc))
        return in_batch_rc;
    unique_fd lock(module_lock());
    if (lock.fd < 0)
        return KM_PORTAL_ERR_STATE;
    std::lock_guard<std::mutex> guard(c.mu);
    int rc = state_load(c);
    if (rc != KM_PORTAL_OK) {
        errno = result_errno(rc);
        return rc;
    }
    long long serial = c.st.serial; // an operation may put a fresh state in place
    rc = state_apply(c, need, fault, op, &dirty, &ran);
    int saved_errno = errno;
    if (dirty) {
        int wrc = state_commit(c, serial);
        if (rc == KM_PORTAL_OK)
            rc = wrc;
    } else if (ran && rc != KM_PORTAL_OK) {
        /* A refused operation leaves the state as it was; should one not,
         * the files (unchanged) are read again by the next call. */
        c.valid = false;
    }
    errno = rc == KM_PORTAL_OK ? 0 : (rc == KM_PORTAL_ERR_SEND ? saved_errno : result_errno(rc));
    return rc;
}

} // namespace kmod
