/* Local DNS answers for chosen host names ("DNS redirect rules").
 *
 * The rules are one hosts file, $ROUTER_ROOT/var/run/dns-redirect/portal.hosts,
 * in a folder that the router's dnsmasq reads with --hostsdir and watches:
 * every change is written to a hidden temp file in the folder (dnsmasq skips
 * names beginning with a dot) and renamed over the file, so dnsmasq sees the
 * old rules or the new ones, never half a file, and reloads by itself.
 * Each rule is one line "ADDRESS HOST".
 *
 * Host names must be DNS names (letters, digits, '-', '.' and '_', at most
 * 253 characters), addresses dotted IPv4: nothing else can reach the file.
 * Thread-safe and process-safe (an flock on the folder's ".lock"). */
#ifndef PLATFORM_DNS_REDIRECT_H
#define PLATFORM_DNS_REDIRECT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the local DNS server answer host with the address, replacing the
 * host's rule if it had one. 0 on success, -1 on a bad name or address or
 * when the file cannot be written (nothing changes then). */
int add_dns_redirect_rule(const char *host, const char *address);

/* Removes the host's rule; 0 also when it had none, -1 on a bad name or when
 * the file cannot be written. */
int del_dns_redirect_rule(const char *host);

/* The folder to give dnsmasq as --hostsdir (below the root); 0 when it
 * fitted into out. */
int dns_redirect_hostsdir(char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
