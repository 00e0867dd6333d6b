#include "km_state.h"

#include "bounded_str.h"
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

namespace kmod
{

namespace
{

const char *const kStateFile = "/var/run/portal-module.json";
const char *const kLockFile = "/var/run/portal-module.lock";

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

struct JsonDoc {
    cJSON *doc;
    explicit JsonDoc(cJSON *d) : doc(d) {}
    ~JsonDoc() { cJSON_Delete(doc); }
    JsonDoc(const JsonDoc &) = delete;
    JsonDoc &operator=(const JsonDoc &) = delete;
};

long long get_int(const cJSON *obj, const char *key, long long fallback)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    // a hand-edited file may hold anything: only convert what fits
    if (!cJSON_IsNumber(v) || !(v->valuedouble >= -9.0e18 && v->valuedouble <= 9.0e18))
        return fallback;
    return (long long)v->valuedouble;
}

bool get_bool(const cJSON *obj, const char *key, bool fallback)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsBool(v) ? cJSON_IsTrue(v) : fallback;
}

std::string get_str(const cJSON *obj, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(v) && v->valuestring ? v->valuestring : "";
}

void read_users(const cJSON *arr, std::vector<AuthUser> &out)
{
    const cJSON *item;
    cJSON_ArrayForEach(item, arr)
    {
        AuthUser u;
        u.ip = get_str(item, "Ip");
        u.mac = get_str(item, "Mac");
        u.expire_time = get_int(item, "ExpireTime", 0);
        u.since = get_int(item, "Since", 0);
        u.until = get_int(item, "Until", 0);
        u.active = get_int(item, "Active", u.since);
        out.push_back(u);
    }
}

/* false when the text is not a JSON object: a state nobody can trust. */
bool state_parse(const char *text, size_t len, ModuleState &st)
{
    JsonDoc d(cJSON_ParseWithLength(text, len));
    if (!cJSON_IsObject(d.doc))
        return false;
    st.serial = get_int(d.doc, "Serial", 0);
    st.present = get_bool(d.doc, "Present", true);
    st.generation = get_int(d.doc, "Generation", 1);
    st.file = get_str(d.doc, "File");
    st.enabled = get_bool(d.doc, "Enabled", false);
    st.ap_auth = get_bool(d.doc, "AccessPointAuth", false);
    st.expire_time = get_int(d.doc, "ExpireTime", 0);
    st.aging_time = get_int(d.doc, "AgingTime", 0);
    const cJSON *white = cJSON_GetObjectItemCaseSensitive(d.doc, "WhiteList");
    for (int k = 0; k < WHITE_KIND_NUM; k++) {
        const cJSON *item;
        cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(white, white_kind_name(k)))
        {
            if (cJSON_IsString(item))
                st.white[k].push_back(item->valuestring);
        }
    }
    read_users(cJSON_GetObjectItemCaseSensitive(d.doc, "AuthUsers"), st.users);
    read_users(cJSON_GetObjectItemCaseSensitive(d.doc, "TempUsers"), st.temps);
    const cJSON *item;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(d.doc, "Interfaces"))
    {
        Interface i;
        i.name = get_str(item, "Interface");
        i.ip = get_str(item, "Ip");
        i.url = get_str(item, "Url");
        i.port = (int)get_int(item, "RedirectPort", 0);
        st.ifaces.push_back(i);
    }
    st.listener = get_str(d.doc, "EventListener");
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(d.doc, "Faults"))
    {
        if (cJSON_IsString(item))
            st.faults.push_back(item->valuestring);
    }
    return true;
}

/* The state file's text, built by hand: the same JSON a formatting printer
 * would make for the scalars and the white lists, and one line per user and
 * per interface, so that a file of thousands of admissions is written in one
 * pass over the state, without a document tree. */
bool plain_text(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == '"' || c == '\\')
            return false;
    return true;
}

void put_text(std::string &out, const std::string &s)
{
    out += '"';
    if (plain_text(s)) {
        out += s;
        out += '"';
        return;
    }
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += (char)c;
            }
        }
    }
    out += '"';
}

void put_num(std::string &out, long long v)
{
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, (size_t)(r.ptr - buf));
}

void put_key(std::string &out, const char *indent, const char *key)
{
    out += indent;
    out += '"';
    out += key;
    out += "\":\t";
}

void put_strings(std::string &out, const std::vector<std::string> &list)
{
    out += '[';
    for (size_t i = 0; i < list.size(); i++) {
        if (i)
            out += ", ";
        put_text(out, list[i]);
    }
    out += ']';
}

