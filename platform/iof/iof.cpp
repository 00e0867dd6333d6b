/*
 * Keeps GPIO settings, a MAC address and port states as small text files below
 * $ROUTER_ROOT/var/run/iof. The GPIO setters go through gpio_put, which stores the value in
 * gpio/NUMBER/NAME and appends the outcome to the "calls" file; iof_gpio_get parses the same files
 * back. Port files are read here but not written. A file fail/OPERATION makes the operation of
 * that name return IOF_FAILED. The paths start from g_state_dir, so iof_init has to run before one
 * is built.
 */
#include "iof.h"

#include "sys.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Everything below runs in signal handlers too: no stdio, no allocation, no
 * locks; texts are built by hand in fixed buffers. */
namespace
{

constexpr size_t kPathSize = 512;
constexpr const char kActTime[] = "/sys/devices/virtual/misc/kfx_gpio/gpio_base/reset_btn/act_time";

// Both paths are filled by iof_init and only read afterwards, which is why readers need no lock.
char g_state_dir[kPathSize];
char g_act_time[kPathSize];
std::atomic<bool> g_ready{false};

/* A bounded text under construction; ok turns false when anything is cut. */
struct text_buf {
    char *buf;
    size_t size;
    size_t len = 0;
    bool ok = true;
    // Terminates the text at once, so size must be at least 1.
    text_buf(char *b, size_t s) : buf(b), size(s) { buf[0] = '\0'; }
    text_buf &add(const char *s)
    {
        // A null s adds nothing. One byte stays reserved for the terminator: with size 4, "abc"
        // fits and a fourth character clears ok. Nothing sets ok back to true, so a chain of adds
        // needs a single check at its end.
        for (; s && *s; s++) {
            if (len + 1 >= size) {
                ok = false;
                break;
            }
            buf[len++] = *s;
        }
        buf[len] = '\0';
        return *this;
    }
    text_buf &add_int(long v)
    {
        char digits[24];
        int n = 0;
        // The negation is done in unsigned arithmetic because the most negative long has no
        // positive counterpart.
        unsigned long u = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
        // Digits come out lowest first and are reversed below: -40 is collected as '0', '4', '-'
        // and becomes "-40". The loop runs at least once, so 0 gives "0".
        do {
            digits[n++] = (char)('0' + u % 10);
            u /= 10;
        } while (u && n < 22);
        if (v < 0)
            digits[n++] = '-';
        char out[24];
        for (int i = 0; i < n; i++)
            out[i] = digits[n - 1 - i];
        out[n] = '\0';
        return add(out);
    }
};

/* Makes every folder of the path up to its last '/'. */
void make_parents(const char *path)
{
    char dir[kPathSize];
    size_t n = strlen(path);
    if (n >= sizeof(dir))
        return;
    memcpy(dir, path, n + 1);
    // Starting at 1 skips the leading slash: "/a/b/c" makes "/a" and "/a/b", not "/a/b/c". The
    // result of mkdir is ignored since the folder usually exists; a real failure shows when the
    // file itself is created.
    for (size_t i = 1; i < n; i++) {
        if (dir[i] != '/')
            continue;
        dir[i] = '\0';
        mkdir(dir, 0755);
        dir[i] = '/';
    }
}

/* Replaces the file's content: a fresh file renamed over the old one. */
bool put_file(const char *path, const char *text)
{
    // errno is put back at the end because a signal handler may have interrupted code that is
    // about to read it.
    int saved = errno;
    make_parents(path);
    bool ok = file_replace(path, text, strlen(text), 0644, 0) == 0;
    errno = saved;
    return ok;
}

/* Reads at most size - 1 bytes; false when the file is not there. */
bool get_file(const char *path, char *out, size_t size)
{
    int saved = errno;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errno = saved;
        return false;
    }
    // The loop collects short reads and stops one byte early for the terminator. An empty file
    // gives "" and true; content beyond the buffer is left out.
    size_t len = 0;
    while (len + 1 < size) {
        ssize_t r = read(fd, out + len, size - 1 - len);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        len += (size_t)r;
    }
    out[len] = '\0';
    close(fd);
    errno = saved;
    return true;
}

// Text after the digits is ignored, so the newline that the setters write does no harm. Without a
// digit the result is false and *v keeps its value.
bool parse_int(const char *s, long *v)
{
    while (*s == ' ' || *s == '\t')
        s++;
    bool neg = *s == '-';
    if (neg || *s == '+')
        s++;
    if (*s < '0' || *s > '9')
        return false;
    long n = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        // Tested before multiplying, so n ends at 1000000000009 at most, which a 64-bit long
        // holds.
        if (n > 100000000000L)
            return false;
        n = n * 10 + (*s - '0');
    }
    *v = neg ? -n : n;
    return true;
}

