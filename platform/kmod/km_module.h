/* Loading and unloading the kernel portal module: what "insmod FILE" and
 * "rmmod portal" do on the router, here acting on the backend of the bridge
 * (see km_portal.h). The host's kernel is never asked to load anything, and
 * no program is run.
 *
 * The nftables backend has no module file: a load builds its table afresh
 * (nothing held, nothing admitted, no white list, no timers, no listener)
 * whatever file it names, and fails with KM_PORTAL_ERR_LOADED while the
 * table is there; an unload removes the table, so nothing is held until the
 * next load. An unload and a load within one batch are one rebuild: the
 * table goes from what it held before the batch to what the batch built in
 * one transaction, and is never removed in between. Both fail with KM_PORTAL_ERR_ABSENT before the backend started,
 * and with KM_PORTAL_ERR_NFT when nftables refuses. The rest of this comment
 * is about the simulated module.
 *
 * A load takes a module file by its system path ("/lib/modules/portal.ko"),
 * which is resolved below the root. It succeeds only when that file exists
 * as a regular file and the module is not loaded yet; the module then holds a
 * fresh state (nothing admitted, no white list, no timers, no listener) with
 * the next generation, and the state file records the file under "File".
 * An unload drops the whole state and leaves the module absent (every bridge
 * operation fails until the next load).
 *
 * Results are km_portal_result_t codes with errno set on failure, as the
 * bridge's. Thread-safe and process-safe (the module lock of km_portal.h). */
#ifndef PLATFORM_KM_MODULE_H
#define PLATFORM_KM_MODULE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    /* any regular file (symbolic links are followed) */
    KM_MODULE_ANY_FILE = 0,
    /* a regular file that is no symbolic link, owned by root and writable by
     * nobody else: a copy in a folder that everyone may write to (/tmp) is
     * loaded only when no other user can have put it there or changed it */
    KM_MODULE_ROOT_ONLY = 1,
} km_module_check_t;

/* "insmod FILE". KM_PORTAL_ERR_NO_FILE when the file is missing or is no
 * regular file, KM_PORTAL_ERR_UNTRUSTED when it fails the check,
 * KM_PORTAL_ERR_LOADED when the module is loaded already. The file is opened
 * once and checked on that descriptor, so it cannot be swapped in between. */
int km_module_load(const char *path, km_module_check_t check);

/* "rmmod portal". KM_PORTAL_ERR_ABSENT when it is not loaded. */
int km_module_unload(void);

#ifdef __cplusplus
}
#endif

#endif
