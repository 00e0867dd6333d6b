/* The portal's address (alias and DNS answers), the URL white list, the
 * module's timers and the per-interface redirect settings. */
#include "portal.h"

#include "adapter.h"
#include "admitd.h"
#include "bounded_str.h"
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
    struct in_addr a;
    return inet_pton(AF_INET, text, &a) == 1;
}

/* Sends the items of one policy in documents of at most 10 items. */
void portal_send_items(const std::vector<std::string> &items, const char *url)
{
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
        cJSON_Delete(doc);
    }
}

/* The interfaces a policy holds: for a wired binding its VLAN and the SSIDs
 * of the VLAN that have no binding of their own; for a wireless one its
 * SSID. In binding order. */
std::vector<std::string> portal_policy_items(int auth_id, db_result_t *bindings, db_table_t *vlan,
                                             db_table_t *inf)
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
            if (!ssid.empty() && inf->count_by(inf, PORTAL_INF_COL_INF, db_str(ssid.c_str())) == 0)
                items.push_back(ssid);
            start = end + 1;
        }
        free(v);
    }
    return items;
}

/* A sweep that could not read the online users or a policy: the users of
 * removed policies may still be admitted, so the maintenance run sweeps
 * again (portal_sweep_retry). Bus thread only. */
bool g_sweep_pending;

/* Withdraws the online users whose policy no longer exists and announces
 * the table once when anyone went. A policy that cannot be read is not
 * taken for a removed one. */
void portal_sweep_online(db_table_t *auth)
{
    db_result_t users;
    db_result_init(&users);
    if (!g_online_tb->all(g_online_tb, &users) && db_last_error()) {
        PROD_DBG_ERR(PORTAL_LOG, "Cannot read the online users: the users of removed policies "
                                 "wait for the next sweep.");
        users.free(&users);
        g_sweep_pending = true;
        return;
    }
    bool failed = false;
    int removed = 0;
    struct list_head *pos;
    list_for_each(pos, &users.rows)
    {
        const db_row_t *user = list_entry(pos, db_row_t, link);
        db_row_t *policy = auth->get(auth, user->values[AUTH_OL_COL_WEB_AUTH_ID].i);
        if (policy) {
            free(policy);
            continue;
        }
        if (db_last_error()) {
            failed = true;
            continue;
        }
        kick_online_user(user);
        removed++;
    }
    users.free(&users);
    if (failed)
        PROD_DBG_ERR(PORTAL_LOG, "Cannot read the portal policies: their users wait for the next "
                                 "sweep.");
    g_sweep_pending = failed;
    if (removed)
        sync_online_table();
}

} // namespace

void portal_sweep_retry(void)
{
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
    for (int n = 1; n <= PORTAL_HOSTNAME_NUM; n++) {
        char host[256];
        portal_hostname(n, host, sizeof(host));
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
    cJSON *doc = cJSON_CreateObject();
    cJSON *kinds = doc ? cJSON_AddArrayToObject(doc, "Type") : nullptr;
    cJSON *urls = kinds ? cJSON_AddArrayToObject(doc, "Url") : nullptr;
    if (!urls || !cJSON_AddStringToArray(kinds, "Url")) {
        PROD_DBG_ERR(PORTAL_LOG, "Failed to create json");
        cJSON_Delete(doc);
        return;
    }
    if (km_portal_clear_white_list(doc) != 0)
        PROD_DBG_ERR(PORTAL_LOG, "km_portal_clear_white_list failed!");

    db_table_t *boards = get_portal_board_table();
    db_result_t rows;
    db_result_init(&rows);
    if (!boards || !boards->all(boards, &rows)) {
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
    if (count > 0) {
        if (km_portal_add_white_list(doc) != 0)
            PROD_DBG_ERR(ADMITD_LOG, "km_portal_add_white_list failed!");
        PROD_DBG_DBG(ADMITD_LOG, "km_portal_add_white_list num: %d", count);
    }
    cJSON_Delete(doc);
}

void reset_global_cfg(char *type, void *data, unsigned int len)
{
    (void)type;
    (void)data;
    (void)len;
    int online_time = prod_cfm_get_int_val("portal.etime");
    int aging_time = prod_cfm_get_int_val("portal.agingTime");
    kernel_set_portal_global_cfg(online_time, aging_time);
}

void add_redirect_cfg_to_json(cJSON *rd_info_array, const char *ifname, const char *rd_url)
{
    // an address the module refuses would leave the interfaces unguarded:
    // without a usable setting the redirect server's default is used
    char ip[16] = "";
    GetValue("lan.portal_ip", ip);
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

    db_result_t policies, bindings;
    db_result_init(&policies);
    db_result_init(&bindings);
    /* read first: a failed read changes nothing, so the module keeps holding
     * what it holds (an empty table reads as no rows without an error); the
     * clear and the new items are one change of the module, with no moment
     * in which no interface is held */
    bool have_policies = auth->all(auth, &policies);
    bool read = have_policies || !db_last_error();
    bool have_bindings = read && inf->all(inf, &bindings);
    read = read && (have_bindings || !db_last_error());
    if (read) {
        int batch = km_portal_batch_begin();
        if (km_portal_clear_interface_auth_info() != 0)
            PROD_DBG_ERR(PORTAL_LOG, "km_portal_clear_interface_auth_info failed!");
        struct list_head *pos;
        list_for_each(pos, &policies.rows)
        {
            const db_row_t *policy = list_entry(pos, db_row_t, link);
            char url[64];
            str_fmt(url, sizeof(url), "%s?ID=%d",
                    get_portal_rd_url(policy->values[PORTAL_COL_AUTH_TYPE].i), policy->id);
            std::vector<std::string> items = portal_policy_items(policy->id, &bindings, vlan, inf);
            if (items.empty()) {
                PROD_DBG_ERR(PORTAL_LOG, "invalid interface num : %d", 0);
                continue;
            }
            portal_send_items(items, url);
        }
        if (batch == KM_PORTAL_OK && km_portal_batch_end() != KM_PORTAL_OK)
            PROD_DBG_ERR(PORTAL_LOG, "km_portal_batch_end failed!");
        policies.free(&policies);
        bindings.free(&bindings);
        if (have_policies && have_bindings)
            portal_sweep_online(auth);
    } else {
        PROD_DBG_ERR(PORTAL_LOG, "cannot read the portal policies or bindings: the redirect "
                                 "settings stay as they are");
        policies.free(&policies);
        bindings.free(&bindings);
    }
    vlan->unlock(vlan);
    auth->unlock(auth);
    inf->unlock(inf);
}
