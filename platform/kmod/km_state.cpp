/* The simulated module's state in memory: the look-up of an admission by
 * IP, the names of the faults, the module's clock and the errno of each
 * result. The files are km_state_files.cpp's, their texts
 * km_state_doc.cpp's, a process's copy of them km_state_cache.cpp's. */
#include "km_state.h"

#include "sys.h"

#include <errno.h>
#include <string.h>

#include <string>

namespace kmod
{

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

} // namespace kmod
