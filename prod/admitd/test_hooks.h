/* The test hooks of admitd: ways for the tests to have the maintenance run
 * without waiting for the minute. They are built only into the test build's
 * copy of the program, admitd_test_hooks (main.cpp compiled with
 * ADMITD_TEST_HOOKS); admitd itself has none of them and keeps its timing.
 *
 *   ADMITD_TEST_PERIOD=<seconds> in the environment (2 to 60): the timer
 *       ticks, and the maintenance runs, every that many seconds instead of
 *       every 60.
 *   "test.admitd.maintenance" on the bus (any payload): a tick now, with the
 *       maintenance run whatever the time since the last one; the next run
 *       comes a period after it, as after a run of the timer.

 *   "test.admitd.hold" on the bus (payload: a number N): the bus thread
 *       waits until N messages wait behind this one (at most 10 s), so that
 *       a test can have the messages it sends next handled in one turn.
 *
 * All belong to the main thread: the period is read before ravmsg_run, and
 * the topic's handler runs inside it like every other handler. */
#ifndef ADMITD_TEST_HOOKS_H
#define ADMITD_TEST_HOOKS_H

/* The period to use: ADMITD_TEST_PERIOD when it is set and within 2 to 60,
 * else `period`. */
int test_hooks_period(int period);

/* Subscribes "test.admitd.maintenance"; each message calls run_now on the
 * main thread. 0 on success. */
int test_hooks_subscribe(void (*run_now)(void));

#endif
