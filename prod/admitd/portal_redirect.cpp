/* The portal's address (alias and DNS answers), the URL white list, the
 * module's timers and the per-interface redirect settings. */
#include "portal.h"

#include "adapter.h"
#include "admitd.h"
#include "bounded_str.h"
#include "events.h"
#include "cfm.h"
#include "cjson_extras.h"
#include "dns_redirect.h"
#include "kick.h"
#include "km_portal.h"
#include "netif.h"
#include "online.h"
#include "portal_auth.h"
#include "prod_common_debug.h"
#include "redirect.h"
#include "vlan.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

/* Items of one interface document, as the module takes them. */
const size_t kItemsPerDocument = 10;

bool portal_is_ipv4(const char *text)
{
    // inet_pton takes four decimal parts only, so a short form such as "10.1" is refused.
    struct in_addr a;
    return inet_pton(AF_INET, text, &a) == 1;
}

/* Sends the items of one policy in documents of at most 10 items. */
void portal_send_items(const std::vector<std::string> &items, const char *url)
{
    // 23 items go out as three documents of 10, 10 and 3. A document that cannot be built or sent
    // is logged, and the remaining ones are still tried.
    for (size_t first = 0; first < items.size(); first += kItemsPerDocument) {
        cJSON *doc = cJSON_CreateObject();
        cJSON *array = doc ? cJSON_AddArrayToObject(doc, "InterfaceAuthInfo") : nullptr;
        if (!array) {
            PROD_DBG_ERR(PORTAL_LOG, "Failed to create json");
            cJSON_Delete(doc);
            continue;
        }
        for (size_t i = first; i < items.size() && i < first + kItemsPerDocument; i++)
            add_redirect_cfg_to_json(array, items[i].c_str(), url);
        PTRACE_JSON(doc);
        if (km_portal_add_interface_auth_info(doc) != 0)
            PROD_DBG_ERR(PORTAL_LOG, "km_portal_add_interface_auth_info failed!");
        // The document stays owned here whether the module took it or not.
        cJSON_Delete(doc);
    }
}

/* The interfaces a policy holds: for a wired binding its VLAN and the SSIDs
 * of the VLAN that have no binding of their own; for a wireless one its
 * SSID. In binding order. *failed is set when a VLAN or a binding count
 * could not be read: the items are then not the policy's. */
std::vector<std::string> portal_policy_items(int auth_id, db_result_t *bindings, db_table_t *vlan,
                                             db_table_t *inf, bool *failed)
{
    std::vector<std::string> items;
    struct list_head *pos;
    list_for_each(pos, &bindings->rows)
    {
        const db_row_t *b = list_entry(pos, db_row_t, link);
        if (b->values[PORTAL_INF_COL_AUTHID].i != auth_id)
            continue;
        const char *name = b->values[PORTAL_INF_COL_INF].s ? b->values[PORTAL_INF_COL_INF].s : "";
        if (b->values[PORTAL_INF_COL_WIRELESS].i) {
            items.push_back(name);
            continue;
        }
        db_row_t *v = vlan->find(vlan, VLAN_COL_NAME, db_str(name));
        if (!v) {
            if (db_last_error())
                *failed = true;
            else
                PROD_DBG_ERR(PORTAL_LOG, "find no vlan %s", name);
            continue;
        }
        items.push_back("vlan" + std::to_string(v->values[VLAN_COL_VID].i));
        const char *ssids = v->values[VLAN_COL_WIRELESSNAMES].s;
        std::string all = ssids ? ssids : "";
        size_t start = 0;
        while (start <= all.size()) {
            size_t end = all.find('\x01', start);
            if (end == std::string::npos)
                end = all.size();
            std::string ssid = all.substr(start, end - start);
            if (!ssid.empty() &&
                inf->count_by(inf, PORTAL_INF_COL_INF, db_str(ssid.c_str())) == 0) {
                if (db_last_error())
                    *failed = true;
                else
                    items.push_back(ssid);
            }
            start = end + 1;
        }
        free(v);
    }
    return items;
}

