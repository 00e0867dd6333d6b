/* The module's white lists: the MAC list and the IP list, each replaced as
 * a whole (one clear, then one add per entry) inside one batch, so that no
 * guest sees a list emptied half-way. Touches the module only through the
 * white-list calls of km_portal.h and the batch (adapter_batch.cpp). */
#include "adapter.h"
#include "adapter_impl.h"

#include "cjson_extras.h"
#include "events.h"
#include "km_portal.h"
#include "prod_common_debug.h"

using adapter_impl::kModAdmitd;

namespace
{

/* Builds a white-list document for kind, clears the module's list of that
 * kind, then adds the entries one call each. */
void kernel_upd_portal_white(const char *kind, const char *const *entries, int num)
{
    cJSON *doc = cJSON_CreateObject();
    cJSON *type = cJSON_CreateArray();
    cJSON *list = cJSON_CreateArray();
    if (!doc || !type || !list) {
        PROD_DBG_ERR(kModAdmitd, "Failed to create json");
        cJSON_Delete(doc);
        cJSON_Delete(type);
        cJSON_Delete(list);
        return;
    }
    // the object owns each array once it has taken it
    bool ok = cJSON_AddItemToObject(doc, "Type", type);
    if (!ok)
        cJSON_Delete(type);
    ok = ok && cJSON_AddItemToObject(doc, kind, list);
    if (!ok)
        cJSON_Delete(list);
    if (!ok || !cJSON_AddStringToArray(type, kind)) {
        PROD_DBG_ERR(kModAdmitd, "Failed to create json");
        cJSON_Delete(doc);
        return;
    }

    /* one change of the module: nobody sees the list emptied half-way */
    bool batched = kernel_batch_begin();
    PTRACE_JSON(doc);
    if (km_portal_clear_white_list(doc) != 0) {
        PROD_DBG_ERR(kModAdmitd, "km_portal_clear_white_list failed!");
        event_module_failure("clear_white_list");
    }

    if (num > 0 && entries) {
        PROD_DBG_DBG(kModAdmitd, "update white (num=%d)", num);
        for (int i = 0; i < num; i++) {
            if (!entries[i])
                continue;
            if (!cJSON_AddStringToArray(list, entries[i])) {
                PROD_DBG_ERR(kModAdmitd, "Failed to create json");
                continue;
            }
            PTRACE_JSON(doc);
            if (km_portal_add_white_list(doc) != 0) {
                PROD_DBG_ERR(kModAdmitd, "km_portal_add_white_list failed!");
                event_module_failure("add_white_list");
            }
            cJSON_DeleteItemFromArray(list, 0);
        }
    }
    if (batched)
        kernel_batch_end();
    cJSON_Delete(doc);
}

void kernel_upd_portal_white_mac(const char *const *macs, int num)
{
    kernel_upd_portal_white("Mac", macs, num);
}

void kernel_upd_portal_white_ip(const char *const *ips, int num)
{
    kernel_upd_portal_white("Ip", ips, num);
}

} // namespace

void kernel_upd_white_mac(const char *const *macs, int num)
{
    kernel_upd_portal_white_mac(macs, num);
}

void kernel_upd_white_ip(const char *const *ips, int num)
{
    kernel_upd_portal_white_ip(ips, num);
}
