/* The portal service of admitd: brings the kernel portal module up or down
 * to match the configuration, answers the portal's own bus topics, keeps the
 * module's URL white list, timers and per-interface redirect settings in step
 * with the tables, and follows SSID changes of the mesh.
 *
 * portal.cpp holds the start-up, the restart and the event handlers;
 * portal_redirect.cpp the portal address, the URL white list, the timers and
 * the redirect rebuild; portal_ssid.cpp the SSID change. Everything runs on
 * admitd's bus thread (or during start-up on the same thread, before the bus
 * loop). Lines are logged under the module "portal" unless said otherwise. */
#ifndef ADMITD_PORTAL_H
#define ADMITD_PORTAL_H

#include <cjson/cJSON.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PORTAL_LOG "portal"

/* The alias that carries the portal address, and its bridge. */
#define PORTAL_ALIAS "br0:pt"
#define PORTAL_BRIDGE "br0"

/* Module files: the system copy, and a copy under /tmp that is loaded first
 * when it is a regular file owned by root and writable by nobody else. */
#define PORTAL_MODULE_FILE "/lib/modules/portal.ko"
#define PORTAL_MODULE_TMP_FILE "/tmp/portal.ko"

/* "mesh.role" and "mesh.mode": the gratuitous ARP goes out only on the mesh
 * root in router mode. */
enum { MESH_ROLE_MPP = 0, MESH_ROLE_MAP = 1 };
enum { MESH_MODE_ROUTER = 0, MESH_MODE_AP = 1 };

/* The two host names that local DNS answers with the portal address: the
 * settings "portal.hostname1" and "portal.hostname2", these when unset. */
#define PORTAL_HOSTNAME1_DEFAULT "portal.lan"
#define PORTAL_HOSTNAME2_DEFAULT "login.portal.lan"
#define PORTAL_HOSTNAME_NUM 2

/* Starts the kernel event listener, the two redirect servers and the
 * captive-portal API server (capi.h), brings the module in line with the
 * configuration (restart_service), registers the 1.5-second ARP timer and
 * subscribes the portal's ten topics. Called once by
 * initialize, after the white lists, the online reset and the account cache,
 * and before the core subscribes its own topics. */
void portal_init(void);

/* Bus handlers (topic, payload, length); also called with no message. */
/* "portal.restart": reloads the module and rebuilds its whole configuration
 * when the portal is enabled, unloads it when disabled; hands out or
 * withdraws the API's DHCP option accordingly; logs everyone out. */
void restart_service(char *type, void *data, unsigned int len);
/* "portal.rule.change": a full restart when the portal is down or now
 * disabled; otherwise empties the code tables and rebuilds the redirect
 * settings, keeping the module and its admitted users. */
void portal_rule_change(char *type, void *data, unsigned int len);
/* "portal.request.auth": forwards the login record on "auth.request.auth"
 * with the policy's type word in front. The auth id (the sixth field) is
 * read strictly: anything but digits alone is id 0 (logged). A login that
 * names another policy than the client's own, where that can be found
 * (portal_lookup_auth_id), is not forwarded: the form handler gets 3. */
void portal_auth(char *type, void *data, unsigned int len);
/* "portal.temp.pass.ip": temporary pass for the IP text. */
void set_temp_pass_ip(char *type, void *data, unsigned int len);
/* "portal.user.kick.ip": the module's offline event becomes an offline
 * notice, "auth.user.offline" "portal~XXX~XXX~IP". */
void del_online_by_kernel(char *type, void *data, unsigned int len);

/* The 1.5-second timer: one gratuitous ARP for the alias's address on the
 * bridge, on the mesh root in router mode only. arg is ignored. */
void portal_arping(void *arg);

/* Empties the e-mail code table (nothing when it cannot be opened). */
void clean_auth_email_tb(void);

/* The "portal-type" of policy id, WEB_AUTH_TYPE_MIN (0) when there is none. */
int get_portal_auth_type(int id);

/* Gives the alias "lan.portal_ip" (when it is a dotted IPv4 address of at
 * least 7 characters) and makes local DNS answer both host names with it. */
void portal_interface_prepare(void);
/* Writes the portal's host name n (1 or 2) into buf: the setting, or its
 * default when unset. 0 when it fitted. */
int portal_hostname(int n, char *buf, size_t size);

/* "portal.update.white.url" (payload ignored): the module's URL white list
 * becomes the links of the board pictures that exist, in one batch. Boards
 * that cannot be read leave the list as it is (logged), until the next try
 * (portal_sweep_retry). */
void reset_url_white_list(char *type, void *data, unsigned int len);
/* "portal.update.aging.time", "portal.update.online.time" (payload ignored),
 * and after every load of the module: "portal.etime" and "portal.agingTime"
 * to the module. */
void reset_global_cfg(char *type, void *data, unsigned int len);
/* "portal.reset.redirect" (payload ignored): reads the policies and their
 * interfaces, then clears the module's redirect settings and sends those of
 * every policy (in documents of at most 10 items), all in one batch; tables
 * that cannot be read change nothing (logged) until the next try. Then,
 * whenever the portal is on, withdraws the online users whose policy is
 * gone (users of no policy, web_auth_id 0, stay). */
void reset_redirect_cfg(char *type, void *data, unsigned int len);
/* Does again what the last redirect rebuild, URL white list or sweep of the
 * users of removed policies could not (a failed read, a batch the module
 * did not take); nothing otherwise, and nothing but forgetting it when the
 * portal is off. The maintenance run calls it. */
void portal_sweep_retry(void);
/* Appends one redirect item for ifname with the login page rd_url to the
 * "InterfaceAuthInfo" array. */
void add_redirect_cfg_to_json(cJSON *rd_info_array, const char *ifname, const char *rd_url);

/* "portal.ssid.change" (payload ignored): deletes the policies of wireless
 * bindings whose SSID no node of the mesh reports any more (when
 * "portal.auth.init" is 0), then applies the change (portal_rule_change). */
void ssid_change_to_portal(char *type, void *data, unsigned int len);

#ifdef __cplusplus
}
#endif

#endif