/* A sweep that could not read the online users or a policy: the users of
 * removed policies may still be admitted, so the maintenance run sweeps
 * again (portal_sweep_retry). Likewise a redirect rebuild or a URL white
 * list that could not read its tables, or whose batch the module did not
 * take: the module keeps what it held, and the maintenance run builds them
 * again. Bus thread only. */
bool g_sweep_pending;
bool g_redirect_pending;
bool g_white_url_pending;

/* All rows of a table; false when they could not be read (an empty table
 * is read). */
bool portal_read_all(db_table_t *tb, db_result_t *rows)
{
    return tb->all(tb, rows) || !db_last_error();
}

/* Withdraws the online users whose policy no longer exists and announces
 * the table once when anyone went. A policy that cannot be read is not
 * taken for a removed one. */
void portal_sweep_online(db_table_t *auth)
{
    EventReason why(EVENT_REASON_POLICY_REMOVED, "portal.rule.change");
    db_result_t users;
    db_result_init(&users);
    if (!g_online_tb->all(g_online_tb, &users) && db_last_error()) {
        PROD_DBG_ERR(PORTAL_LOG, "Cannot read the online users: the users of removed policies "
                                 "wait for the next sweep.");
        users.free(&users);
        g_sweep_pending = true;
        return;
    }
    bool failed = false, undeleted = false;
    int removed = 0;
    struct list_head *pos;
    list_for_each(pos, &users.rows)
    {
        const db_row_t *user = list_entry(pos, db_row_t, link);
        /* a user reported by another service (PPPoE, "auth.user.online")
         * came through no policy: no removed policy can take it away */
        int auth_id = user->values[AUTH_OL_COL_WEB_AUTH_ID].i;
        if (auth_id <= 0)
            continue;
        db_row_t *policy = auth->get(auth, auth_id);
        if (policy) {
            free(policy);
            continue;
        }
        if (db_last_error()) {
            failed = true;
            continue;
        }
        /* a row left by a failed delete is withdrawn again at the next sweep */
        if (!kick_online_user(user))
            undeleted = true;
        removed++;
    }
    users.free(&users);
    if (failed)
        PROD_DBG_ERR(PORTAL_LOG, "Cannot read the portal policies: their users wait for the next "
                                 "sweep.");
    if (undeleted)
        PROD_DBG_ERR(PORTAL_LOG, "Cannot delete the rows of removed policies' users: they wait "
                                 "for the next sweep.");
    g_sweep_pending = failed || undeleted;
    if (removed)
        sync_online_table();
}

} // namespace

void portal_sweep_retry(void)
{
    if (!g_sweep_pending && !g_redirect_pending && !g_white_url_pending)
        return;
    if (!portal_is_enable()) {
        /* the module is gone or going: the next start builds everything */
        g_sweep_pending = g_redirect_pending = g_white_url_pending = false;
        return;
    }
    if (g_white_url_pending)
        reset_url_white_list(nullptr, nullptr, 0);
    if (g_redirect_pending) {
        reset_redirect_cfg(nullptr, nullptr, 0); // sweeps as well
        return;
    }
    if (!g_sweep_pending)
        return;
    db_table_t *auth = get_portal_auth_table();
    if (!auth)
        return;
    auth->lock(auth);
    portal_sweep_online(auth);
    auth->unlock(auth);
}

int portal_hostname(int n, char *buf, size_t size)
{
    const char *key = n == 1 ? "portal.hostname1" : "portal.hostname2";
    const char *fallback = n == 1 ? PORTAL_HOSTNAME1_DEFAULT : PORTAL_HOSTNAME2_DEFAULT;
    char value[256] = "";
    // A setting that exists but is empty counts as unset.
    if (!GetValue(key, value) || value[0] == '\0')
        return str_copy(buf, size, fallback);
    return str_copy(buf, size, value);
}