/* One entry of a user list: { "Ip": ..., "Mac": ..., "Until": ... }. */
void put_user(std::string &out, const AuthUser &u, bool temp)
{
    out += "{ \"Ip\": ";
    put_text(out, u.ip);
    out += ", \"Mac\": ";
    put_text(out, u.mac);
    if (!temp) {
        out += ", \"ExpireTime\": ";
        put_num(out, u.expire_time);
    }
    out += ", \"Since\": ";
    put_num(out, u.since);
    out += ", \"Until\": ";
    put_num(out, u.until);
    if (!temp) {
        out += ", \"Active\": ";
        put_num(out, u.active);
    }
    out += " }";
}

/* [{ ... },\n\t\t{ ... }]: one entry a line. Each entry is formatted once,
 * when it is first written: a file of thousands of admissions is then
 * mostly a copy. */
void put_users(std::string &out, const std::vector<AuthUser> &users, bool temp)
{
    out += '[';
    for (size_t i = 0; i < users.size(); i++) {
        const AuthUser &u = users[i];
        if (u.text.empty())
            put_user(u.text, u, temp);
        if (i)
            out += ",\n\t\t";
        out += u.text;
    }
    out += ']';
}

void put_interfaces(std::string &out, const std::vector<Interface> &ifaces)
{
    out += '[';
    for (size_t n = 0; n < ifaces.size(); n++) {
        const Interface &i = ifaces[n];
        if (n)
            out += ",\n\t\t";
        out += "{ \"RedirectPort\": ";
        put_num(out, i.port);
        out += ", \"Interface\": ";
        put_text(out, i.name);
        out += ", \"Ip\": ";
        put_text(out, i.ip);
        out += ", \"Url\": ";
        put_text(out, i.url);
        out += " }";
    }
    out += ']';
}

/* The whole state as the file holds it, ending in a new line. */
void state_text(const ModuleState &st, std::string &out)
{
    out.clear();
    out.reserve(512 + st.users.size() * 72 + st.temps.size() * 56);
    out += "{\n";
    auto bool_text = [](bool b) { return b ? "true" : "false"; };
    put_key(out, "\t", "Serial");
    put_num(out, st.serial);
    out += ",\n";
    put_key(out, "\t", "Present");
    out += bool_text(st.present);
    out += ",\n";
    put_key(out, "\t", "Generation");
    put_num(out, st.generation);
    out += ",\n";
    put_key(out, "\t", "File");
    put_text(out, st.file);
    out += ",\n";
    put_key(out, "\t", "Enabled");
    out += bool_text(st.enabled);
    out += ",\n";
    put_key(out, "\t", "AccessPointAuth");
    out += bool_text(st.ap_auth);
    out += ",\n";
    put_key(out, "\t", "ExpireTime");
    put_num(out, st.expire_time);
    out += ",\n";
    put_key(out, "\t", "AgingTime");
    put_num(out, st.aging_time);
    out += ",\n";
    put_key(out, "\t", "WhiteList");
    out += "{\n";
    for (int k = 0; k < WHITE_KIND_NUM; k++) {
        put_key(out, "\t\t", white_kind_name(k));
        put_strings(out, st.white[k]);
        out += k + 1 < WHITE_KIND_NUM ? ",\n" : "\n";
    }
    out += "\t},\n";
    put_key(out, "\t", "AuthUsers");
    put_users(out, st.users, false);
    out += ",\n";
    put_key(out, "\t", "TempUsers");
    put_users(out, st.temps, true);
    out += ",\n";
    put_key(out, "\t", "Interfaces");
    put_interfaces(out, st.ifaces);
    out += ",\n";
    put_key(out, "\t", "EventListener");
    put_text(out, st.listener);
    out += ",\n";
    put_key(out, "\t", "Faults");
    put_strings(out, st.faults);
    out += "\n}\n";
}

/* What tells one state file from another: a file that was removed and
 * written again, or replaced by hand, has another inode or another
 * modification time (or size), even when it repeats the serial. */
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

/* Reads what is left of the open file. */
bool read_rest(int fd, std::string &out)
{
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out.append(buf, (size_t)n);
    }
}

bool write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= (size_t)n;
    }
    return true;
}

/* The paths of the module's files below the root (which a process reads
 * once); null when they do not fit. */
