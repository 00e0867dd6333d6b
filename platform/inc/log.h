/* The platform's logger: leveled logging shared by every program of the
 * router (platform/log/log.cpp). The product includes it through
 * prod_common_debug.h.
 *
 * Levels of a module are read from the environment variable PROD_DBG_LEVEL
 * and from the file $ROUTER_ROOT/var/run/dbg_level (re-read when it changes),
 * both written as "module=level" pairs separated by commas, spaces or new
 * lines; "*" names every module. The file wins over the environment. A
 * module without a level has PROD_DBG_ERROR.
 *
 * Lines go to standard error, one line a message: control bytes of the
 * message are written as \n, \r and \xNN (str_copy_escaped), so that outside
 * text in it cannot forge a line or a terminal escape. Error lines are always
 * written; the callers decide with get_dbg_level whether debug and info lines
 * are wanted, and the PROD_DBG_* macros below do that for them. Thread-safe. */
#ifndef PLATFORM_LOG_H
#define PLATFORM_LOG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PROD_DBG_OFF = 0,
    PROD_DBG_FUNC = 1,
    PROD_DBG_ERROR = 2,
    PROD_DBG_DEBUG = 3,
    PROD_DBG_INFO = 4,
    PROD_DBG_TRACE = 5,
};

/* Writes one line "<time> <module> <LEVEL> <func>:<line>: <message>". */
void prod_debug(const char *func, int line, int level, const char *module, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

/* The level set for the module, PROD_DBG_ERROR when none is. */
int get_dbg_level(const char *module);

/* Dumps the bytes in hex and printable characters, 16 a line, to standard
 * error under the title. Callers check the level (above 3) first. */
void prod_hexdump(const char *title, const void *bytes, size_t length);

/* Forgets the cached levels so that the next get_dbg_level reads them again. */
void prod_dbg_reload(void);

#ifdef __cplusplus
}
#endif

/* Error lines always go out; debug lines when the module's level is above 2,
 * info lines when it is above 3. */
#define PROD_DBG_ERR(module, fmt, ...)                                                             \
    prod_debug(__func__, __LINE__, PROD_DBG_ERROR, module, fmt, ##__VA_ARGS__)
#define PROD_DBG_DBG(module, fmt, ...)                                                             \
    do {                                                                                           \
        if (get_dbg_level(module) > PROD_DBG_ERROR)                                                \
            prod_debug(__func__, __LINE__, PROD_DBG_DEBUG, module, fmt, ##__VA_ARGS__);            \
    } while (0)
#define PROD_DBG_INF(module, fmt, ...)                                                             \
    do {                                                                                           \
        if (get_dbg_level(module) > PROD_DBG_DEBUG)                                                \
            prod_debug(__func__, __LINE__, PROD_DBG_INFO, module, fmt, ##__VA_ARGS__);             \
    } while (0)

#endif
