/* Internal: a process's copy of the simulated module's state
 * (km_state_cache.cpp), shared by with_state and the batches
 * (km_state_batch.cpp). */
#ifndef PLATFORM_KM_STATE_CACHE_H
#define PLATFORM_KM_STATE_CACHE_H

#include "km_state.h"
#include "km_state_files.h"

#include <functional>
#include <mutex>
#include <string>

namespace kmod
{

/* The state as this process last read or wrote it, and where that stands
 * against the files: operations work on it in place, and a call first
 * brings it up to the files by the journal's changes since (another
 * process's), reading the files anew only when the snapshot is no longer
 * the one it came from. mu is taken under the module lock, and held for a
 * whole operation (a whole batch). */
struct StateCache {
    std::mutex mu;
    bool valid = false; // guarded by mu: st is the files' state as disk says
    OnDisk disk;        // guarded by mu
    ModuleState st;     // guarded by mu
    /* guarded by mu: the second in which st was last rid of what ran out.
     * Entries added since run out in a later second, so within the same
     * second st holds nothing that ran out; a state read from the files is
     * looked at again. */
    long long dropped_at = -1;
};

StateCache &state_cache();

/* Makes c.st the state of the files, with nothing pending: OK, or
 * KM_PORTAL_ERR_STATE (c is invalid then). With the module lock and c.mu
 * held. */
int state_load(StateCache &c);

/* Drops what ran out, checks the module and the fault, and runs op on the
 * loaded state. *dirty is set when the state changed in a way the files must
 * learn, *ran when op ran. With the module lock and c.mu held. */
int state_apply(StateCache &c, Need need, const char *fault,
                const std::function<int(ModuleState &)> &op, bool *dirty, bool *ran);

/* Writes what is pending in c.st as the change after `serial`: appended to
 * the journal, or the whole state when a record cannot say it (or the
 * journal cannot take it). On failure the copy is dropped, so that the next
 * call reads the files (the old state) again. */
int state_commit(StateCache &c, long long serial);

/* When this thread holds a batch open: runs the call in it (on the batch's
 * state, writing nothing), puts its result in *rc and returns true
 * (km_state_batch.cpp). */
bool batch_call(Need need, const char *fault, const std::function<int(ModuleState &)> &op,
                int *rc);

} // namespace kmod

#endif
