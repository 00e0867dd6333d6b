/* Admissions: the user document the module reads ("Ip", "Temp", "Mac",
 * "ExpireTime"), admitting a guest for its time and the temporary passes.
 * An admission taken cancels the address's waiting withdrawal
 * (adapter_withdraw.cpp); nothing else of the withdrawals is touched here. */
#include "adapter.h"
#include "adapter_impl.h"

#include "events.h"
#include "km_portal.h"
#include "prod_common_debug.h"

using adapter_impl::forget_withdrawal;
using adapter_impl::kernel_user_doc;
using adapter_impl::kModAdmitd;
using adapter_impl::kModPortal;

namespace adapter_impl
{

/* A user document: "Ip", "Temp", "Mac" when a device is named (a text the
 * module does not read as a MAC makes it refuse the document: nothing is
 * admitted for a device nobody can tell) and, when expire_time is given,
 * "ExpireTime"; NULL when memory ran out. */
cJSON *kernel_user_doc(const char *ip, const char *mac, bool temp, const int *expire_time)
{
    cJSON *doc = cJSON_CreateObject();
    if (!doc)
        return nullptr;
    if (!cJSON_AddStringToObject(doc, "Ip", ip ? ip : "") ||
        !cJSON_AddBoolToObject(doc, "Temp", temp) ||
        (mac && mac[0] && !cJSON_AddStringToObject(doc, "Mac", mac)) ||
        (expire_time && !cJSON_AddNumberToObject(doc, "ExpireTime", *expire_time))) {
        cJSON_Delete(doc);
        return nullptr;
    }
    return doc;
}

} // namespace adapter_impl

int kernel_add_portal_user(const char *ip, const char *mac, int expire_time)
{
    cJSON *doc = kernel_user_doc(ip, mac, false, &expire_time);
    if (!doc) {
        PROD_DBG_ERR(kModAdmitd, "Failed to create json");
        return 0;
    }
    PROD_DBG_DBG(kModAdmitd, "kernel_add_portal_user ip:%s expire_time %d", ip ? ip : "",
                 expire_time);
    PTRACE_JSON(doc);
    int ok = km_portal_add_auth_user(doc) == 0;
    if (!ok) {
        PROD_DBG_ERR(kModAdmitd, "km_portal_add_auth_user failed!");
        event_module_failure("add_auth_user");
    } else if (ip) {
        forget_withdrawal(ip); // let in again: a waiting withdrawal must not end it
    }
    cJSON_Delete(doc);
    return ok;
}

void kernel_add_portal_user_temp(const char *ip, const char *mac)
{
    cJSON *doc = kernel_user_doc(ip, mac, true, nullptr);
    if (!doc) {
        PROD_DBG_ERR(kModPortal, "Failed to create json");
        return;
    }
    PTRACE_JSON(doc);
    if (km_portal_add_auth_user(doc) != 0) {
        PROD_DBG_ERR(kModPortal, "km_portal_add_auth_user failed!");
        event_module_failure("add_auth_user");
    }
    cJSON_Delete(doc);
}
