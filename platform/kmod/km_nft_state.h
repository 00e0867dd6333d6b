/* Internal: the module's state as the nftables table "inet admitd" holds it,
 * in the shape of the simulation's state document (km_portal_state_text).
 *
 * nft_state_doc reads nft's JSON listing of the table ("list table inet
 * admitd" with JSON output) and returns a new document (the caller deletes
 * it), or null when the text is no such listing. now is the system uptime in
 * seconds, the clock of "Since" and "Until". Only what the table holds is
 * shown:
 *
 *   "Present"     true (a listing means the table is there)
 *   "Enabled"     whether the holding rules are in place ("gate" has rules:
 *                 the portal on with at least one interface)
 *   "AgingTime"   the time-out of the rule of "activity"; 0 without one
 *   "WhiteList"   "Mac" and "Ip" from white_mac and white_ip; the table holds
 *                 no URLs, only their hosts' addresses: "UrlAddresses"
 *   "AuthUsers"   {"Ip", "Mac", "ExpireTime", "Since", "Until"} from auth_users
 *                 (IPv4 . MAC) and auth_ips (the IPv4 alone: no "Mac");
 *                 "ExpireTime" is the time-out the element got when it was
 *                 last (re)applied, "Until" its end;
 *                 an element without a time-out has only "Ip" and "Mac" (admitted
 *                 without limit, or for longer than nftables' longest
 *                 time-out)
 *   "TempUsers"   {"Ip", "Mac", "Since", "Until"} from temp_users and temp_ips
 *   "Interfaces"  while Enabled: {"RedirectPort", "Interface" (the Linux
 *                 interface), "Ip"} from the redirect rules of "intercept"
 *
 * Access-point authentication, the global online time, the redirect URLs,
 * the listener and the simulation's own keys are not in the table and are
 * left out. */
#ifndef PLATFORM_KM_NFT_STATE_H
#define PLATFORM_KM_NFT_STATE_H

#include <cjson/cJSON.h>

#include <string>

namespace kmod
{

cJSON *nft_state_doc(const std::string &listing, long long now);

} // namespace kmod

#endif