void portal_interface_prepare(void)
{
    char ip[256] = "";
    GetValue("lan.portal_ip", ip);
    if (strlen(ip) < 7 || !portal_is_ipv4(ip))
        return;
    int rc = netif_alias_set(PORTAL_ALIAS, ip);
    if (rc != 0)
        PROD_DBG_ERR(PORTAL_LOG, "cannot give %s the address %s: %s", PORTAL_ALIAS, ip,
                     strerror(-rc));
    // Runs even when the alias could not be set; the two steps fail and are logged separately.
    for (int n = 1; n <= PORTAL_HOSTNAME_NUM; n++) {
        char host[256];
        portal_hostname(n, host, sizeof(host));
        // The old rule goes first, so that after a change of address the name does not keep its
        // former answer.
        del_dns_redirect_rule(host);
        if (add_dns_redirect_rule(host, ip) != 0)
            PROD_DBG_ERR(PORTAL_LOG, "cannot make %s answer %s", host, ip);
    }
}

void reset_url_white_list(char *type, void *data, unsigned int len)
{
    (void)type;
    (void)data;
    (void)len;
    /* the boards are read before the module is touched: a list that cannot
     * be read leaves the module's list as it is, rather than empty */
    db_table_t *boards = get_portal_board_table();
    db_result_t rows;
    db_result_init(&rows);
    if (boards && !portal_read_all(boards, &rows)) {
        PROD_DBG_ERR(PORTAL_LOG, "Cannot read the portal boards: the URL white list is kept "
                                 "until the next try.");
        rows.free(&rows);
        g_white_url_pending = true;
        return;
    }
    g_white_url_pending = false;
    cJSON *doc = cJSON_CreateObject();
    cJSON *kinds = doc ? cJSON_AddArrayToObject(doc, "Type") : nullptr;
    cJSON *urls = kinds ? cJSON_AddArrayToObject(doc, "Url") : nullptr;
    if (!urls || !cJSON_AddStringToArray(kinds, "Url")) {
        PROD_DBG_ERR(PORTAL_LOG, "Failed to create json");
        rows.free(&rows);
        cJSON_Delete(doc);
        return;
    }
    static const int kLinkCols[] = {PORTAL_COL_PIC_LINK1, PORTAL_COL_PIC_LINK2,
                                    PORTAL_COL_PIC_LINK3};
    int count = 0;
    struct list_head *pos;
    list_for_each(pos, &rows.rows)
    {
        const db_row_t *board = list_entry(pos, db_row_t, link);
        for (int n = 1; n <= 3; n++) {
            const char *link = board->values[kLinkCols[n - 1]].s;
            if (!pic_is_exit(2, board->id, n) || !link || link[0] == '\0')
                continue;
            if (cJSON_AddStringToArray(urls, link))
                count++;
            else
                PROD_DBG_ERR(PORTAL_LOG, "Failed to create json");
        }
    }
    rows.free(&rows);
    PTRACE_JSON(doc);
    /* the clear and the add are one change: no moment without the list */
    bool batched = kernel_batch_begin();
    if (km_portal_clear_white_list(doc) != 0)
        PROD_DBG_ERR(PORTAL_LOG, "km_portal_clear_white_list failed!");
    if (count > 0) {
        if (km_portal_add_white_list(doc) != 0)
            PROD_DBG_ERR(ADMITD_LOG, "km_portal_add_white_list failed!");
        PROD_DBG_DBG(ADMITD_LOG, "km_portal_add_white_list num: %d", count);
    }
    if (batched && !kernel_batch_end())
        g_white_url_pending = true;
    cJSON_Delete(doc);
}

void reset_global_cfg(char *type, void *data, unsigned int len)
{
    (void)type;
    (void)data;
    (void)len;
    // Both values are read anew on each call, so one handler serves both topics and the restart.
    int online_time = prod_cfm_get_int_val("portal.etime");
    int aging_time = prod_cfm_get_int_val("portal.agingTime");
    kernel_set_portal_global_cfg(online_time, aging_time);
}

