/* GPIO, MAC and port-status driver of the router, simulated.
 *
 * The driver keeps its state in small files under $ROUTER_ROOT/var/run/iof/,
 * one decimal value per file, where a person, a test or the iofctl tool can
 * look at it and change it the way the hardware would:
 *
 *   gpio/<n>/start, freq, signal, pid, shared_timer, value
 *                       what the iof_gpio_* calls last set for GPIO or LED n
 *   calls               every iof_gpio_* call, one line each, appended:
 *                       "<operation> <gpio> <value> <result>" (operation
 *                       without its iof_ prefix, result 0 or -1)
 *   mac                 the hardware base address "AA:BB:CC:DD:EE:FF"
 *   port/<n>            PHY port n: "role=wan|lan link=L speed=S duplex=D";
 *                       a port without a file does not exist; "role=wan
 *                       error" (the word error anywhere) fails its status
 *   fail/<operation>    while this file exists the operation fails (for
 *                       tests): gpio_set_start, gpio_set_freq, gpio_set_signal,
 *                       gpio_set_pid, gpio_set_led_index_shared_timer,
 *                       gpio_set, mac_addr_set, mac_addr_get, port_status_get
 *
 * The reset button is input IOF_BTN_RST (32). When its start value is set,
 * the driver also exposes the button's sysfs attribute
 * /sys/devices/virtual/misc/kfx_gpio/gpio_base/reset_btn/act_time (below the
 * root). A press (iofctl press) sends the registered signal to the
 * registered process, and only while the button's start value is 1.
 *
 * Every function returns 0 on success and a non-zero value on failure, and
 * is async-signal-safe: only open, read, write, rename, mkdir, unlink and
 * close, fixed buffers on the stack, no allocation, no locks, no stdio. A
 * signal handler may therefore drive the LEDs. Values are written to a
 * fresh file renamed over the old one, so a reader never sees half a value.
 * iof_init must have been called once (outside a signal handler) before any
 * call from a signal handler; every other call makes it on first use. */
#ifndef PLATFORM_IOF_H
#define PLATFORM_IOF_H

#ifdef __cplusplus
extern "C" {
#endif

enum { IOF_BTN_RST = 32 };

/* Result codes of the driver calls. */
enum { IOF_OK = 0, IOF_FAILED = -1 };

/* Port link, speed and duplex codes. */
enum { IOF_LINK_UP = 1, IOF_LINK_DOWN = 2 };
enum { IOF_SPEED_10M = 1, IOF_SPEED_100M = 2, IOF_SPEED_1000M = 3 };
enum { IOF_DUPLEX_HALF = 1, IOF_DUPLEX_FULL = 2 };

typedef struct iof_port_status {
    int link;   /* IOF_LINK_UP or IOF_LINK_DOWN (other values: up) */
    int speed;  /* IOF_SPEED_* */
    int duplex; /* IOF_DUPLEX_* */
} iof_port_status_t;

/* Works out the state folder below the root (once). */
void iof_init(void);

int iof_gpio_set_start(int gpio, int start);
int iof_gpio_set_freq(int gpio, int freq);
int iof_gpio_set_signal(int gpio, int signo);
int iof_gpio_set_pid(int gpio, int pid);
int iof_gpio_set_led_index_shared_timer(int led, int value);
int iof_gpio_set(int led, int value);
/* Reads back one of the values above ("start", "freq", "signal", "pid",
 * "shared_timer", "value"); 0 with *value set, non-zero when never set. */
int iof_gpio_get(int gpio, const char *what, int *value);

/* Six bytes of the hardware base address. */
int iof_mac_addr_set(const unsigned char *mac);
int iof_mac_addr_get(unsigned char *mac);

/* Link, speed and duplex of PHY port n. */
int iof_port_status_get(int port, iof_port_status_t *status);

/* Nonzero when PHY port n exists and is a WAN (LAN) port. */
int phyid_is_wan(int port);
int phyid_is_lan(int port);

/* The state folder ($ROUTER_ROOT/var/run/iof) and the reset button's act_time
 * attribute, below the root. */
const char *iof_state_dir(void);
const char *iof_act_time_path(void);

#ifdef __cplusplus
}
#endif

#endif