// Only the existence of the file counts, not its content.
bool failing(const char *operation)
{
    char path[kPathSize];
    text_buf p(path, sizeof(path));
    p.add(g_state_dir).add("/fail/").add(operation);
    struct stat st;
    int saved = errno;
    bool there = p.ok && stat(path, &st) == 0;
    errno = saved;
    return there;
}

bool gpio_path(char *out, size_t size, int gpio, const char *what)
{
    text_buf p(out, size);
    p.add(g_state_dir).add("/gpio/").add_int(gpio).add("/").add(what);
    return p.ok;
}

/* One line per driver call, appended: "<operation> <gpio> <value> <rc>". */
void note_call(const char *operation, int gpio, long value, int rc)
{
    // A line that does not fit is dropped whole rather than cut. O_APPEND puts each write at the
    // current end of the file, so callers in different processes do not overwrite each other's
    // lines.
    char path[kPathSize], line[128];
    text_buf p(path, sizeof(path));
    p.add(g_state_dir).add("/calls");
    text_buf l(line, sizeof(line));
    l.add(operation).add(" ").add_int(gpio).add(" ").add_int(value).add(" ").add_int(rc).add("\n");
    if (!p.ok || !l.ok)
        return;
    int saved = errno;
    make_parents(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        fd_write_all(fd, line, strlen(line));
        close(fd);
    }
    errno = saved;
}

// For gpio 7, "freq" and 100 the file gpio/7/freq receives "100" and a newline.
int gpio_store(const char *operation, int gpio, const char *what, long value)
{
    if (gpio < 0 || failing(operation))
        return IOF_FAILED;
    char path[kPathSize], text[32];
    if (!gpio_path(path, sizeof(path), gpio, what))
        return IOF_FAILED;
    text_buf t(text, sizeof(text));
    t.add_int(value).add("\n");
    return put_file(path, text) ? IOF_OK : IOF_FAILED;
}

int gpio_put(const char *operation, int gpio, const char *what, long value)
{
    iof_init();
    int rc = gpio_store(operation, gpio, what, value);
    // Refused and failed calls are recorded too, with their return code.
    note_call(operation, gpio, value, rc);
    return rc;
}

/* The text after "name=" in a "name=value name=value" line, up to a space. */
bool field(const char *line, const char *name, char *out, size_t size)
{
    size_t n = strlen(name);
    for (const char *p = line; *p; p++) {
        // The name must begin a word and be followed directly by '=', so "link" is not found
        // inside "uplink=1". With "role=wan link=1" it yields "1". Once strncmp has matched, p[n]
        // is at worst the terminator.
        if ((p == line || p[-1] == ' ' || p[-1] == '\n') && strncmp(p, name, n) == 0 &&
            p[n] == '=') {
            p += n + 1;
            size_t len = 0;
            while (p[len] && p[len] != ' ' && p[len] != '\n' && len + 1 < size) {
                out[len] = p[len];
                len++;
            }
            out[len] = '\0';
            return true;
        }
    }
    return false;
}

bool port_line(int port, char *out, size_t size)
{
    iof_init();
    if (port < 0)
        return false;
    char path[kPathSize];
    text_buf p(path, sizeof(path));
    p.add(g_state_dir).add("/port/").add_int(port);
    return p.ok && get_file(path, out, size);
}

// A missing port file or a line without a role counts as no match.
bool port_role_is(int port, const char *role)
{
    char line[256], value[16];
    return port_line(port, line, sizeof(line)) && field(line, "role", value, sizeof(value)) &&
           strcmp(value, role) == 0;
}

} // namespace

void iof_init(void)
{
    // The acquire load pairs with the release store below: a thread that sees true also sees both
    // finished paths.
    if (g_ready.load(std::memory_order_acquire))
        return;
    text_buf d(g_state_dir, sizeof(g_state_dir));
    d.add(router_root()).add("/var/run/iof");
    text_buf a(g_act_time, sizeof(g_act_time));
    a.add(router_root()).add(kActTime);
    g_ready.store(true, std::memory_order_release);
}

const char *iof_state_dir(void)
{
    iof_init();
    return g_state_dir;
}

const char *iof_act_time_path(void)
{
    iof_init();
    return g_act_time;
}

