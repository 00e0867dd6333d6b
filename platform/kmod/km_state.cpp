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
#include <memory>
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
        u.expire_time = get_int(item, "ExpireTime", 0);
        u.since = get_int(item, "Since", 0);
        u.until = get_int(item, "Until", 0);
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

/* Builds the user list; false when memory ran out. */
bool add_users(cJSON *doc, const char *key, const std::vector<AuthUser> &users, bool temp)
{
    cJSON *arr = cJSON_AddArrayToObject(doc, key);
    if (!arr)
        return false;
    for (const AuthUser &u : users) {
        cJSON *o = cJSON_CreateObject();
        if (!o || !cJSON_AddItemToArray(arr, o)) {
            cJSON_Delete(o);
            return false;
        }
        if (!cJSON_AddStringToObject(o, "Ip", u.ip.c_str()))
            return false;
        if (!temp && !cJSON_AddNumberToObject(o, "ExpireTime", (double)u.expire_time))
            return false;
        if (!cJSON_AddNumberToObject(o, "Since", (double)u.since) ||
            !cJSON_AddNumberToObject(o, "Until", (double)u.until))
            return false;
    }
    return true;
}

cJSON *state_to_json(const ModuleState &st)
{
    cJSON *doc = cJSON_CreateObject();
    if (!doc)
        return nullptr;
    bool ok = cJSON_AddNumberToObject(doc, "Serial", (double)st.serial) &&
              cJSON_AddBoolToObject(doc, "Present", st.present) &&
              cJSON_AddNumberToObject(doc, "Generation", (double)st.generation) &&
              cJSON_AddStringToObject(doc, "File", st.file.c_str()) &&
              cJSON_AddBoolToObject(doc, "Enabled", st.enabled) &&
              cJSON_AddBoolToObject(doc, "AccessPointAuth", st.ap_auth) &&
              cJSON_AddNumberToObject(doc, "ExpireTime", (double)st.expire_time) &&
              cJSON_AddNumberToObject(doc, "AgingTime", (double)st.aging_time);
    cJSON *white = ok ? cJSON_AddObjectToObject(doc, "WhiteList") : nullptr;
    ok = ok && white;
    for (int k = 0; ok && k < WHITE_KIND_NUM; k++) {
        cJSON *arr = cJSON_AddArrayToObject(white, white_kind_name(k));
        ok = arr != nullptr;
        for (size_t i = 0; ok && i < st.white[k].size(); i++) {
            cJSON *s = cJSON_CreateString(st.white[k][i].c_str());
            ok = s && cJSON_AddItemToArray(arr, s);
            if (!ok)
                cJSON_Delete(s);
        }
    }
    ok = ok && add_users(doc, "AuthUsers", st.users, false) &&
         add_users(doc, "TempUsers", st.temps, true);
    cJSON *ifaces = ok ? cJSON_AddArrayToObject(doc, "Interfaces") : nullptr;
    ok = ok && ifaces;
    for (size_t n = 0; ok && n < st.ifaces.size(); n++) {
        const Interface &i = st.ifaces[n];
        cJSON *o = cJSON_CreateObject();
        ok = o && cJSON_AddItemToArray(ifaces, o);
        if (!ok) {
            cJSON_Delete(o);
            break;
        }
        ok = cJSON_AddNumberToObject(o, "RedirectPort", i.port) &&
             cJSON_AddStringToObject(o, "Interface", i.name.c_str()) &&
             cJSON_AddStringToObject(o, "Ip", i.ip.c_str()) &&
             cJSON_AddStringToObject(o, "Url", i.url.c_str());
    }
    ok = ok && cJSON_AddStringToObject(doc, "EventListener", st.listener.c_str());
    cJSON *faults = ok ? cJSON_AddArrayToObject(doc, "Faults") : nullptr;
    ok = ok && faults;
    for (size_t n = 0; ok && n < st.faults.size(); n++) {
        cJSON *s = cJSON_CreateString(st.faults[n].c_str());
        ok = s && cJSON_AddItemToArray(faults, s);
        if (!ok)
            cJSON_Delete(s);
    }
    if (!ok) {
        cJSON_Delete(doc);
        return nullptr;
    }
    return doc;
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

/* Writes the state to a temp file beside the state file and renames it over
 * it, so that a reader sees the old or the new state, never a mix. *id is
 * then the new file's identity. */
int state_save(const ModuleState &st, FileId *id)
{
    static std::atomic<unsigned> seq{0};
    char path[512], tmp[600];
    if (root_path(path, sizeof(path), kStateFile) != 0 ||
        str_fmt(tmp, sizeof(tmp), "%s.tmp-%d-%u", path, (int)getpid(), seq++) != 0)
        return KM_PORTAL_ERR_STATE;
    std::unique_ptr<char, void (*)(void *)> text(state_print(st), free);
    if (!text)
        return KM_PORTAL_ERR_STATE;
    {
        Fd f(open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (f.fd < 0)
            return KM_PORTAL_ERR_STATE;
        size_t len = strlen(text.get());
        struct stat sb;
        if (!write_all(f.fd, text.get(), len) || !write_all(f.fd, "\n", 1) ||
            fstat(f.fd, &sb) != 0) {
            unlink(tmp);
            return KM_PORTAL_ERR_STATE;
        }
        *id = FileId(sb); // a rename keeps inode, modification time and size
    }
    if (rename(tmp, path) != 0) {
        unlink(tmp);
        return KM_PORTAL_ERR_STATE;
    }
    return KM_PORTAL_OK;
}

/* The state as this process last read or wrote it, with the identity of
 * that file. Every write of the file counts up its "Serial", the first value
 * in it; the same file (inode, modification time, size) with the same serial
 * at its head is the copy here, and the whole file need not be parsed again.
 * The serial alone would not do: a file removed and written again starts
 * counting anew and may come back to the serial of the copy. Used under the
 * module lock. */
struct StateCache {
    std::mutex mu;
    bool valid = false;
    FileId id;
    ModuleState st;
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

void cache_remember(const ModuleState &st, const FileId &id)
{
    StateCache &c = state_cache();
    std::lock_guard<std::mutex> lock(c.mu);
    c.st = st;
    c.id = id;
    c.valid = true;
}

/* Reads the state file: OK (missing file: a fresh module), or
 * KM_PORTAL_ERR_STATE. The parse is skipped when the file is the one this
 * process last read or wrote. */
int state_load(ModuleState &st)
{
    char path[512];
    if (root_path(path, sizeof(path), kStateFile) != 0)
        return KM_PORTAL_ERR_STATE;
    Fd f(open(path, O_RDONLY | O_CLOEXEC));
    if (f.fd < 0)
        return errno == ENOENT ? KM_PORTAL_OK : KM_PORTAL_ERR_STATE;
    struct stat sb;
    if (fstat(f.fd, &sb) != 0)
        return KM_PORTAL_ERR_STATE;
    FileId id(sb);
    std::string text(96, '\0');
    ssize_t n = read(f.fd, text.data(), text.size());
    if (n < 0)
        return KM_PORTAL_ERR_STATE;
    text.resize((size_t)n);
    {
        StateCache &c = state_cache();
        std::lock_guard<std::mutex> lock(c.mu);
        long long serial = head_serial(text);
        if (c.valid && serial > 0 && serial == c.st.serial && id == c.id) {
            st = c.st;
            return KM_PORTAL_OK;
        }
    }
    if (!read_rest(f.fd, text) || !state_parse(text.data(), text.size(), st))
        return KM_PORTAL_ERR_STATE;
    cache_remember(st, id);
    return KM_PORTAL_OK;
}

bool drop_expired(std::vector<AuthUser> &users, long long now)
{
    size_t before = users.size();
    std::erase_if(users, [now](const AuthUser &u) { return u.until != 0 && now >= u.until; });
    return users.size() != before;
}

} // namespace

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
    nullptr,
};

long long now_seconds()
{
    return get_sys_uptime();
}

char *state_print(const ModuleState &st)
{
    JsonDoc d(state_to_json(st));
    return d.doc ? cJSON_Print(d.doc) : nullptr;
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

int with_state(Need need, const char *fault, const std::function<int(ModuleState &)> &op)
{
    char dir[512], lock_path[512];
    if (root_path(dir, sizeof(dir), "/var/run") != 0 ||
        root_path(lock_path, sizeof(lock_path), kLockFile) != 0 || make_dirs(dir, 0755) != 0) {
        errno = EIO;
        return KM_PORTAL_ERR_STATE;
    }
    Fd lock(open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.fd < 0) {
        errno = EIO;
        return KM_PORTAL_ERR_STATE;
    }
    while (flock(lock.fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            errno = EIO;
            return KM_PORTAL_ERR_STATE;
        }
    }
    // the lock goes with the descriptor when it closes
    ModuleState st;
    int rc = state_load(st);
    long long serial = st.serial; // an operation may put a fresh state in place
    if (rc != KM_PORTAL_OK) {
        errno = result_errno(rc);
        return rc;
    }
    long long now = now_seconds();
    bool dropped = drop_expired(st.users, now);
    dropped = drop_expired(st.temps, now) || dropped;

    if (need == NEED_PRESENT && !st.present)
        rc = KM_PORTAL_ERR_ABSENT;
    else if (fault && std::find(st.faults.begin(), st.faults.end(), fault) != st.faults.end())
        rc = KM_PORTAL_ERR_FAULT;
    else
        rc = op(st);
    int saved_errno = errno;
    if (rc == KM_PORTAL_OK || dropped) {
        st.serial = serial + 1;
        FileId id;
        int wrc = state_save(st, &id);
        if (wrc == KM_PORTAL_OK)
            cache_remember(st, id);
        if (rc == KM_PORTAL_OK)
            rc = wrc;
    }
    errno = rc == KM_PORTAL_OK ? 0 : (rc == KM_PORTAL_ERR_SEND ? saved_errno : result_errno(rc));
    return rc;
}

} // namespace kmod
