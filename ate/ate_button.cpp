/*
 * Turns presses of the reset button into a flag and a blink, and drives the LEDs for the LED test.
 * init_reset_button sets up the driver to send SIGUSR1 and installs the handler; on a press the
 * handler stops the driver, sets the flag, blinks and arms both again. The handler and the LED
 * test share set_all_led_status, so the test holds the signal back while it runs. Inside the
 * handler, reports go through separate functions that avoid the normal log.
 */
#include "ate_button.h"

#include "ate_log.h"
#include "ate_types.h"

#include "iof.h"
#include "prod_common_debug.h"
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

std::atomic<int> reset_button_pressed{0};

namespace
{

const int kLeds[] = {0, 7, 9};

struct driver_call {
    int rc;
    const char *text;
};

void report_failure(const driver_call &c)
{
    if (c.rc != 0)
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, "prod", "Failed(%d) to %s", c.rc, c.text);
}

/* Inside the handler: the same report, written with write(2) only. */
void report_failure_safe(int line, int rc, const char *text)
{
    if (rc == 0)
        return;
    char buf[256];
    ate_safe_line l(buf, sizeof(buf));
    l.add("prod ERROR reset_btn_handler:").add_int(line).add(": Failed(").add_int(rc).add(") to ");
    l.add(text).add("\n");
    l.write_to(STDERR_FILENO);
}

void sleep_ms_safe(long ms)
{
    // Splits the time, so 1500 ms becomes 1 s and 500000000 ns. nanosleep stores the remainder in
    // left, so after an interruption the loop sleeps only what is still missing.
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int install_handler()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = reset_btn_handler;
    sigemptyset(&sa.sa_mask);
    /* A press during a receive must not show up as a receive error. */
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGUSR1, &sa, nullptr);
}

} // namespace

void run_gpio_conf(void)
{
    char path[512], quoted[1100];
    if (root_path(path, sizeof(path), ATE_GPIO_CONF) != 0 ||
        shell_quote(quoted, sizeof(quoted), path) != 0)
        return;
    // No file is the normal state after the first run, since the script is removed below whatever
    // it returned.
    if (!file_check_exist_or_not(path))
        return;
    doSystemCmd("sh %s 2> /dev/null", quoted);
    doSystemCmd("rm %s 2> /dev/null", quoted);
}

void init_reset_button(void)
{
    iof_init();
    // Braced initialisers are evaluated in order, so building this array makes the calls: stop,
    // set frequency, signal and process, start. All five run even if one fails, and the failures
    // are reported afterwards.
    const driver_call calls[] = {
        {iof_gpio_set_start(IOF_BTN_RST, 0), "iof_gpio_set_start(BTN_RST, 0)"},
        {iof_gpio_set_freq(IOF_BTN_RST, 1), "iof_gpio_set_freq(BTN_RST, 1)"},
        {iof_gpio_set_signal(IOF_BTN_RST, SIGUSR1), "iof_gpio_set_signal(BTN_RST, signo)"},
        {iof_gpio_set_pid(IOF_BTN_RST, (int)getpid()), "iof_gpio_set_pid(BTN_RST, getpid())"},
        {iof_gpio_set_start(IOF_BTN_RST, 1), "iof_gpio_set_start(BTN_RST, 1)"},
    };
    for (const driver_call &c : calls)
        report_failure(c);

    const char *act_time = iof_act_time_path();
    if (get_dbg_level("prod") > PROD_DBG_DEBUG)
        prod_debug(__func__, __LINE__, PROD_DBG_INFO, "prod", "%s to file `%s`: 0", "Write",
                   act_time);
    /* A driver attribute: written in place, never created. */
    int fd = open(act_time, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 || write(fd, "0", 1) != 1)
        ATE_LOG(ATE_COLOUR_RED, "Failed to write 0 to %s: %s", act_time, strerror(errno));
    if (fd >= 0)
        close(fd);

    // Only logged; the agent goes on without the button.
    if (install_handler() != 0) {
        int err = errno;
        ATE_LOG(ATE_COLOUR_RED, "Failed(%d) to listen signal of RESET button, %s.", err,
                strerror(err));
    }
}

void reset_btn_handler(int)
{
    // The signal may arrive between a failing call and the code that reads its errno, so the value
    // is put back at the end.
    int saved_errno = errno;
    ate_trace_safe(__LINE__, __func__, "ENTER >>> ", __func__);

    // Blocking would keep one press pending and run the handler again on return; ignoring the
    // signal discards it.
    struct sigaction ignore;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGUSR1, &ignore, nullptr);

    report_failure_safe(__LINE__, iof_gpio_set_start(IOF_BTN_RST, 0),
                        "iof_gpio_set_start(BTN_RST, 0)");
    ate_log_safe(ATE_COLOUR_WHITE, __LINE__, __func__, "RESET button is pressed!");
    reset_button_pressed.store(1);

    // The blink runs inside the handler, so the interrupted code stands still for about a second.
    set_all_led_status(0);
    sleep_ms_safe(500);
    set_all_led_status(1);
    sleep_ms_safe(500);

    report_failure_safe(__LINE__, iof_gpio_set_start(IOF_BTN_RST, 1),
                        "iof_gpio_set_start(BTN_RST, 1)");
    // Reinstalled after the driver restarts, so a press in between still meets the ignored signal.
    install_handler();
    ate_trace_safe(__LINE__, __func__, "LEAVE <<< ", __func__);
    errno = saved_errno;
}

int set_all_led_status(int on)
{
    bool ok = true;
    for (int led : kLeds) {
        // The call stands before "&& ok", so an earlier failure does not short-circuit the
        // remaining calls.
        ok = iof_gpio_set_led_index_shared_timer(led, 1) == 0 && ok;
        ok = iof_gpio_set_start(led, 0) == 0 && ok;
    }
    for (int led : kLeds)
        ok = iof_gpio_set(led, on ? ATE_LED_ON : ATE_LED_OFF) == 0 && ok;
    return ok ? 1 : 0;
}

int check_Led(char **words)
{
    // The first word appears only in the error message. A missing second word reads as empty and
    // is refused, and the match is case-sensitive.
    const char *first = words && words[0] ? words[0] : "";
    const char *second = words && words[1] ? words[1] : "";
    bool on = strcmp(second, "on") == 0;
    if (!on && strcmp(second, "off") != 0) {
        ATE_LOG(ATE_COLOUR_CYAN,
                "recive error commond[%s %s] from ate, commond should be [ledtest on/off]", first,
                second);
        return ATE_RESULT_ERROR;
    }
    ATE_LOG(ATE_COLOUR_CYAN, on ? "light all led!" : "die off all led!");
    /* No press may drive the LEDs between these calls. */
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &old);
    int done = set_all_led_status(on ? 1 : 0);
    // Restores the saved mask instead of just unblocking, so a signal the caller had blocked stays
    // blocked. A press during the test is delivered here.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return done ? ATE_RESULT_OK : ATE_RESULT_ERROR;
}

int ateLedTest(int count, char **words, char *, int)
{
    // check_Led reads two entries whatever the count, so absent words are passed as null.
    char *given[2] = {count > 0 && words ? words[0] : nullptr,
                      count > 1 && words ? words[1] : nullptr};
    return check_Led(given);
}
