/* Internal: the simulated module's files below a root (km_state_files.cpp).
 * The snapshot holds the whole state; the journal, the changes made since
 * that snapshot, each change ended by a commit line. Writers hold the
 * module lock; a reader without it still sees whole changes only. */
#ifndef PLATFORM_KM_STATE_FILES_H
#define PLATFORM_KM_STATE_FILES_H

#include "km_state.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace kmod
{

/* What tells one file from another: a file that was removed and written
 * again, or replaced by hand, has another inode or another modification
 * time (or size). */
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime = {0, 0};
    off_t size = 0;

    explicit FileId(const struct stat &sb)
        : dev(sb.st_dev), ino(sb.st_ino), mtime(sb.st_mtim), size(sb.st_size)
    {
    }
    FileId() = default;
    bool operator==(const FileId &o) const
    {
        return dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && size == o.size;
    }
};

/* The snapshot, journal and lock file of one root. */
struct StatePaths {
    std::string dir;      // var/run
    std::string snapshot; // var/run/portal-module.json
    std::string journal;  // var/run/portal-module.journal
    std::string lock;     // var/run/portal-module.lock
};

StatePaths state_paths(const std::string &root);

/* The paths below this process's root (read once); null when they do not
 * fit. */
const StatePaths *own_paths();

/* Opens the lock file and takes the module lock on it: the descriptor, or
 * -1 (errno EIO). The lock goes with the descriptor when it closes. */
int module_lock();

/* Where a copy of the state stands against the files. */
struct OnDisk {
    bool snapshot = false; // the snapshot exists, and `snap` is it
    FileId snap;
    bool journal = false; // the journal continues `snap` up to `journal_end`
    dev_t journal_dev = 0;
    ino_t journal_ino = 0;
    off_t journal_start = 0; // where its first record begins
    off_t journal_end = 0;   // where its last whole change ends
    bool torn = false;       // bytes of an unfinished change follow journal_end
};

/* The state the files hold (the snapshot and the journal's whole changes):
 * OK (no snapshot: a freshly loaded module), or KM_PORTAL_ERR_STATE. A
 * journal that belongs to another snapshot is not read. */
int files_read(const StatePaths &p, ModuleState &st, OnDisk &d);

/* Brings st, read before as d says, up to the files by the journal's
 * changes since: OK, or KM_PORTAL_ERR_STATE when the files are no longer
 * those st was read from (files_read must read them anew). */
int files_catch_up(const StatePaths &p, ModuleState &st, OnDisk &d);

/* Writes st whole: the snapshot (a temp file renamed into place, so that a
 * reader sees the old or the new one) and a fresh journal for it. */
int files_write_whole(const StatePaths &p, const ModuleState &st, std::string &text, OnDisk &d);

/* Appends st's pending records to the journal as one change ending in the
 * commit line of st.serial, when the files are still as d says: OK, or
 * KM_PORTAL_ERR_STATE (nothing of the change counts; the whole state must
 * be written instead). */
int files_append(const StatePaths &p, const ModuleState &st, OnDisk &d);

/* The journal has grown past the snapshot's size (and a floor): writing
 * the state whole again keeps reading it cheap. */
bool journal_due(const OnDisk &d);

} // namespace kmod

#endif
