/* The table store's note of failures: each thread's flag that its current
 * or last operation failed, set by every failed step (mark_failed) and read
 * by db_last_error. Touches nothing else. */
#include "db_impl.h"

namespace db_impl
{

constinit thread_local bool t_failed = false;
constinit thread_local int t_op_depth = 0;

void mark_failed()
{
    t_failed = true;
}

} // namespace db_impl

using namespace db_impl;

int db_last_error(void)
{
    return t_failed ? 1 : 0;
}
