#include "systool.h"

#include "bounded_str.h"
#include "cfm.h"
#include "print.h"
#include "log.h"
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>

namespace
{

// Keeps lines from this process's threads whole, since fd_write_all may need several writes for
// one line.
std::mutex g_log_mu;

void systool_record(const char *action, const char *outcome)
{
    char dir[512], path[512], when[32], line[512];
    // Recording returns no result, so a log that cannot be written does not stop the reboot or
    // restore.
    if (root_path(dir, sizeof(dir), "/var/log") != 0 ||
        root_path(path, sizeof(path), SYSTOOL_LOG_FILE) != 0)
        return;
    get_datetime_str(when, sizeof(when));
    str_fmt(line, sizeof(line), "%s %s by %s pid %d: %s\n", when, action, get_self_pname(),
            (int)getpid(), outcome);
    std::lock_guard<std::mutex> lock(g_log_mu);
    make_dirs(dir, 0755);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        PROD_DBG_ERR("systool", "cannot open %s: %s", path, strerror(errno));
        return;
    }
    if (fd_write_all(fd, line, strlen(line)) != 0)
        PROD_DBG_ERR("systool", "cannot write %s: %s", path, strerror(errno));
    close(fd);
}

int systool_reboot_now(const char *action)
{
    if (!systool_is_real_router()) {
        systool_record(action, "recorded, not a real router");
        return SYSTOOL_OK;
    }
    // The record comes before sync so that the line is flushed too; the reboot call does not sync
    // by itself and does not return on success.
    systool_record(action, "rebooting");
    sync();
    if (reboot(RB_AUTOBOOT) != 0) {
        PROD_DBG_ERR("systool", "reboot failed: %s", strerror(errno));
        return SYSTOOL_FAILED;
    }
    return SYSTOOL_OK;
}

} // namespace

int systool_is_real_router(void)
{
    // Trailing slashes are stripped from the root, so both an unset root and "/" arrive here
    // empty. Any other root settles the answer without reading the configuration.
    if (router_root()[0] != '\0')
        return 0;
    char value[8];
    GetValue(SYSTOOL_REAL_ROUTER_KEY, value);
    return strcmp(value, "1") == 0;
}

int systool_reboot(void)
{
    return systool_reboot_now("reboot");
}

int systool_restore_reboot(void)
{
    // A failed step does not stop the later ones: the reboot is still requested, and rc remembers
    // the failure for a caller that gets control back.
    int rc = SYSTOOL_OK;
    if (systool_restore_db() != SYSTOOL_OK)
        rc = SYSTOOL_FAILED;
    if (systool_restore_pic() != SYSTOOL_OK)
        rc = SYSTOOL_FAILED;
    if (systool_reboot_now("restore_reboot") != SYSTOOL_OK)
        rc = SYSTOOL_FAILED;
    return rc;
}

int systool_restore_db(void)
{
    if (cfm_restore_defaults() != 0) {
        systool_record("restore_db", "failed");
        return SYSTOOL_FAILED;
    }
    systool_record("restore_db", "done");
    return SYSTOOL_OK;
}

int systool_restore_pic(void)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path pics = root_path(std::string(SYSTOOL_PIC_DIR));
    fs::path factory = root_path(std::string(SYSTOOL_FACTORY_PIC_DIR));
    bool ok = true;

    // The iterator below sets ec anew, so a folder that could not be created shows up as a failure
    // to open it.
    fs::create_directories(pics, ec);
    for (fs::directory_iterator it(pics, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code keeps ec for the iteration alone: an entry that cannot be removed
        // marks the restore failed, but the others are still removed.
        std::error_code rm;
        fs::remove_all(it->path(), rm);
        ok = ok && !rm;
    }
    ok = ok && !ec;
    ec.clear();
    // A missing factory folder is no failure; ok then depends only on the emptying above.
    if (fs::is_directory(factory, ec)) {
        for (fs::directory_iterator it(factory, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code cp;
            // The target carries the entry's own name, so a factory subfolder "a" becomes pics/a
            // instead of having its files spread into pics.
            fs::copy(it->path(), pics / it->path().filename(),
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing, cp);
            ok = ok && !cp;
        }
        ok = ok && !ec;
    }
    systool_record("restore_pic", ok ? "done" : "failed");
    return ok ? SYSTOOL_OK : SYSTOOL_FAILED;
}

int do_file_cmd(const char *path, int mode, const char *fmt, ...)
{
    if (!path || !fmt || (mode != DO_FILE_REPLACE && mode != DO_FILE_APPEND))
        return SYSTOOL_FAILED;
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    int cut = str_vfmt(text, sizeof(text), fmt, ap);
    va_end(ap);
    // Refused before the file is opened, so its old content survives.
    if (cut != 0)
        return SYSTOOL_FAILED;
    size_t len = strlen(text);

    if (mode == DO_FILE_APPEND) {
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            return SYSTOOL_FAILED;
        int rc = fd_write_all(fd, text, len);
        // close stands first so that the descriptor is released even after a failed write; its own
        // error also counts as a failure.
        return close(fd) == 0 && rc == 0 ? SYSTOOL_OK : SYSTOOL_FAILED;
    }
    // Flags 0 means no fsync, so success does not promise that the text has reached the disk.
    return file_replace(path, text, len, 0644, 0) == 0 ? SYSTOOL_OK : SYSTOOL_FAILED;
}