struct Paths {
    char dir[512] = "";
    char state[512] = "";
    char lock[512] = "";
    bool ok = false;
};

const Paths &paths()
{
    static const Paths *p = [] {
        Paths *n = new Paths; // lives as long as the process
        n->ok = root_path(n->dir, sizeof(n->dir), "/var/run") == 0 &&
                root_path(n->state, sizeof(n->state), kStateFile) == 0 &&
                root_path(n->lock, sizeof(n->lock), kLockFile) == 0;
        return n;
    }();
    return *p;
}

/* Writes the text to a temp file beside the state file and renames it over
 * it, so that a reader sees the old or the new state, never a mix. *id is
 * then the new file's identity. */
int state_save(const std::string &text, FileId *id)
{
    static std::atomic<unsigned> seq{0};
    char tmp[600];
    if (str_fmt(tmp, sizeof(tmp), "%s.tmp-%d-%u", paths().state, (int)getpid(), seq++) != 0)
        return KM_PORTAL_ERR_STATE;
    {
        Fd f(open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (f.fd < 0)
            return KM_PORTAL_ERR_STATE;
        struct stat sb;
        if (!write_all(f.fd, text.data(), text.size()) || fstat(f.fd, &sb) != 0) {
            unlink(tmp);
            return KM_PORTAL_ERR_STATE;
        }
        *id = FileId(sb); // a rename keeps inode, modification time and size
    }
    if (rename(tmp, paths().state) != 0) {
        unlink(tmp);
        return KM_PORTAL_ERR_STATE;
    }
    return KM_PORTAL_OK;
}

/* The state as this process last read or wrote it, with the identity of
 * that file: operations work on it in place. Every write of the file counts
 * up its "Serial", the first value in it; the same file (inode, modification
 * time, size) with the same serial at its head is the copy here, and the
 * whole file need not be parsed again. The serial alone would not do: a file
 * removed and written again starts counting anew and may come back to the
 * serial of the copy. mu is taken under the module lock, and held for a
 * whole operation. */
struct StateCache {
    std::mutex mu;
    bool valid = false; // guarded by mu: st is the file's state
    FileId id;          // guarded by mu
    ModuleState st;     // guarded by mu
    std::string text;   // guarded by mu: the last text written, kept for its room
    /* guarded by mu: the second in which st was last rid of what ran out.
     * Entries added since run out in a later second, so within the same
     * second st holds nothing that ran out; a state read from the file is
     * looked at again. */
    long long dropped_at = -1;
};

StateCache &state_cache()
{
    static StateCache *cache = new StateCache; // lives as long as the process
    return *cache;
}

/* The serial in the head of the state file's text, -1 when there is none. */
long long head_serial(const std::string &head)
{
    size_t key = head.find("\"Serial\":");
    if (key == std::string::npos)
        return -1;
    const char *start = head.c_str() + key + 9;
    char *end = nullptr;
    long long serial = strtoll(start, &end, 10);
    return end == start ? -1 : serial;
}

/* Makes c.st the state of the file: OK (missing file: a fresh module), or
 * KM_PORTAL_ERR_STATE (c is invalid then). The parse is skipped when the
 * file is the one this process last read or wrote. With c.mu held. */
int state_load(StateCache &c)
{
    Fd f(open(paths().state, O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
        c.valid = false;
        if (errno != ENOENT)
            return KM_PORTAL_ERR_STATE;
        c.st = ModuleState();
        c.dropped_at = -1;
        return KM_PORTAL_OK;
    }
    struct stat sb;
    if (fstat(f.fd, &sb) != 0) {
        c.valid = false;
        return KM_PORTAL_ERR_STATE;
    }
    FileId id(sb);
    std::string text(96, '\0');
    ssize_t n = read(f.fd, text.data(), text.size());
    if (n < 0) {
        c.valid = false;
        return KM_PORTAL_ERR_STATE;
    }
    text.resize((size_t)n);
    long long serial = head_serial(text);
    if (c.valid && serial > 0 && serial == c.st.serial && id == c.id)
        return KM_PORTAL_OK;
    c.valid = false;
    ModuleState st;
    if (!read_rest(f.fd, text) || !state_parse(text.data(), text.size(), st))
        return KM_PORTAL_ERR_STATE;
    c.st = std::move(st);
    c.dropped_at = -1; // read from the file: what ran out is looked for again
    c.id = id;
    c.valid = true;
    return KM_PORTAL_OK;
}

bool drop_expired(std::vector<AuthUser> &users, long long now)
{
    size_t before = users.size();
    std::erase_if(users, [now](const AuthUser &u) { return u.until != 0 && now >= u.until; });
    return users.size() != before;
}

} // namespace

AuthUser *find_user(ModuleState &st, const std::string &ip)
{
    for (int pass = 0; pass < 2; pass++) {
        if (!st.users_indexed || pass == 1) {
            st.user_at.clear();
            for (size_t i = 0; i < st.users.size(); i++)
                st.user_at[st.users[i].ip] = i;
            st.users_indexed = true;
        }
        auto it = st.user_at.find(ip);
        if (it == st.user_at.end())
            return nullptr;
        if (it->second < st.users.size() && st.users[it->second].ip == ip)
            return &st.users[it->second];
        // a place that no longer holds ip: the index is stale, build it again
    }
    return nullptr;
}

const char *const km_fault_names[] = {
    "clear_white_list",
    "add_white_list",
    "add_auth_user",
    "del_auth_user",
    "clear_auth_user",
    "enable",
    "disable",
    "accesspoint_auth_enable",
    "accesspoint_auth_disable",
    "set_expire_time",
    "set_aging_time",
    "clear_interface_auth_info",
    "add_interface_auth_info",
    "user_rcv_msg_init",
    "batch_end",
    nullptr,
};

long long now_seconds()
{
    return get_sys_uptime();
}

char *state_print(const ModuleState &st)
{
    std::string text;
    state_text(st, text);
    return strdup(text.c_str());
}

int result_errno(int result)
{
    switch (result) {
    case KM_PORTAL_OK:
        return 0;
    case KM_PORTAL_ERR_ABSENT:
        return ENODEV;
    case KM_PORTAL_ERR_INVALID:
        return EINVAL;
    case KM_PORTAL_ERR_FULL:
        return ENOSPC;
    case KM_PORTAL_ERR_NO_LISTENER:
        return ENOTCONN;
    case KM_PORTAL_ERR_SEND:
        return ECONNREFUSED;
    case KM_PORTAL_ERR_FAULT:
        return EIO;
    case KM_PORTAL_ERR_NO_FILE:
        return ENOENT;
    case KM_PORTAL_ERR_UNTRUSTED:
        return EPERM;
    case KM_PORTAL_ERR_LOADED:
        return EEXIST;
    case KM_PORTAL_ERR_NFT:
        return EIO;
    case KM_PORTAL_ERR_RESOLVE:
        return ENXIO;
    case KM_PORTAL_ERR_NO_LIBRARY:
        return ELIBACC;
    case KM_PORTAL_ERR_NO_PERMISSION:
        return EPERM;
    case KM_PORTAL_ERR_BACKEND:
        return EINVAL;
    default:
        return EIO;
    }
}

int with_state(Need need, const std::function<int(ModuleState &)> &op)
{
    return with_state(need, nullptr, op);
}

namespace
{

/* Opens the lock file and takes the module lock on it: the descriptor, or
 * -1 (errno EIO). The lock goes with the descriptor when it closes. */
int module_lock()
{
    const Paths &p = paths();
    if (!p.ok) {
        errno = EIO;
        return -1;
    }
    int fd = open(p.lock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT && make_dirs(p.dir, 0755) == 0)
        fd = open(p.lock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        errno = EIO;
        return -1;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            errno = EIO;
            return -1;
        }
    }
    return fd;
}

/* Drops what ran out, checks the module and the fault, and runs op on the
 * loaded state. *dirty is set when the state changed (op succeeded, or
 * expiry dropped something). With the module lock and c.mu held. */
int apply(StateCache &c, Need need, const char *fault, const std::function<int(ModuleState &)> &op,
          bool *dirty, bool *ran)
{
    ModuleState &st = c.st;
    long long now = now_seconds();
    bool dropped = false;
    if (now != c.dropped_at) {
        /* what runs out runs out by the second: once a second is enough */
        dropped = drop_expired(st.users, now);
        if (dropped)
            st.users_indexed = false;
        dropped = drop_expired(st.temps, now) || dropped;
        c.dropped_at = now;
    }
    int rc;
    *ran = false;
    if ((need == NEED_PRESENT || need == READ_PRESENT) && !st.present) {
        rc = KM_PORTAL_ERR_ABSENT;
    } else if (fault && std::find(st.faults.begin(), st.faults.end(), fault) != st.faults.end()) {
        rc = KM_PORTAL_ERR_FAULT;
    } else {
        *ran = true;
        rc = op(st);
    }
    *dirty = (rc == KM_PORTAL_OK && need != READ_PRESENT) || dropped;
    return rc;
}

/* Writes the state with the next serial after `serial`; on failure the copy
 * is dropped, so that the next call reads the file (the old state) again. */
int write_state(StateCache &c, long long serial)
{
    c.st.serial = serial + 1;
    state_text(c.st, c.text);
    FileId id;
    int rc = state_save(c.text, &id);
    if (rc == KM_PORTAL_OK) {
        c.id = id;
        c.valid = true;
    } else {
        c.valid = false; // the file still holds the old state
    }
    return rc;
}

/* The batch this thread holds open: the module lock, the cache's mutex and
 * the state as the batch has changed it, written once when it ends. */
struct Batch {
    int depth = 0;        // begin calls not yet ended
    int lock_fd = -1;     // holds the module lock while depth > 0
    long long serial = 0; // serial of the file the batch started from
    bool dirty = false;   // the state changed since the batch began
};

thread_local Batch t_batch;

} // namespace

