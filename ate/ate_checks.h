/* Device checks and reports of the test agent: the factory report, the port
 * report, the reset-button, flash and button checks and the USB read test.
 *
 * Handler results as ate_types.h gives them. Files are read below the root:
 * /proc/mounts, /sys/bus/usb/devices/<n>-1/id{Product,Vendor}, the USB test
 * file at its mount point, and /proc/sys/vm/drop_caches (written).
 *
 * USB wait: the test looks for a USB device once a second, at most
 * ATE_USB_WAIT_KEY seconds (configuration store; default
 * ATE_USB_WAIT_DEFAULT, at least 1); when none comes it answers
 * "error:no USB device found". The name of the test file must be a relative
 * path on the disk without ".." parts. A read measured as 0 microseconds
 * counts as 1 microsecond. Runs on the agent's thread. */
#ifndef ATE_CHECKS_H
#define ATE_CHECKS_H

#ifdef __cplusplus
extern "C" {
#endif

#define ATE_USB_WAIT_KEY "ate.usb.wait"
enum { ATE_USB_WAIT_DEFAULT = 10, ATE_USB_RESULT_SIZE = 32 };

/* Factory report into output; ATE_RESULT_OK_TEXT. A report longer than
 * size - 1 or ATE_OK_TEXT_MAX characters (what a "success:" reply carries
 * whole) is refused: ATE_RESULT_ERROR with "report too long: ..." in
 * output. */
int check_htmlVersionInfo(char *output, int size);
/* Port report into output (ATE_BUF_SIZE bytes); ATE_RESULT_OK_TEXT. */
int check_LanWanInfo(char *output);
/* The same into an output of size bytes. */
int ate_lan_wan_info(char *output, int size);
/* "10M", "100M", "1000M" for codes 1 to 3, "" for any other. */
const char *port_speed_str(int code);

/* The reset button's flag (set by its signal handler, never cleared). */
int Get_ResetButton_Flag(void);
/* 0 when the button has been pressed, looking once a second eight times;
 * 1 otherwise. */
int check_ResetButton(void);
/* Always 0: nothing to check on this board. */
int check_WPSButton(void);
int check_WifiButton(void);
int check_LED(void);
/* 0 when /cfg is mounted, -2 otherwise. */
int check_NandFlash_mounted(void);

/* USB read test of the named file: 0 when it ran, 1 otherwise. */
int set_usb(const char *name);
int set_usb_3(const char *name);
/* The same, with the reason of a failure written into output. */
int ate_usb_check(const char *name, char *output, int size);
/* 1 when the test ran (speed in megabytes per second as decimal text in
 * result, ATE_USB_RESULT_SIZE bytes), 0 when it did not. */
int readUsb(const char *name, char *result);
/* 1 with the ids when a USB device is on bus 1, 2 or 3; 0 otherwise. */
int getUsbID(unsigned int *vendor, unsigned int *product);
/* Size of the regular file or directory at path (as given; 1 for an empty
 * one), 0 when there is none. */
long checkFileExist(const char *path);
/* Bytes per microsecond, a duration of 0 counted as 1. */
long ate_usb_speed(long size, long micros);

#ifdef __cplusplus
}
#endif

#endif
