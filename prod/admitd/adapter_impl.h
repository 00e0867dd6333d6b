/* What the files of the kernel portal adapter share. Nothing outside them
 * sees this header: adapter.h is the adapter's face.
 *
 * The adapter's files, one concern each:
 *   adapter_trace.cpp     the trace of the documents (PTRACE_JSON)
 *   adapter_white.cpp     the MAC and IP white lists
 *   adapter_admit.cpp     the user document, admissions, temporary passes
 *   adapter_withdraw.cpp  withdrawals of one guest and of all, and the list
 *                         of the refused ones that wait for a retry
 *   adapter_batch.cpp     batches of module calls
 *   adapter_global.cpp    the portal switch and the global timers
 *   adapter_kmsg.cpp      the "kmsg" listener thread, its reset and wake-up
 *   adapter_backend.cpp   the backend's start and stop, and its stopper
 *
 * Everything declared here belongs to admitd's bus thread (or to start-up,
 * on the same thread) and takes no lock; the listener and the stopper keep
 * their state in their own files. */
#ifndef ADMITD_ADAPTER_IMPL_H
#define ADMITD_ADAPTER_IMPL_H

#include "retry_queue.h"

#include <cjson/cJSON.h>

#include <string>
#include <vector>

namespace adapter_impl
{

/* Log modules: "admitd" for white lists and admitted users, "portal" for the
 * switch, temporary passes, global timers, the listener and the backend. */
const char *const kModAdmitd = "admitd";
const char *const kModPortal = "portal";

/* adapter_admit.cpp: a user document ("Ip", "Temp", "Mac" when a device is
 * named, "ExpireTime" when expire_time is given); NULL when memory ran out.
 * The caller deletes it. */
cJSON *kernel_user_doc(const char *ip, const char *mac, bool temp, const int *expire_time);

/* adapter_withdraw.cpp: the withdrawals the module refused, and dropping
 * ip's from them (it was let in again, or the module took it). */
RetryQueue<std::string> &pending_withdrawals();
void forget_withdrawal(const char *ip);

/* adapter_batch.cpp: the batches open (kernel_batch_begin) and whether a
 * clear was taken inside them; kernel_clr_portal_users notes the clear. The
 * admissions taken inside them: their waiting withdrawals are forgotten
 * only when the module keeps the batch (forget_withdrawal notes them). */
extern int g_batch_depth;
extern bool g_cleared_in_batch;
std::vector<std::string> &admitted_in_batch();

} // namespace adapter_impl

#endif