int with_state(Need need, const char *fault, const std::function<int(ModuleState &)> &op)
{
    StateCache &c = state_cache();
    bool dirty = false, ran = false;
    if (t_batch.depth > 0) {
        /* lock, mutex and state are the batch's; the file is written at its
         * end. A refused operation leaves the state as it was. */
        int rc = apply(c, need, fault, op, &dirty, &ran);
        int saved_errno = errno;
        t_batch.dirty = t_batch.dirty || dirty;
        errno =
            rc == KM_PORTAL_OK ? 0 : (rc == KM_PORTAL_ERR_SEND ? saved_errno : result_errno(rc));
        return rc;
    }
    Fd lock(module_lock());
    if (lock.fd < 0)
        return KM_PORTAL_ERR_STATE;
    std::lock_guard<std::mutex> guard(c.mu);
    int rc = state_load(c);
    if (rc != KM_PORTAL_OK) {
        errno = result_errno(rc);
        return rc;
    }
    long long serial = c.st.serial; // an operation may put a fresh state in place
    rc = apply(c, need, fault, op, &dirty, &ran);
    int saved_errno = errno;
    if (dirty) {
        int wrc = write_state(c, serial);
        if (rc == KM_PORTAL_OK)
            rc = wrc;
    } else if (ran) {
        /* A refused operation leaves the state as it was; should one not,
         * the file (unchanged) is read again by the next call. */
        c.valid = false;
    }
    errno = rc == KM_PORTAL_OK ? 0 : (rc == KM_PORTAL_ERR_SEND ? saved_errno : result_errno(rc));
    return rc;
}

