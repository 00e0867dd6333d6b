/* The simulated module's event socket and the simulation's controls. The
 * listener binds a Unix datagram socket of its own under
 * $ROUTER_ROOT/var/run/portal-module/ and registers its path in the module
 * state; the module (portalmod) sends each event to the registered path, as
 * the real module sends to the process that registered with it. A reload
 * forgets the registration, so a listener that does not reopen its socket
 * hears nothing more. The receive works on the event socket of either
 * backend: both deliver each event as one datagram holding a JSON object. */
#include "km_portal.h"

#include "bounded_str.h"
#include "km_backend.h"
#include "km_state.h"
#include "km_state_files.h"
#include "sys.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>

using kmod::ModuleState;

namespace
{

const char *const kSocketDir = "/var/run/portal-module";

/* Fills a Unix address; false when the path does not fit. */
bool unix_addr(const std::string &path, struct sockaddr_un &addr)
{
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    return str_copy(addr.sun_path, sizeof(addr.sun_path), path.c_str()) == 0;
}

/* Bound path of a Unix socket, "" when it has none. */
std::string bound_path(int fd)
{
    struct sockaddr_un addr;
    socklen_t len = sizeof(addr);
    memset(&addr, 0, sizeof(addr));
    if (getsockname(fd, (struct sockaddr *)&addr, &len) != 0 || addr.sun_family != AF_UNIX ||
        len <= offsetof(struct sockaddr_un, sun_path))
        return "";
    return std::string(addr.sun_path, strnlen(addr.sun_path, sizeof(addr.sun_path)));
}

/* A new bound socket for this listener: its descriptor, or -1 with errno. */
int listener_socket(std::string &path)
{
    static std::atomic<unsigned> seq{0};
    char dir[512], file[512];
    // only processes of the module's own user may reach a listener: the folder
    // is closed to everyone else, so nobody else can forge offline events
    if (root_path(dir, sizeof(dir), kSocketDir) != 0 || make_dirs(dir, 0700) != 0 ||
        chmod(dir, 0700) != 0 ||
        str_fmt(file, sizeof(file), "%s/ev-%d-%u.sock", dir, (int)getpid(), seq++) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    path = file;
    struct sockaddr_un addr;
    if (!unix_addr(path, addr)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    unlink(file);
    if (bind(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

/* Sends one datagram to the registered listener, under the module lock. */
int send_to_listener(const ModuleState &st, const void *data, size_t len)
{
    if (st.listener.empty())
        return KM_PORTAL_ERR_NO_LISTENER;
    struct sockaddr_un addr;
    if (!unix_addr(st.listener, addr)) {
        errno = ENAMETOOLONG;
        return KM_PORTAL_ERR_SEND;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return KM_PORTAL_ERR_SEND;
    ssize_t n = sendto(fd, data, len, MSG_DONTWAIT, (struct sockaddr *)&addr, sizeof(addr));
    int e = errno;
    close(fd);
    if (n < 0) {
        // a registered listener whose socket is gone: nobody hears the event
        errno = e;
        return (e == ECONNREFUSED || e == ENOENT) ? KM_PORTAL_ERR_NO_LISTENER : KM_PORTAL_ERR_SEND;
    }
    return KM_PORTAL_OK;
}

void unlink_quietly(const std::string &path)
{
    if (!path.empty())
        unlink(path.c_str());
}

} // namespace

int kmod::sim_event_open()
{
    int fd = -1;
    int err = 0;
    int rc = kmod::with_state(kmod::NEED_PRESENT, "user_rcv_msg_init", [&](ModuleState &st) {
        std::string path;
        fd = listener_socket(path);
        if (fd < 0) {
            err = errno;
            return (int)KM_PORTAL_ERR_STATE;
        }
        st.listener = path;
        return (int)KM_PORTAL_OK;
    });
    if (rc == KM_PORTAL_OK)
        return fd;
    if (fd >= 0) {
        // registered nowhere: the state could not be written
        unlink_quietly(bound_path(fd));
        close(fd);
    }
    if (rc == KM_PORTAL_ERR_ABSENT)
        errno = EPROTONOSUPPORT;
    else if (rc == KM_PORTAL_ERR_FAULT)
        errno = EIO;
    else
        errno = err ? err : EIO;
    return -1;
}

int kmod::sim_event_close(int fd)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    std::string path = bound_path(fd);
    if (close(fd) != 0) {
        errno = EBADF;
        return -1;
    }
    if (path.empty())
        return 0;
    unlink_quietly(path);
    kmod::with_state(kmod::ANY_STATE, [&](ModuleState &st) {
        if (st.listener == path)
            st.listener.clear();
        return (int)KM_PORTAL_OK;
    });
    return 0;
}

int km_portal_user_rcv_msg(int fd, cJSON *doc)
{
    if (!cJSON_IsObject(doc)) {
        errno = EINVAL;
        return -1;
    }
    char buf[KM_PORTAL_EVENT_MAX];
    // MSG_TRUNC makes recv report a datagram's real size, so an oversized one
    // is recognised and dropped rather than read in part
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_TRUNC);
    if (n < 0)
        return -1;
    if ((size_t)n >= sizeof(buf)) {
        errno = EMSGSIZE;
        return -1;
    }
    return km_portal_event_parse(buf, (size_t)n, doc);
}

int km_portal_event_parse(const void *data, size_t len, cJSON *doc)
{
    if (!cJSON_IsObject(doc) || (!data && len > 0)) {
        errno = EINVAL;
        return -1;
    }
    cJSON *event = cJSON_ParseWithLength(static_cast<const char *>(data), len);
    if (!cJSON_IsObject(event)) {
        cJSON_Delete(event);
        errno = EBADMSG;
        return -1;
    }
    while (cJSON *field = event->child) {
        cJSON_DetachItemViaPointer(event, field);
        std::string key = field->string ? field->string : "";
        if (cJSON_GetObjectItemCaseSensitive(doc, key.c_str()))
            cJSON_ReplaceItemInObjectCaseSensitive(doc, key.c_str(), field);
        else
            cJSON_AddItemToObject(doc, key.c_str(), field);
    }
    cJSON_Delete(event);
    return 0;
}

int km_sim_set_present(int present)
{
    return kmod::with_state(kmod::ANY_STATE, [&](ModuleState &st) {
        if (present && st.present)
            return (int)KM_PORTAL_OK;
        ModuleState fresh;
        fresh.generation = present ? st.generation + 1 : st.generation;
        fresh.present = present != 0;
        fresh.faults = st.faults;
        st = fresh;
        return (int)KM_PORTAL_OK;
    });
}

int km_sim_reload(void)
{
    return kmod::with_state(kmod::ANY_STATE, [](ModuleState &st) {
        ModuleState fresh;
        fresh.generation = st.generation + 1;
        fresh.faults = st.faults;
        st = fresh;
        return (int)KM_PORTAL_OK;
    });
}

int km_sim_set_fault(const char *name, int on)
{
    bool known = false;
    for (int i = 0; name && kmod::km_fault_names[i]; i++)
        known = known || strcmp(name, kmod::km_fault_names[i]) == 0;
    if (!known && (name || on)) {
        errno = EINVAL;
        return KM_PORTAL_ERR_INVALID;
    }
    return kmod::with_state(kmod::ANY_STATE, [&](ModuleState &st) {
        if (!name) {
            st.faults.clear();
            return (int)KM_PORTAL_OK;
        }
        std::erase(st.faults, std::string(name));
        if (on)
            st.faults.push_back(name);
        return (int)KM_PORTAL_OK;
    });
}

int km_sim_state_text(char **text)
{
    if (!text) {
        errno = EINVAL;
        return KM_PORTAL_ERR_INVALID;
    }
    *text = nullptr;
    return kmod::with_state(kmod::ANY_STATE, [&](ModuleState &st) {
        *text = kmod::state_print(st);
        kmod::record_nothing(st);
        return *text ? (int)KM_PORTAL_OK : (int)KM_PORTAL_ERR_STATE;
    });
}

int km_sim_state_file_text(const char *root, char **text)
{
    if (!text) {
        errno = EINVAL;
        return KM_PORTAL_ERR_INVALID;
    }
    *text = nullptr;
    ModuleState st;
    kmod::OnDisk disk;
    int rc = kmod::files_read(kmod::state_paths(root ? root : router_root()), st, disk);
    if (rc == KM_PORTAL_OK) {
        *text = kmod::state_print(st);
        if (!*text)
            rc = KM_PORTAL_ERR_STATE;
    }
    errno = kmod::result_errno(rc);
    return rc;
}

int km_sim_send_event(const void *data, size_t len)
{
    return kmod::with_state(kmod::NEED_PRESENT,
                            [&](ModuleState &st) {
                                kmod::record_nothing(st);
                                return send_to_listener(st, data, len);
                            });
}

int km_sim_offline(const char *ip)
{
    struct in_addr a;
    if (!ip || inet_pton(AF_INET, ip, &a) != 1) {
        errno = EINVAL;
        return KM_PORTAL_ERR_INVALID;
    }
    std::string event;
    {
        cJSON *doc = cJSON_CreateObject();
        char *text = nullptr;
        if (doc && cJSON_AddStringToObject(doc, "Type", "offline") &&
            cJSON_AddStringToObject(doc, "Ip", ip))
            text = cJSON_PrintUnformatted(doc);
        cJSON_Delete(doc);
        if (!text) {
            errno = ENOMEM;
            return KM_PORTAL_ERR_SEND;
        }
        event = text;
        free(text);
    }
    int rc = kmod::with_state(kmod::NEED_PRESENT, [&](ModuleState &st) {
        auto gone = [&](const kmod::AuthUser &u) { return u.ip == ip; };
        std::erase_if(st.users, gone);
        st.users_indexed = false;
        std::erase_if(st.temps, gone);
        kmod::record_withdraw(st, ip, false);
        kmod::record_withdraw(st, ip, true);
        return (int)KM_PORTAL_OK;
    });
    if (rc != KM_PORTAL_OK)
        return rc;
    return km_sim_send_event(event.data(), event.size());
}
