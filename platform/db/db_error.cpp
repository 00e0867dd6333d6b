/* The table store's note of failures: each thread's flag that its current
 * or last operation failed, set by every failed step (mark_failed) and read
 * by db_last_error, and the process's count of failed operations with the
 * hook told of each (db_failure_count, db_set_failure_hook). Touches nothing
 * else. */
#include "db_impl.h"

#include <atomic>

namespace db_impl
{

constinit thread_local bool t_failed = false;
constinit thread_local int t_op_depth = 0;

void mark_failed()
{
    t_failed = true;
}

/* Operations that failed since the process started, and who hears of each. */
std::atomic<unsigned long> g_failures{0};
std::atomic<void (*)(void)> g_failure_hook{nullptr};

void note_failure()
{
    g_failures.fetch_add(1, std::memory_order_relaxed);
    if (void (*hook)(void) = g_failure_hook.load())
        hook();
}

} // namespace db_impl

using namespace db_impl;

int db_last_error(void)
{
    return t_failed ? 1 : 0;
}

unsigned long db_failure_count(void)
{
    return g_failures.load(std::memory_order_relaxed);
}

void db_set_failure_hook(void (*hook)(void))
{
    g_failure_hook.store(hook);
}
