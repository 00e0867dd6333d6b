/* Batches: the module calls between kernel_batch_begin and kernel_batch_end
 * made one change of the module. Owns the depth of the open batches and the
 * note of a clear and of the admissions taken inside them; at the outermost
 * end it empties the list of waiting withdrawals (adapter_withdraw.cpp), or
 * drops the re-admitted addresses from it, only when the module kept the
 * batch. Touches the module only through its batch calls. */
#include "adapter.h"
#include "adapter_impl.h"

#include "events.h"
#include "km_portal.h"
#include "prod_common_debug.h"

using adapter_impl::admitted_in_batch;
using adapter_impl::g_batch_depth;
using adapter_impl::g_cleared_in_batch;
using adapter_impl::kModAdmitd;
using adapter_impl::pending_withdrawals;

namespace adapter_impl
{

/* Batches open (kernel_batch_begin) and whether a clear was taken inside
 * them: the module keeps it only when the outermost end is taken. */
int g_batch_depth;
bool g_cleared_in_batch;

std::vector<std::string> &admitted_in_batch()
{
    static auto *a = new std::vector<std::string>;
    return *a;
}

} // namespace adapter_impl

int kernel_batch_begin(void)
{
    if (km_portal_batch_begin() != 0) {
        PROD_DBG_ERR(kModAdmitd, "km_portal_batch_begin failed!");
        event_module_failure("batch_begin");
        return 0;
    }
    g_batch_depth++;
    return 1;
}

int kernel_batch_end(void)
{
    int ok = km_portal_batch_end() == 0;
    if (!ok) {
        PROD_DBG_ERR(kModAdmitd, "km_portal_batch_end failed!");
        event_module_failure("batch_end");
    }
    if (g_batch_depth > 0 && --g_batch_depth == 0) {
        /* a clear in the batch withdrew the waiting ones only when the
         * module kept the batch */
        if (ok && g_cleared_in_batch)
            pending_withdrawals().clear();
        g_cleared_in_batch = false;
        if (ok) {
            for (const std::string &ip : admitted_in_batch())
                pending_withdrawals().forget(ip);
        }
        admitted_in_batch().clear();
    }
    return ok;
}