void add_redirect_cfg_to_json(cJSON *rd_info_array, const char *ifname, const char *rd_url)
{
    // an address the module refuses would leave the interfaces unguarded:
    // without a usable setting the redirect server's default is used
    char ip[256] = "";
    GetValue("lan.portal_ip", ip);
    /* read whole: a longer value cut to 15 characters could be another
     * address ("192.168.100.2001" would become 192.168.100.200) */
    if (!portal_is_ipv4(ip))
        str_copy(ip, PORTAL_DEFAULT_IP);
    cJSON *item = cJSON_CreateObject();
    if (!item || !cJSON_AddItemToArray(rd_info_array, item)) {
        PROD_DBG_ERR(PORTAL_LOG, "Failed to create json");
        cJSON_Delete(item);
        return;
    }
    if (!cJSON_AddNumberToObject(item, "RedirectPort", REDIRECT_PORT) ||
        !cJSON_AddStringToObject(item, "Interface", ifname ? ifname : "") ||
        !cJSON_AddStringToObject(item, "Ip", ip) ||
        !cJSON_AddStringToObject(item, "Url", rd_url ? rd_url : "")) {
        PROD_DBG_ERR(PORTAL_LOG, "Failed to create json");
        cJSON_Delete(cJSON_DetachItemViaPointer(rd_info_array, item));
    }
}

namespace
{

/* The redirect items of one policy, and its login page. */
struct portal_policy_doc {
    std::string url;
    std::vector<std::string> items;
};

/* Reads the policies and their interfaces, then replaces the module's
 * redirect settings with them in one batch. false when a table could not
 * be read (logged; the module is not touched) or the module did not take
 * the batch (it then holds what it held). */
bool portal_redirect_rebuild(db_table_t *auth, db_table_t *vlan, db_table_t *inf)
{
    db_result_t policies, bindings;
    db_result_init(&policies);
    db_result_init(&bindings);
    bool failed = !portal_read_all(auth, &policies) || !portal_read_all(inf, &bindings);
    std::vector<portal_policy_doc> docs;
    struct list_head *pos;
    if (!failed) {
        list_for_each(pos, &policies.rows)
        {
            const db_row_t *policy = list_entry(pos, db_row_t, link);
            char url[64];
            str_fmt(url, sizeof(url), "%s?ID=%d",
                    get_portal_rd_url(policy->values[PORTAL_COL_AUTH_TYPE].i), policy->id);
            docs.push_back({url, portal_policy_items(policy->id, &bindings, vlan, inf, &failed)});
        }
    }
    policies.free(&policies);
    bindings.free(&bindings);
    if (failed) {
        PROD_DBG_ERR(PORTAL_LOG, "Cannot read the portal policies or their interfaces: the "
                                 "redirect settings are kept until the next try.");
        return false;
    }
    /* the clear and the adds are one change of the module: no guest passes
     * between them */
    bool batched = kernel_batch_begin();
    if (km_portal_clear_interface_auth_info() != 0)
        PROD_DBG_ERR(PORTAL_LOG, "km_portal_clear_interface_auth_info failed!");
    for (const portal_policy_doc &d : docs) {
        if (d.items.empty()) {
            PROD_DBG_ERR(PORTAL_LOG, "invalid interface num : %d", 0);
            continue;
        }
        portal_send_items(d.items, d.url.c_str());
    }
    return !batched || kernel_batch_end();
}

} // namespace

void reset_redirect_cfg(char *type, void *data, unsigned int len)
{
    (void)type;
    (void)data;
    (void)len;
    db_table_t *auth = get_portal_auth_table();
    db_table_t *vlan = get_vlan_table();
    db_table_t *inf = get_portal_interface_table();
    PROD_DBG_DBG(PORTAL_LOG, "rebuilding the redirect settings");
    if (!auth || !vlan || !inf)
        return;
    auth->lock(auth);
    vlan->lock(vlan);
    inf->lock(inf);
    g_redirect_pending = !portal_redirect_rebuild(auth, vlan, inf);
    /* whenever the portal is on, also with no policy or binding left: the
     * users of removed policies go */
    if (portal_is_enable())
        portal_sweep_online(auth);
    vlan->unlock(vlan);
    auth->unlock(auth);
    inf->unlock(inf);
}