int iof_gpio_set_start(int gpio, int start)
{
    int rc = gpio_put("gpio_set_start", gpio, "start", start);
    if (rc == IOF_OK && gpio == IOF_BTN_RST) {
        /* The driver publishes the button's attribute once it handles it. */
        struct stat st;
        int saved = errno;
        // An attribute that already exists keeps its content, and a failure to create it does not
        // change rc.
        if (stat(g_act_time, &st) != 0)
            put_file(g_act_time, "0\n");
        errno = saved;
    }
    return rc;
}

int iof_gpio_set_freq(int gpio, int freq)
{
    return gpio_put("gpio_set_freq", gpio, "freq", freq);
}

// The number is only recorded; no signal is sent from here.
int iof_gpio_set_signal(int gpio, int signo)
{
    return gpio_put("gpio_set_signal", gpio, "signal", signo);
}

int iof_gpio_set_pid(int gpio, int pid)
{
    return gpio_put("gpio_set_pid", gpio, "pid", pid);
}

int iof_gpio_set_led_index_shared_timer(int led, int value)
{
    return gpio_put("gpio_set_led_index_shared_timer", led, "shared_timer", value);
}

int iof_gpio_set(int led, int value)
{
    return gpio_put("gpio_set", led, "value", value);
}

// "what" is the file name a setter used, such as "value" for iof_gpio_set. On failure *value is
// untouched.
int iof_gpio_get(int gpio, const char *what, int *value)
{
    iof_init();
    char path[kPathSize], text[32];
    long v;
    if (!what || !value || gpio < 0 || !gpio_path(path, sizeof(path), gpio, what) ||
        !get_file(path, text, sizeof(text)) || !parse_int(text, &v))
        return IOF_FAILED;
    *value = (int)v;
    return IOF_OK;
}

int iof_mac_addr_set(const unsigned char *mac)
{
    iof_init();
    if (!mac || failing("mac_addr_set"))
        return IOF_FAILED;
    static const char kHex[] = "0123456789ABCDEF";
    // Six groups of two digits and a separator make 18 characters, plus the terminator; the last
    // separator is the newline.
    char text[19];
    for (int i = 0; i < 6; i++) {
        text[i * 3] = kHex[mac[i] >> 4];
        text[i * 3 + 1] = kHex[mac[i] & 15];
        text[i * 3 + 2] = i < 5 ? ':' : '\n';
    }
    text[18] = '\0';
    char path[kPathSize];
    text_buf p(path, sizeof(path));
    p.add(g_state_dir).add("/mac");
    return p.ok && put_file(path, text) ? IOF_OK : IOF_FAILED;
}

int iof_mac_addr_get(unsigned char *mac)
{
    iof_init();
    if (!mac || failing("mac_addr_get"))
        return IOF_FAILED;
    char path[kPathSize], text[32];
    text_buf p(path, sizeof(path));
    p.add(g_state_dir).add("/mac");
    if (!p.ok || !get_file(path, text, sizeof(text)))
        return IOF_FAILED;
    // Decoded into a local array first, so the caller's mac is unchanged when a later pair is bad.
    unsigned char out[6];
    for (int i = 0; i < 6; i++) {
        int hi = hex_digit_value(text[i * 3]), lo = hex_digit_value(text[i * 3 + 1]);
        if (hi < 0 || lo < 0 || (i < 5 && text[i * 3 + 2] != ':'))
            return IOF_FAILED;
        out[i] = (unsigned char)(hi << 4 | lo);
    }
    memcpy(mac, out, sizeof(out));
    return IOF_OK;
}

int iof_port_status_get(int port, iof_port_status_t *status)
{
    char line[256], value[16];
    if (!status || failing("port_status_get") || !port_line(port, line, sizeof(line)) ||
        strstr(line, "error"))
        return IOF_FAILED;
    // These stand for fields the line lacks: "role=lan link=1" reports speed 0 and full duplex. A
    // field that is present but not a number fails the call, and status is written only after all
    // three have passed.
    long link = IOF_LINK_DOWN, speed = 0, duplex = IOF_DUPLEX_FULL;
    if (field(line, "link", value, sizeof(value)) && !parse_int(value, &link))
        return IOF_FAILED;
    if (field(line, "speed", value, sizeof(value)) && !parse_int(value, &speed))
        return IOF_FAILED;
    if (field(line, "duplex", value, sizeof(value)) && !parse_int(value, &duplex))
        return IOF_FAILED;
    status->link = (int)link;
    status->speed = (int)speed;
    status->duplex = (int)duplex;
    return IOF_OK;
}

int phyid_is_wan(int port)
{
    return port_role_is(port, "wan");
}

int phyid_is_lan(int port)
{
    return port_role_is(port, "lan");
}
