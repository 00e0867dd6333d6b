/* Reset button and LEDs of the test agent.
 *
 * While the agent runs the reset button is a test input: the driver sends
 * SIGUSR1 to the agent on a press, reset_btn_handler blinks the LEDs once
 * (off 500 ms, on 500 ms) and sets reset_button_pressed, which the reset
 * button check reads. Presses during the blink are dropped (the signal is
 * ignored and the driver's handling of the button stopped meanwhile).
 *
 * The handler is async-signal-safe: it uses only the driver calls (which are
 * themselves signal-safe, see iof.h), nanosleep, sigaction and write(2) for
 * its lines; it takes no lock that the interrupted code could hold, so it
 * cannot deadlock the loop. Its failure reports therefore go straight to
 * standard error in prod_debug's shape without the time stamp. The LED test
 * of the loop blocks SIGUSR1 while it drives the LEDs, so a press and a test
 * never interleave their driver calls. Runs on the agent's thread. */
#ifndef ATE_BUTTON_H
#define ATE_BUTTON_H

#ifdef __cplusplus
#include <atomic>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The LED driver values. */
enum { ATE_LED_ON = 16, ATE_LED_OFF = 17 };

#define ATE_GPIO_CONF "/etc/gpio_conf"

/* Runs /etc/gpio_conf once (if there) with the shell, then deletes it. */
void run_gpio_conf(void);
/* Arms the reset button for this process and installs reset_btn_handler. */
void init_reset_button(void);
/* The SIGUSR1 handler. */
void reset_btn_handler(int signo);
/* All LEDs on or off: 1 when all nine driver calls succeeded, else 0. */
int set_all_led_status(int on);
/* "ledtest on" / "ledtest off": 0 on success, 1 otherwise. */
int check_Led(char **words);
int ateLedTest(int count, char **words, char *output, int size);

#ifdef __cplusplus
}

/* Set to 1 by the first press, never cleared; written only by the handler. */
extern std::atomic<int> reset_button_pressed;
static_assert(std::atomic<int>::is_always_lock_free, "the reset flag must be lock-free");
#endif

#endif
