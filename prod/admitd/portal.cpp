/* The portal service: start-up, the module's restart, login forwarding,
 * temporary passes, offline events and the ARP announcement. */
#include "portal.h"

#include "account_events.h"
#include "adapter.h"
#include "admitd.h"
#include "auth.h"
#include "bounded_str.h"
#include "events.h"
#include "capi.h"
#include "cfm.h"
#include "email.h"
#include "km_module.h"
#include "km_portal.h"
#include "mesh_apply.h"
#include "netif.h"
#include "online_user.h"
#include "payload.h"
#include "portal_auth.h"
#include "portal_lookup.h"
#include "prod_common_debug.h"
#include "ravmsg.h"
#include "redirect.h"
#include "roaming.h"
#include "white_list.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

/* 1 after restart_service last brought the portal up, 0 after it took it
 * down. Bus thread only. */
int g_portal_inited = 0;

struct portal_subscription {
    const char *topic;
    ravmsg_handler_t handler;
};

/* The portal's topics, subscribed in this order before the core's. */
const portal_subscription kPortalSubscriptions[] = {
    {"portal.ssid.change", ssid_change_to_portal},
    {"portal.rule.change", portal_rule_change},
    {"portal.restart", restart_service},
    {"portal.reset.redirect", reset_redirect_cfg},
    {"portal.request.auth", portal_auth},
    {"portal.update.aging.time", reset_global_cfg},
    {"portal.update.online.time", reset_global_cfg},
    {"portal.temp.pass.ip", set_temp_pass_ip},
    {"portal.user.kick.ip", del_online_by_kernel},
    {"portal.update.white.url", reset_url_white_list},
};
// portal.h tells callers that ten topics are subscribed; adding or removing an entry stops the
// build here until the number is changed too.
static_assert(sizeof(kPortalSubscriptions) / sizeof(kPortalSubscriptions[0]) == 10);

/* "rmmod portal", then "insmod" of the /tmp copy when it may be trusted, or
 * else of the system copy. true when a copy loaded. */
bool portal_module_reload(void)
{
    int rc = km_module_unload();
    if (rc != KM_PORTAL_OK && rc != KM_PORTAL_ERR_ABSENT)
        PROD_DBG_ERR(PORTAL_LOG, "rmmod portal: %s", km_portal_strerror(rc));
    rc = km_module_load(PORTAL_MODULE_TMP_FILE, KM_MODULE_ROOT_ONLY);
    if (rc == KM_PORTAL_ERR_UNTRUSTED)
        PROD_DBG_ERR(PORTAL_LOG, "%s is not loaded: not a file of root's alone",
                     PORTAL_MODULE_TMP_FILE);
    if (rc == KM_PORTAL_OK)
        return true;
    rc = km_module_load(PORTAL_MODULE_FILE, KM_MODULE_ANY_FILE);
    if (rc != KM_PORTAL_OK) {
        PROD_DBG_ERR(PORTAL_LOG, "insmod %s: %s", PORTAL_MODULE_FILE, km_portal_strerror(rc));
        return false;
    }
    return true;
}

void portal_module_unload(void)
{
    // restart_service comes here at every start with the portal off, when usually nothing is
    // loaded, so an absent module is a debug line and not an error.
    int rc = km_module_unload();
    if (rc == KM_PORTAL_ERR_ABSENT)
        PROD_DBG_DBG(PORTAL_LOG, "rmmod portal: %s", km_portal_strerror(rc));
    else if (rc != KM_PORTAL_OK)
        PROD_DBG_ERR(PORTAL_LOG, "rmmod portal: %s", km_portal_strerror(rc));
}

/* The record without its second field (the password), for the log. */
void portal_auth_loggable(const char *record, char *out, size_t size)
{
    const char *first = strchr(record, '~');
    if (!first) {
        str_copy(out, size, record);
        return;
    }
    const char *second = strchr(first + 1, '~');
    str_fmt(out, size, "%.*s~%s", (int)(first - record), record, second ? second : "");
}

const char *portal_type_word(int type)
{
    switch (type) {
    case WEB_AUTH_TYPE_NO_PASSWORD:
        return "onekey";
    case WEB_AUTH_TYPE_SMS:
        return "sms";
    case WEB_AUTH_TYPE_EMAIL:
        return "email";
    // Any type without a case of its own ends here, so the record that portal_auth forwards has a
    // word in front whatever the policy table holds.
    default:
        return "Web";
    }
}

/* The "~"-separated fields of a record, empty ones included. */
std::vector<std::string> portal_fields(const char *record)
{
    std::vector<std::string> fields;
    for (const char *p = record;;) {
        const char *next = strchr(p, '~');
        fields.emplace_back(p, next ? (size_t)(next - p) : strlen(p));
        if (!next)
            return fields;
        p = next + 1;
    }
}

