/* The module's global settings: the portal switch (with access-point
 * authentication, always both calls) and the global timers, the online time
 * ("ExpireTime") and the aging time ("AgingTime"). Touches the module only
 * through those calls; holds no state. */
#include "adapter.h"
#include "adapter_impl.h"

#include "events.h"
#include "km_portal.h"
#include "prod_common_debug.h"

using adapter_impl::kModPortal;

void kernel_enable_portal(int enable)
{
    PROD_DBG_DBG(kModPortal, "set portal enable=%d", enable);
    int portal_rc, ap_rc;
    if (enable) {
        portal_rc = km_portal_enable();
        ap_rc = km_portal_accesspoint_auth_enable();
    } else {
        portal_rc = km_portal_disable();
        ap_rc = km_portal_accesspoint_auth_disable();
    }
    if (portal_rc != 0 || ap_rc != 0) {
        PROD_DBG_ERR(kModPortal, "Failed to %s portal @ kernel!", enable ? "enable" : "disable");
        event_module_failure(enable ? "enable" : "disable");
    }
}

void kernel_set_portal_global_cfg(int online_time, int aging_time)
{
    cJSON *doc = cJSON_CreateObject();
    if (!doc || !cJSON_AddNumberToObject(doc, "ExpireTime", online_time) ||
        !cJSON_AddNumberToObject(doc, "AgingTime", aging_time)) {
        PROD_DBG_ERR(kModPortal, "Failed to create json");
        cJSON_Delete(doc);
        return;
    }
    PTRACE_JSON(doc);
    if (km_portal_set_expire_time(doc) != 0) {
        PROD_DBG_ERR(kModPortal, "km_portal_set_expire_time failed!");
        event_module_failure("set_expire_time");
    }
    if (km_portal_set_aging_time(doc) != 0) {
        PROD_DBG_ERR(kModPortal, "km_portal_set_aging_time failed!");
        event_module_failure("set_aging_time");
    }
    cJSON_Delete(doc);
}
