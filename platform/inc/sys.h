/* System helpers: the root directory every path lives under, time, shell
 * commands and small text functions.
 *
 * Every absolute path of the system ("/var/mem.db", "/cfg/webpush", ...) is
 * resolved with root_path below the directory named by $ROUTER_ROOT (unset or
 * empty: "/", as on the router). Nothing else prefixes paths. */
#ifndef PLATFORM_SYS_H
#define PLATFORM_SYS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* $ROUTER_ROOT without a trailing slash ("" for "/"); read once. */
const char *router_root(void);

/* Writes root + path into out; 0 when it fitted, -1 when cut. */
int root_path(char *out, size_t size, const char *path);

/* Creates the directory and its parents (an absolute path, already under the
 * root); 0 on success or when it exists. */
int make_dirs(const char *dir, unsigned mode);

/* Whole seconds since boot (CLOCK_MONOTONIC_RAW is not used: the count goes
 * on during suspend like the router's uptime). */
int get_sys_uptime(void);
/* Milliseconds on the monotonic clock. */
long long get_now_ms(void);
/* Today's local date "YYYY-MM-DD" into buf (at least 11 bytes); returns buf. */
char *get_date_str(char *buf, size_t size);
/* Local date and time "YYYY-MM-DD HH:MM:SS" into buf (at least 20 bytes). */
char *get_datetime_str(char *buf, size_t size);

/* Nonzero when the web interface's language is Chinese: the setting
 * "sys.language" reads "cn" (or starts with "zh"). */
int lang_is_cn(void);

/* Runs "/bin/sh -c" with the formatted command and waits for it; the exit
 * status, or -1 when the shell could not run. Only the system's own fixed
 * commands go here; outside text never reaches the format, and paths in the
 * command are already resolved below the root (see shell_quote). */
int doSystemCmd(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Quotes text for the shell ('...' with embedded quotes escaped) into out;
 * 0 when it fitted. */
int shell_quote(char *out, size_t size, const char *text);

/* Writes all len bytes to fd, going on after interrupted and short writes;
 * 0 when all were written, -1 with errno set when not. */
int fd_write_all(int fd, const void *data, size_t len);

/* file_replace flags. */
enum { FILE_REPLACE_SYNC = 1 };

/* Replaces the file at path (below the root already) with len bytes of
 * data, so that a reader sees the old content or the new, never a part: the
 * bytes go to a hidden temporary file in the same folder (".NAME.tmp-PID-N")
 * created with mode, which is then renamed over path. With
 * FILE_REPLACE_SYNC the temporary file is synced first, so that the new
 * content is on disk before it takes the old one's place. 0 on success; -1
 * with errno set when the file was left as it was (the temporary file is
 * removed). */
int file_replace(const char *path, const void *data, size_t len, unsigned mode, int flags);

/* Nonzero when the path (below the root already) exists. */
int file_check_exist_or_not(const char *path);

/* Reads a whole file: nonzero with a malloc'ed copy (NUL-terminated beyond
 * *length) that the caller frees, 0 on failure. The path is used as given. */
int get_file_content(const char *path, char **content, int *length);

/* Lower/upper-case the text in place; return it. */
char *str_to_lower(char *text);
char *str_to_upper(char *text);

/* Writes the Base64 form of len bytes of src (standard alphabet, "=" padding,
 * no line breaks) and a NUL into dst. The number of characters written, or
 * -1 when room cannot hold them all (4 for every 3 bytes begun, plus the
 * NUL); dst is then empty. A Base64 text is never cut: a cut one would decode
 * to something else. */
int b64_encode(char *dst, size_t room, const void *src, size_t len);

/* The value of a hexadecimal digit ('0'-'9', 'a'-'f', 'A'-'F'), or -1. */
int hex_digit_value(int c);

/* Reads a MAC address "aa:bb:cc:dd:ee:ff" (':' or '-' between the six hex
 * pairs, either case, nothing after) into six bytes; nonzero when valid. */
int mac_str_to_bin(const char *text, unsigned char *mac);
/* Writes the six bytes as "AA:BB:CC:DD:EE:FF" into out (at least 18 bytes);
 * returns out. */
char *mac_bin_to_str(const unsigned char *mac, char *out, size_t size);

/* The text with every occurrence of the placeholder replaced by the value,
 * as a new allocation the caller frees; a text without the placeholder comes
 * back as a copy. NULL for a null argument, an empty placeholder or when out
 * of memory. */
char *str_replace(const char *text, const char *placeholder, const char *value);

/* The UTF-8 text converted to the character set (an iconv name such as
 * "gb2312"), as a new allocation the caller frees; NULL when the set is
 * unknown, the text is not UTF-8 or holds a character the set lacks. */
char *encode_chinese(const char *charset, const char *text);

/* Starts fn(arg) on a new detached thread: nonzero on success, 0 with errno
 * set on failure. */
int start_thread(void *(*fn)(void *), void *arg);

/* Names the calling thread with the formatted text (the kernel keeps 15
 * characters); nonzero on success. */
int set_thread_name(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Allows core dumps of this process (raises RLIMIT_CORE); 0 on success. */
int system_init_core_dump(void);

/* Raises the soft limit of open descriptors (RLIMIT_NOFILE) to the hard
 * limit, so that the servers of the process can size their connection
 * tables from it; call at start-up, before any thread is started. The soft
 * limit in force afterwards, or -1 when it cannot be read. */
long system_raise_fd_limit(void);

/* Makes every thread of the process allocate from one malloc arena (small
 * blocks still come from each thread's own cache), so that memory one server
 * thread freed after a burst of clients is used again by the next burst of
 * another, instead of each thread's arena keeping its own peak. Call at
 * start-up, before any thread is started. */
void system_share_malloc_arena(void);

#ifdef __cplusplus
}

#include <string>
/* root + path as a string. */
std::string root_path(const std::string &path);

/* The text with every "%XX" decoded and '+' read as a blank (as forms send
 * it); a '%' not followed by two hex digits stays as it is. */
std::string url_decode(const std::string &text);
#endif

#endif