/* Publishes a text with its NUL, cut to 1023 bytes. */
void portal_publish(const char *topic, const char *text)
{
    // The length counts the NUL, so the receiver gets a terminated text. The cut itself is made by
    // the callers, which build the text in buffers of 1024 bytes; a new caller has to bound its
    // own.
    ravmsg_publish(topic, text, (unsigned int)strlen(text) + 1);
}

} // namespace

void portal_init(void)
{
    // A server that does not start is logged and start-up goes on, so one failure does not keep
    // the other services down.
    if (!kernel_start_portal_listener())
        PROD_DBG_ERR(PORTAL_LOG, "cannot start the kernel event listener");
    if (!redirect_start_servers())
        PROD_DBG_ERR(PORTAL_LOG, "cannot start the redirect servers");
    if (!capi_start_server())
        PROD_DBG_ERR(PORTAL_LOG, "cannot start the captive-portal API server");
    // Run before the portal's topics are subscribed: the first handler to be called already finds
    // g_portal_inited set to match the configuration.
    restart_service(nullptr, nullptr, 0);
    if (ravmsg_set_interval(1.5, portal_arping, nullptr) != 0)
        PROD_DBG_ERR(PORTAL_LOG, "cannot start the ARP timer");
    for (const portal_subscription &s : kPortalSubscriptions)
        ravmsg_subscribe(s.topic, s.handler);
}

void restart_service(char *type, void *data, unsigned int len)
{
    (void)data;
    (void)len;
    EventReason why(EVENT_REASON_RESTART, type ? type : "start");
    bool keep = online_keep_sessions();
    if (portal_is_enable()) {
        PROD_DBG_DBG(PORTAL_LOG, "portal on: reloading the module");
        /* one change of the module: the reload and every setting after it,
         * so that nobody held gets out while the settings come one by one */
        int batch = km_portal_batch_begin();
        if (batch != KM_PORTAL_OK)
            PROD_DBG_ERR(PORTAL_LOG, "km_portal_batch_begin failed: %s", km_portal_strerror(batch));
        bool loaded = portal_module_reload();
        // a freshly loaded module holds no timers
        reset_global_cfg(nullptr, nullptr, 0);
        reset_url_white_list(nullptr, nullptr, 0);
        kernel_enable_portal(1);
        auth_upd_white(nullptr, nullptr, 0);
        portal_interface_prepare();
        capi_follow_address();
        capi_dhcp_option_apply(1);
        reset_redirect_cfg(nullptr, nullptr, 0);
        /* sessions kept across a start go back into the same change, so
         * that no admitted guest is held for a moment either */
        online_keep_sessions_apply();
        if (batch == KM_PORTAL_OK && (batch = km_portal_batch_end()) != KM_PORTAL_OK)
            PROD_DBG_ERR(PORTAL_LOG, "km_portal_batch_end failed: %s", km_portal_strerror(batch));
        kernel_set_portal_reset_flag(1);
        /* without a module nobody is held: the next rule change loads
         * again */
        g_portal_inited = loaded ? 1 : 0;
    } else {
        PROD_DBG_DBG(PORTAL_LOG, "portal off: unloading the module");
        kernel_enable_portal(0);
        portal_module_unload();
        int rc = netif_alias_down(PORTAL_ALIAS);
        if (rc != 0)
            PROD_DBG_ERR(PORTAL_LOG, "cannot take %s down: %s", PORTAL_ALIAS, strerror(-rc));
        clean_auth_email_tb();
        capi_follow_address();
        capi_dhcp_option_apply(0);
        g_portal_inited = 0;
    }
    /* kept at a start-up with "portal.keep.sessions": re-applied above */
    if (!keep)
        auth_reset_accounts(nullptr, nullptr, 0);
    /* a restart of the portal logs every guest of the mesh out, as it
     * does on a router alone (not at start-up: that reset is this node's) */
    if (type)
        mesh_note_reset();
}

void portal_rule_change(char *type, void *data, unsigned int len)
{
    (void)type;
    (void)data;
    (void)len;
    // Going from off to on, the flag is still 0 and the restart loads the module; going from on to
    // off, the flag is 1 but the setting is not, and the restart unloads it. Only a portal that
    // was up and stays up takes the short path below, which spares the users a new login.
    if (!g_portal_inited || !portal_is_enable()) {
        restart_service(nullptr, nullptr, 0);
        return;
    }
    g_smsuser_tb->clear(g_smsuser_tb);
    g_emailuser_tb->clear(g_emailuser_tb);
    reset_redirect_cfg(nullptr, nullptr, 0);
}

