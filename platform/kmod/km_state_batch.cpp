/* Batches of the simulated module (km_portal_batch_begin and _end): the
 * calls of one thread between them are one change, written once at the
 * outermost end, or not at all. Owns the thread's batch and its hold on the
 * module lock and the cache's mutex; the writing is the cache's
 * (state_commit). */
#include "km_state_cache.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

namespace kmod
{

namespace
{

/* The batch this thread holds open: the module lock, the cache's mutex and
 * the state as the batch has changed it, written once when it ends. */
struct Batch {
    int depth = 0;        // begin calls not yet ended
    int lock_fd = -1;     // holds the module lock while depth > 0
    long long serial = 0; // serial of the state the batch started from
    bool dirty = false;   // the state changed since the batch began
};

thread_local Batch t_batch;

} // namespace

bool batch_call(Need need, const char *fault, const std::function<int(ModuleState &)> &op,
                int *rc)
{
    if (t_batch.depth == 0)
        return false;
    /* lock, mutex and state are the batch's; the files are written at its
     * end. A refused operation leaves the state as it was. */
    bool dirty = false, ran = false;
    *rc = state_apply(state_cache(), need, fault, op, &dirty, &ran);
    int saved_errno = errno;
    t_batch.dirty = t_batch.dirty || dirty;
    errno = *rc == KM_PORTAL_OK ? 0 : (*rc == KM_PORTAL_ERR_SEND ? saved_errno : result_errno(*rc));
    return true;
}

int batch_begin()
{
    if (t_batch.depth > 0) {
        t_batch.depth++;
        errno = 0;
        return KM_PORTAL_OK;
    }
    int fd = module_lock();
    if (fd < 0)
        return KM_PORTAL_ERR_STATE;
    StateCache &c = state_cache();
    c.mu.lock();
    int rc = state_load(c);
    if (rc != KM_PORTAL_OK) {
        c.mu.unlock();
        close(fd);
        errno = result_errno(rc);
        return rc;
    }
    c.st.in_batch = true;
    c.st.cleared.clear();
    t_batch.depth = 1;
    t_batch.lock_fd = fd;
    t_batch.serial = c.st.serial;
    t_batch.dirty = false;
    errno = 0;
    return KM_PORTAL_OK;
}

int batch_end()
{
    if (t_batch.depth == 0) {
        errno = EINVAL;
        return KM_PORTAL_ERR_INVALID;
    }
    if (--t_batch.depth > 0) {
        errno = 0;
        return KM_PORTAL_OK;
    }
    StateCache &c = state_cache();
    c.st.in_batch = false;
    c.st.cleared.clear();
    int rc = KM_PORTAL_OK;
    const std::vector<std::string> &faults = c.st.faults;
    if (std::find(faults.begin(), faults.end(), "batch_end") != faults.end()) {
        /* as a failed write: nothing of the batch is kept */
        c.valid = false;
        rc = KM_PORTAL_ERR_FAULT;
    } else if (t_batch.dirty) {
        rc = state_commit(c, t_batch.serial);
    }
    int fd = t_batch.lock_fd;
    t_batch = Batch{};
    c.mu.unlock();
    close(fd); // and with it the module lock
    errno = result_errno(rc);
    return rc;
}

} // namespace kmod
