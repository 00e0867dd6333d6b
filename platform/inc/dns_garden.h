/* The walled garden by host name: the white-listed URLs' domains, which the
 * router's dnsmasq resolves into the sets white_url (IPv4) and white_url6
 * (IPv6) of the nftables table "inet admitd" (dnsmasq's nftset= option).
 *
 * The domains are one file, $ROUTER_ROOT/var/run/dnsmasq.d/portal-garden.conf,
 * in a folder dnsmasq reads with --conf-dir, one line a domain:
 *
 *   nftset=/example.com/4#inet#admitd#white_url,6#inet#admitd#white_url6
 *
 * dnsmasq matches a domain and everything below it, and puts the addresses
 * of every answer it forwards for them into the sets (answers of its own,
 * from hosts files or --address, are not put). dnsmasq reads nftset= only
 * when it starts (a SIGHUP does not read the configuration again), so a
 * changed file restarts the dnsmasq named by $ROUTER_ROOT/var/run/dnsmasq.pid
 * (only when that process is a dnsmasq): it is ended with SIGTERM and started
 * again with its own command line. The file is written as the other rules
 * files are (rules_file.h).
 *
 * dnsmasq 2.90 puts the addresses without a time-out: the sets give each one
 * an hour from the answer that put it, and the file caps dnsmasq's cache at
 * an hour (max-cache-ttl=3600), since an answer from the cache does not put
 * its addresses again. */
#ifndef PLATFORM_DNS_GARDEN_H
#define PLATFORM_DNS_GARDEN_H

#include <string>
#include <vector>

/* The domain a white-listed URL names ("http://host:port/path",
 * "host/path", "host", with a leading "*." or "." for the domain and
 * everything below it: dnsmasq matches so anyway), in lower case; "" when
 * its host is no valid DNS name (labels of 1 to 63 letters, digits and '-',
 * not beginning or ending with '-', at most 253 bytes, and not all digits
 * and dots: an address is no name). */
std::string dns_garden_domain(const std::string &url);

/* Makes dnsmasq put the addresses of these domains (dns_garden_domain's) in
 * the sets, replacing the earlier list; restarts dnsmasq when the file
 * changed. 0 on success (also when nothing changed), -1 when the file cannot
 * be written or a domain is not valid (nothing changes then). */
int dns_garden_set(const std::vector<std::string> &domains);

/* Makes the dnsmasq of the pid file forget its cached answers (SIGHUP), so
 * that its next answer for each domain puts the addresses in the sets again:
 * for sets built anew, which lost what dnsmasq had put. 0 when it was told
 * or there is no dnsmasq to tell, -1 when the signal failed. */
int dns_garden_refresh();

/* The folder to give dnsmasq as --conf-dir (below the root). */
std::string dns_garden_dir();

#endif