int get_portal_auth_type(int id)
{
    db_table_t *tb = get_portal_auth_table();
    if (!tb)
        return WEB_AUTH_TYPE_MIN;
    db_row_t *row = tb->get(tb, id);
    if (!row)
        return WEB_AUTH_TYPE_MIN;
    // The row belongs to this function, so the type is copied out before the row is freed.
    int type = row->values[PORTAL_COL_AUTH_TYPE].i;
    free(row);
    return type;
}

void portal_auth(char *type, void *data, unsigned int len)
{
    (void)type;
    (void)len;
    const char *record = data ? static_cast<const char *>(data) : "";
    /* the sixth field, digits alone; each of the five before it holds at
     * least a character */
    std::vector<std::string> fields = portal_fields(record);
    bool whole = fields.size() >= 6;
    for (size_t i = 0; whole && i < 5; i++)
        whole = !fields[i].empty();
    int id = 0;
    if (!whole || !payload_int(fields[5].data(), fields[5].size(), &id)) {
        id = 0;
        char shown[1024];
        portal_auth_loggable(record, shown, sizeof(shown));
        PROD_DBG_ERR(ADMITD_LOG, "data %s", shown);
    }
    /* the client's own policy, where it can be found, is the only one it
     * may log in through: another would pick another type of login (a
     * one-key policy skips the code of an SMS one) */
    if (whole) {
        portal_lookup_t lookup;
        int own = portal_lookup_auth_id(fields[3].c_str(), &lookup);
        if (own > 0 && own != id) {
            PROD_DBG_ERR(ADMITD_LOG, "Login of %s names policy %d, but its policy is %d: refused.",
                         fields[3].c_str(), id, own);
            // the extra information as wide as the core reads it
            report_auth_result(fields[3].c_str(), AUTH_RES_PWD_ERR,
                               fields[4].substr(0, 99).c_str(), id);
            return;
        }
    }
    char msg[1024];
    str_fmt(msg, sizeof(msg), "%s~%s", portal_type_word(get_portal_auth_type(id)), record);
    portal_publish("auth.request.auth", msg);
}

void set_temp_pass_ip(char *type, void *data, unsigned int len)
{
    (void)type;
    (void)len;
    const char *ip = data ? static_cast<const char *>(data) : "";
    char mac[32] = "";
    online_station_mac(ip, mac, sizeof(mac));
    kernel_add_portal_user_temp(ip, mac);
}

void del_online_by_kernel(char *type, void *data, unsigned int len)
{
    (void)type;
    (void)len;
    kernel_event_handled();
    const char *ip = data ? static_cast<const char *>(data) : "";
    PROD_DBG_DBG(PORTAL_LOG, "kernel offline ip: %s", ip);
    char node[64];
    if (online_roamed_away(ip, node, sizeof(node))) {
        /* it left this node for another: still admitted in the mesh, and
         * admitted here again for what is left of its time, so that all
         * modules keep holding it; one whose time is up goes offline */
        if (online_readmit(ip)) {
            PROD_DBG_DBG(PORTAL_LOG, "%s is on node %s now: kept online", ip, node);
            event_roamed(ip, node);
            return;
        }
    }
    char msg[1024];
    str_fmt(msg, sizeof(msg), "portal~XXX~XXX~%s", ip);
    portal_publish("auth.user.offline", msg);
}

void portal_arping(void *arg)
{
    (void)arg;
    unsigned int addr = ifaddrs_get_interface_addr(PORTAL_ALIAS);
    if (prod_cfm_get_int_val("mesh.role") != MESH_ROLE_MPP ||
        prod_cfm_get_int_val("mesh.mode") != MESH_MODE_ROUTER || addr == 0)
        return;
    struct in_addr in;
    in.s_addr = addr;
    char ip[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &in, ip, sizeof(ip)))
        return;
    // every 1.5 s: a failure is logged once, until sending works again
    static int last_rc = 0;
    // The address is already in network byte order, as inet_ntop above expects; the call itself
    // takes the text form.
    int rc = netif_send_gratuitous_arp(PORTAL_BRIDGE, ip);
    if (rc != 0 && rc != last_rc)
        PROD_DBG_ERR(PORTAL_LOG, "cannot announce %s on %s: %s", ip, PORTAL_BRIDGE, strerror(-rc));
    // A change of error is logged as well: the results -1, -1, -2, 0, -2 write a line at the
    // first, third and fifth call.
    last_rc = rc;
}

void clean_auth_email_tb(void)
{
    db_table_t *tb = get_email_table();
    if (tb)
        tb->clear(tb);
}
