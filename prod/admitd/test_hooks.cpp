/* The test hooks of admitd (test_hooks.h): the environment's period, the
 * topic that runs the maintenance now and the one that holds the bus thread
 * until messages wait. Linked only into admitd_test_hooks; touches nothing
 * but the bus (its subscriptions, the count of its inbox) and the caller's
 * function. */
#include "test_hooks.h"

#include "admitd.h"
#include "prod_common_debug.h"
#include "ravmsg.h"

#include <stdlib.h>
#include <unistd.h>

namespace
{

void (*g_run_now)(void);

void maintenance_now(char *type, void *data, unsigned int len)
{
    (void)type;
    (void)data;
    (void)len;
    PROD_DBG_INF(ADMITD_LOG, "test hook: the maintenance runs now");
    g_run_now();
}

void hold(char *type, void *data, unsigned int len)
{
    (void)type;
    (void)len;
    unsigned long want = strtoul(static_cast<const char *>(data), nullptr, 10);
    for (int waited = 0; ravmsg_inbox_waiting() < want && waited < 10000; waited++)
        usleep(1000);
    PROD_DBG_INF(ADMITD_LOG, "test hook: %lu messages wait", ravmsg_inbox_waiting());
}

} // namespace

int test_hooks_period(int period)
{
    const char *text = getenv("ADMITD_TEST_PERIOD");
    if (!text || !*text)
        return period;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (*end || v < 2 || v > 60) {
        PROD_DBG_ERR(ADMITD_LOG, "ADMITD_TEST_PERIOD `%s` is not 2 to 60: the period stays %d",
                     text, period);
        return period;
    }
    return (int)v;
}

int test_hooks_subscribe(void (*run_now)(void))
{
    g_run_now = run_now;
    if (ravmsg_subscribe("test.admitd.hold", hold) != 0)
        return -1;
    return ravmsg_subscribe("test.admitd.maintenance", maintenance_now);
}
