#include "log.h"

#include "bounded_str.h"
#include "sys.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <mutex>
#include <string>

namespace
{

/* Levels by module, re-read when the level file changes (checked at most once
 * a second) so that a person can raise a level of a running program. */
struct LevelCache {
    std::mutex mu;
    std::map<std::string, int> levels; // guarded by mu
    bool loaded = false;               // guarded by mu
    time_t checked = 0;                // guarded by mu
    struct timespec file_mtime = {0, 0};
    off_t file_size = -1;
};

LevelCache &level_cache()
{
    // Built on the first call, so code that logs while other static objects are being constructed
    // finds it ready.
    static LevelCache cache;
    return cache;
}

// Entries are name=level, parted by commas or white space: "net=3,*=1" gives net 3 and * 1. A word
// without "=" or with nothing before it is dropped, text that is no number counts as 0, and a
// later entry replaces an earlier one of the same name.
void parse_levels(const char *text, std::map<std::string, int> &out)
{
    std::string word;
    auto flush = [&]() {
        size_t eq = word.find('=');
        if (eq != std::string::npos && eq > 0) {
            std::string name = word.substr(0, eq);
            int level = atoi(word.c_str() + eq + 1);
            out[name] = level;
        }
        word.clear();
    };
    for (const char *p = text; *p; p++) {
        if (*p == ',' || isspace((unsigned char)*p))
            flush();
        else
            word += *p;
    }
    // The last word has no separator after it, so it is stored here.
    flush();
}

// The caller holds c.mu. The environment is parsed first, so the file wins for a name found in
// both.
void load_levels_locked(LevelCache &c)
{
    c.levels.clear();
    if (const char *env = getenv("PROD_DBG_LEVEL"))
        parse_levels(env, c.levels);
    char path[512];
    root_path(path, sizeof(path), "/var/run/dbg_level");
    struct stat st;
    if (stat(path, &st) == 0) {
        // The stamp is taken before the read: a write that lands in between leaves an older stamp
        // here, and the next check loads the file again.
        c.file_mtime = st.st_mtim;
        c.file_size = st.st_size;
        if (FILE *f = fopen(path, "re")) {
            char buf[4096];
            size_t n = fread(buf, 1, sizeof(buf) - 1, f);
            buf[n] = '\0';
            fclose(f);
            parse_levels(buf, c.levels);
        }
    } else {
        // -1 stands for no file, which level_file_changed compares against to notice one appearing
        // or going away.
        c.file_size = -1;
    }
    c.loaded = true;
}

bool level_file_changed(const LevelCache &c)
{
    char path[512];
    root_path(path, sizeof(path), "/var/run/dbg_level");
    struct stat st;
    if (stat(path, &st) != 0)
        return c.file_size != -1;
    // Nanoseconds count too, as a rewrite within the same second may keep the size.
    return st.st_size != c.file_size || st.st_mtim.tv_sec != c.file_mtime.tv_sec ||
           st.st_mtim.tv_nsec != c.file_mtime.tv_nsec;
}

const char *level_name(int level)
{
    switch (level) {
    case PROD_DBG_FUNC:
        return "FUNC";
    case PROD_DBG_ERROR:
        return "ERROR";
    case PROD_DBG_DEBUG:
        return "DEBUG";
    case PROD_DBG_INFO:
        return "INFO";
    case PROD_DBG_TRACE:
        return "TRACE";
    default:
        return "LOG";
    }
}

// Shared by prod_debug and prod_hexdump, so that no message lands between the rows of a dump.
std::mutex g_out_mu;

} // namespace

int get_dbg_level(const char *module)
{
    LevelCache &c = level_cache();
    std::lock_guard<std::mutex> lock(c.mu);
    time_t now = time(nullptr);
    if (!c.loaded || (now != c.checked && level_file_changed(c)))
        load_levels_locked(c);
    c.checked = now;
    // The module's own entry comes first, then "*", then PROD_DBG_ERROR.
    auto it = c.levels.find(module ? module : "");
    if (it != c.levels.end())
        return it->second;
    it = c.levels.find("*");
    return it != c.levels.end() ? it->second : PROD_DBG_ERROR;
}

void prod_dbg_reload(void)
{
    LevelCache &c = level_cache();
    std::lock_guard<std::mutex> lock(c.mu);
    c.loaded = false;
}

/* Every message is escaped as a whole: the texts it carries from outside
 * (payloads, requests, answers) cannot forge a line or a terminal escape,
 * whichever caller logged them. */
void prod_debug(const char *func, int line, int level, const char *module, const char *fmt, ...)
{
    char msg[4 * STR_FMT_ESCAPED_MAX];
    va_list ap;
    va_start(ap, fmt);
    str_vfmt_escaped(msg, sizeof(msg), fmt, ap);
    va_end(ap);

    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &tm);

    std::lock_guard<std::mutex> lock(g_out_mu);
    fprintf(stderr, "%s.%03ld %s %s %s:%d: %s\n", stamp, ts.tv_nsec / 1000000,
            module ? module : "-", level_name(level), func ? func : "-", line, msg);
    fflush(stderr);
}

void prod_hexdump(const char *title, const void *bytes, size_t length)
{
    const unsigned char *p = (const unsigned char *)bytes;
    std::lock_guard<std::mutex> lock(g_out_mu);
    fprintf(stderr, "%s (%zu bytes)\n", title ? title : "", length);
    for (size_t off = 0; p && off < length; off += 16) {
        char hex[16 * 3 + 1] = "";
        char text[17] = "";
        // The last row may be short: 20 bytes give a row of 16 and one of 4, whose hex part is
        // padded to 48 columns to keep the text aligned.
        size_t n = length - off < 16 ? length - off : 16;
        for (size_t i = 0; i < n; i++) {
            snprintf(hex + i * 3, 4, "%02x ", p[off + i]);
            text[i] = isprint(p[off + i]) ? (char)p[off + i] : '.';
        }
        fprintf(stderr, "%08zx  %-48s %s\n", off, hex, text);
    }
    fflush(stderr);
}