int batch_begin()
{
    if (t_batch.depth > 0) {
        t_batch.depth++;
        errno = 0;
        return KM_PORTAL_OK;
    }
    int fd = module_lock();
    if (fd < 0)
        return KM_PORTAL_ERR_STATE;
    StateCache &c = state_cache();
    c.mu.lock();
    int rc = state_load(c);
    if (rc != KM_PORTAL_OK) {
        c.mu.unlock();
        close(fd);
        errno = result_errno(rc);
        return rc;
    }
    c.st.in_batch = true;
    c.st.cleared.clear();
    t_batch.depth = 1;
    t_batch.lock_fd = fd;
    t_batch.serial = c.st.serial;
    t_batch.dirty = false;
    errno = 0;
    return KM_PORTAL_OK;
}

int batch_end()
{
    if (t_batch.depth == 0) {
        errno = EINVAL;
        return KM_PORTAL_ERR_INVALID;
    }
    if (--t_batch.depth > 0) {
        errno = 0;
        return KM_PORTAL_OK;
    }
    StateCache &c = state_cache();
    c.st.in_batch = false;
    c.st.cleared.clear();
    int rc = KM_PORTAL_OK;
    const std::vector<std::string> &faults = c.st.faults;
    if (std::find(faults.begin(), faults.end(), "batch_end") != faults.end()) {
        /* as a failed write: nothing of the batch is kept */
        c.valid = false;
        rc = KM_PORTAL_ERR_FAULT;
    } else if (t_batch.dirty) {
        rc = write_state(c, t_batch.serial);
    }
    int fd = t_batch.lock_fd;
    t_batch = Batch{};
    c.mu.unlock();
    close(fd); // and with it the module lock
    errno = result_errno(rc);
    return rc;
}

} // namespace kmod
