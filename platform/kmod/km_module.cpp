/* Module loading: the simulation's load and unload, and the functions that
 * hand each call to the backend the process uses. */
#include "km_module.h"

#include "km_backend.h"
#include "km_portal.h"
#include "km_state.h"
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using kmod::ModuleState;

namespace
{

/* Opens and checks the module file; KM_PORTAL_OK when it may be loaded. */
int km_module_check_file(const char *path, km_module_check_t check)
{
    char file[512];
    // Only absolute paths are taken, and root_path then places them below the root.
    if (!path || path[0] != '/' || root_path(file, sizeof(file), path) != 0)
        return KM_PORTAL_ERR_NO_FILE;
    // O_NONBLOCK keeps open from waiting for a writer when the path names a FIFO; fstat refuses it
    // afterwards.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    if (check == KM_MODULE_ROOT_ONLY)
        flags |= O_NOFOLLOW;
    int fd = open(file, flags);
    // With O_NOFOLLOW a symbolic link as the last path component fails with ELOOP, which gets its
    // own result code.
    if (fd < 0)
        return errno == ELOOP ? KM_PORTAL_ERR_UNTRUSTED : KM_PORTAL_ERR_NO_FILE;
    struct stat st;
    int rc = KM_PORTAL_OK;
    // Checks the opened descriptor, not the path, so the answer is about the very file that was
    // opened.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        rc = KM_PORTAL_ERR_NO_FILE;
    else if (check == KM_MODULE_ROOT_ONLY && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))))
        rc = KM_PORTAL_ERR_UNTRUSTED;
    close(fd);
    return rc;
}

} // namespace

int kmod::sim_module_load(const char *path, km_module_check_t check)
{
    int rc = km_module_check_file(path, check);
    if (rc != KM_PORTAL_OK) {
        // A refusal based on file type, owner or mode has no failed call behind it to set errno,
        // so errno is derived from the result.
        errno = kmod::result_errno(rc);
        return rc;
    }
    return kmod::with_state(kmod::ANY_STATE, [&](ModuleState &st) {
        if (st.present)
            return (int)KM_PORTAL_ERR_LOADED;
        // Loading starts from a default state: only the faults carry over, and the generation goes
        // up by one, for example from 4 to 5.
        ModuleState fresh;
        fresh.generation = st.generation + 1;
        fresh.file = path;
        fresh.faults = st.faults;
        st = fresh;
        return (int)KM_PORTAL_OK;
    });
}

int kmod::sim_module_unload()
{
    return kmod::with_state(kmod::ANY_STATE, [](ModuleState &st) {
        if (!st.present)
            return (int)KM_PORTAL_ERR_ABSENT;
        ModuleState gone;
        gone.present = false;
        // Keeping the generation lets the next load count on from it instead of repeating an
        // earlier number.
        gone.generation = st.generation;
        gone.faults = st.faults;
        st = gone;
        return (int)KM_PORTAL_OK;
    });
}

int km_module_load(const char *path, km_module_check_t check)
{
    kmod::Backend *b = kmod::chosen_backend();
    if (!b) {
        errno = EINVAL;
        return KM_PORTAL_ERR_BACKEND;
    }
    return b->module_load(path, check);
}

int km_module_unload(void)
{
    kmod::Backend *b = kmod::chosen_backend();
    if (!b) {
        errno = EINVAL;
        return KM_PORTAL_ERR_BACKEND;
    }
    return b->module_unload();
}
