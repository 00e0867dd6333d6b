/* Withdrawals: of one guest and of all of them, and the list of the
 * withdrawals the module refused, kept in the order they came and done again
 * before every later withdrawal and at each maintenance tick until the module
 * takes them. Owns that list and the flag of a retry under way; reads the
 * batch's depth and notes a clear inside a batch (adapter_batch.cpp), which
 * empties the list only when the batch's end is taken. */
#include "adapter.h"
#include "adapter_impl.h"

#include "events.h"
#include "km_portal.h"
#include "prod_common_debug.h"

using adapter_impl::forget_withdrawal;
using adapter_impl::g_batch_depth;
using adapter_impl::g_cleared_in_batch;
using adapter_impl::kernel_user_doc;
using adapter_impl::kModAdmitd;
using adapter_impl::pending_withdrawals;

namespace adapter_impl
{

/* Withdrawals the module refused. Their guests are offline for admitd
 * (their rows are gone) but the module still lets them through, so they are
 * done again until it lets them go: in the order they came, each address
 * once, no more than the module can hold admissions. */
RetryQueue<std::string> &pending_withdrawals()
{
    static auto *w = new RetryQueue<std::string>(KM_PORTAL_USERS_MAX);
    return *w;
}

void forget_withdrawal(const char *ip)
{
    if (g_batch_depth > 0)
        admitted_in_batch().push_back(ip);
    else
        pending_withdrawals().forget(ip);
}

} // namespace adapter_impl

namespace
{

void keep_withdrawal(const char *ip)
{
    switch (pending_withdrawals().keep(ip)) {
    case RetryQueue<std::string>::KEPT:
        PROD_DBG_ERR(kModAdmitd, "Cannot withdraw %s: it waits for a retry.", ip);
        break;
    case RetryQueue<std::string>::FULL:
        PROD_DBG_ERR(kModAdmitd, "Cannot withdraw %s: too many withdrawals wait; it is dropped.",
                     ip);
        break;
    case RetryQueue<std::string>::ALREADY:
        break;
    }
}

/* Set while kernel_retry_withdrawals goes through the list. */
bool g_retrying;

} // namespace

void kernel_retry_withdrawals(void)
{
    RetryQueue<std::string> &w = pending_withdrawals();
    if (g_retrying || w.empty())
        return;
    /* in the order they came; the first that is refused again means the
     * module still refuses, and the rest wait with it */
    g_retrying = true;
    size_t done = w.retry([](const std::string &ip) { return kernel_del_portal_user(ip.c_str()); });
    g_retrying = false;
    if (done == 0)
        return;
    PROD_DBG_DBG(kModAdmitd, "%zu waiting withdrawal(s) done", done);
    if (!w.empty())
        PROD_DBG_ERR(kModAdmitd, "Cannot withdraw the guests: %zu withdrawal(s) still wait.",
                     w.size());
}

int kernel_del_portal_user(const char *ip)
{
    if (!ip)
        ip = "";
    kernel_retry_withdrawals();
    int rc = KM_PORTAL_ERR_STATE;
    cJSON *doc = kernel_user_doc(ip, nullptr, false, nullptr);
    if (!doc) {
        PROD_DBG_ERR(kModAdmitd, "Failed to create json");
    } else {
        PROD_DBG_DBG(kModAdmitd, "%s", ip);
        PTRACE_JSON(doc);
        rc = km_portal_del_auth_user(doc);
        if (rc != KM_PORTAL_OK) {
            PROD_DBG_ERR(kModAdmitd, "km_portal_del_auth_user failed!");
            event_module_failure("del_auth_user");
        }
        cJSON_Delete(doc);
    }
    /* an unloaded module holds nobody (and starts empty when loaded again);
     * one that cannot read the document could not have admitted the
     * address it names */
    int gone = rc == KM_PORTAL_OK || rc == KM_PORTAL_ERR_ABSENT || rc == KM_PORTAL_ERR_INVALID;
    if (!g_retrying) {
        if (gone)
            forget_withdrawal(ip);
        else
            keep_withdrawal(ip);
    }
    return gone;
}

int kernel_clr_portal_users(void)
{
    PROD_DBG_DBG(kModAdmitd, "clear portal users");
    int rc = km_portal_clear_auth_user();
    if (rc != KM_PORTAL_OK) {
        PROD_DBG_ERR(kModAdmitd, "km_portal_clear_auth_user failed!");
        event_module_failure("clear_auth_user");
        if (rc != KM_PORTAL_ERR_ABSENT)
            return 0;
    }
    if (g_batch_depth > 0)
        g_cleared_in_batch = true;
    else
        pending_withdrawals().clear();
    return 1;
}
