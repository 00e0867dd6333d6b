/* DHCP options that the router's dnsmasq hands to its clients besides its
 * own ("DHCP option rules").
 *
 * The options are one file, $ROUTER_ROOT/var/run/dhcp-opts/portal.opts, in a
 * folder that the router's dnsmasq reads with --dhcp-optsdir. Each option is
 * one line CODE,"TEXT" for DHCPv4 or option6:CODE,"TEXT" for DHCPv6 (a text
 * option, sent to the clients that ask for the code; dnsmasq sends a DHCPv6
 * one on every interface where it serves a DHCPv6 range). Every change is written to a hidden temp file in the folder
 * (dnsmasq skips names beginning with a dot) and renamed over the file, under
 * an flock on the folder's ".lock", so dnsmasq never reads half a file.
 *
 * dnsmasq reads a new or changed file by itself (inotify), but it keeps what
 * it once read from the folder until it is reloaded, and a changed file only
 * adds to that. So when a change removes an option or replaces its text, the
 * dnsmasq named by $ROUTER_ROOT/var/run/dnsmasq.pid (its --pid-file) is told
 * to reload (SIGHUP, sent only when that process is a dnsmasq), which reads
 * the folder again from scratch.
 *
 * Codes are 1 to 254 for DHCPv4 and 1 to 65535 for DHCPv6; texts 1 to 255 bytes of printable ASCII without '"',
 * '\' and '#' (which dnsmasq's parser would read as syntax): nothing else
 * can reach the file. Thread-safe and process-safe. */
#ifndef PLATFORM_DHCP_OPTION_H
#define PLATFORM_DHCP_OPTION_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes dnsmasq hand out the text as option code, replacing the option's
 * text if it had one. 0 on success (also when nothing changed), -1 on a bad
 * code or text or when the file cannot be written (nothing changes then). */
int dhcp_option_set_text(int code, const char *text);

/* Stops handing out option code. 0 also when it was not there, -1 on a bad
 * code or when the file cannot be written. */
int dhcp_option_del(int code);

/* The same for DHCPv6 option code. */
int dhcp_option6_set_text(int code, const char *text);
int dhcp_option6_del(int code);

/* The folder to give dnsmasq as --dhcp-optsdir (below the root); 0 when it
 * fitted into out. */
int dhcp_option_dir(char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
