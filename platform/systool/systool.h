/* System tools of the router: reboot, factory restore, restore of the
 * settings database and the factory pictures, and whole-file writes.
 *
 * Every reboot or restore request is recorded, one line each, in
 * $ROUTER_ROOT/var/log/systool.log:
 *     "<YYYY-MM-DD HH:MM:SS> <action> by <process> pid <pid>: <outcome>"
 * with action reboot, restore_reboot, restore_db or restore_pic. The device
 * really reboots only on a real router: the router root is "/" and the
 * configuration setting SYSTOOL_REAL_ROUTER_KEY reads "1". Anywhere else the
 * request is only recorded ("recorded, not a real router") and the call
 * returns, so a development machine or a test never goes down.
 *
 * Factory pictures: systool_restore_pic replaces the files of /cfg/webpush
 * by copies of those in /etc/webpush.factory (all paths below the root); with
 * no factory folder, /cfg/webpush is left empty.
 *
 * Results are SYSTOOL_OK (0) or SYSTOOL_FAILED. Safe from any thread. */
#ifndef PLATFORM_SYSTOOL_H
#define PLATFORM_SYSTOOL_H

#ifdef __cplusplus
extern "C" {
#endif

#define SYSTOOL_REAL_ROUTER_KEY "sys.real_router"
#define SYSTOOL_LOG_FILE "/var/log/systool.log"
#define SYSTOOL_PIC_DIR "/cfg/webpush"
#define SYSTOOL_FACTORY_PIC_DIR "/etc/webpush.factory"

enum { SYSTOOL_OK = 0, SYSTOOL_FAILED = -1 };

/* Nonzero on a real router (see above). */
int systool_is_real_router(void);

/* Reboots (a real router does not return). */
int systool_reboot(void);
/* Configuration store back to its factory defaults, factory pictures back,
 * then reboot. */
int systool_restore_reboot(void);
/* Configuration store back to its recorded factory defaults. */
int systool_restore_db(void);
/* Factory pictures back into /cfg/webpush. */
int systool_restore_pic(void);

/* do_file_cmd modes. */
enum { DO_FILE_REPLACE = 0, DO_FILE_APPEND = 1 };

/* Writes the formatted text (at most 4095 bytes; longer is refused) into the
 * file at path, which is already below the root: DO_FILE_REPLACE replaces
 * the content atomically (a new file renamed over the old), DO_FILE_APPEND
 * appends. The file is created with mode 0644. SYSTOOL_OK or SYSTOOL_FAILED. */
int do_file_cmd(const char *path, int mode, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
