/* SSID changes of the mesh: policies bound to SSIDs that no node reports any
 * more are deleted, and the change is applied. */
#include "portal.h"

#include "bounded_str.h"
#include "cfm.h"
#include "mesh/map.h"
#include "portal_auth.h"
#include "prod_common_debug.h"

#include <errno.h>
#include <string.h>

#include <string>

namespace
{

void ssid_change_failed(int err)
{
    char text[128];
    PROD_DBG_ERR(PORTAL_LOG, "Failed(%d) to ssid_change_to_portal fail, %s.", err,
                 strerror_r(err, text, sizeof(text)));
}

/* Every node's "map-ssids" after a leading 0x01: each enabled name then
 * stands framed by 0x01 on both sides. Sized by what was fetched, so no
 * value is cut. */
std::string ssid_enabled_list(db_result_t *nodes)
{
    std::string list = "\x01";
    struct list_head *pos;
    list_for_each(pos, &nodes->rows)
    {
        const char *ssids = list_entry(pos, db_row_t, link)->values[MAP_COL_ENABLED_SSIDS].s;
        if (ssids && ssids[0])
            list += ssids;
    }
    return list;
}

} // namespace

void ssid_change_to_portal(char *type, void *data, unsigned int len)
{
    (void)type;
    (void)data;
    (void)len;
    db_table_t *map = get_mesh_map_table();
    db_table_t *auth = get_portal_auth_table();
    db_table_t *inf = get_portal_interface_table();
    if (!map || !auth || !inf) {
        ssid_change_failed(errno ? errno : EIO);
        return;
    }
    db_result_t nodes, policies, bindings;
    db_result_init(&nodes);
    db_result_init(&policies);
    db_result_init(&bindings);
    errno = 0;
    // an empty node table ends here too: with no node known, no SSID can be
    // said to be gone, and nothing is deleted
    if (!map->all(map, &nodes) || !auth->all(auth, &policies) || !inf->all(inf, &bindings)) {
        ssid_change_failed(errno ? errno : ENODATA);
        nodes.free(&nodes);
        policies.free(&policies);
        bindings.free(&bindings);
        return;
    }
    std::string enabled = ssid_enabled_list(&nodes);
    bool delete_policies = prod_cfm_get_int_val("portal.auth.init") == 0;
    int changes = 0;
    struct list_head *p, *b;
    list_for_each(p, &policies.rows)
    {
        int auth_id = list_entry(p, db_row_t, link)->id;
        list_for_each(b, &bindings.rows)
        {
            const db_row_t *binding = list_entry(b, db_row_t, link);
            if (binding->values[PORTAL_INF_COL_AUTHID].i != auth_id ||
                !binding->values[PORTAL_INF_COL_WIRELESS].i)
                continue;
            const char *ssid = binding->values[PORTAL_INF_COL_INF].s;
            char needle[64];
            str_fmt(needle, sizeof(needle), "\x01%s\x01", ssid ? ssid : "");
            if (enabled.find(needle) != std::string::npos)
                continue;
            errno = 0;
            if (delete_policies && !auth->del(auth, auth_id)) {
                int err = errno ? errno : ENOENT;
                char text[128];
                PROD_DBG_ERR(PORTAL_LOG, "Failed(%d) to del portal table id %d fail, %s.", err,
                             auth_id, strerror_r(err, text, sizeof(text)));
            }
            changes++;
        }
    }
    nodes.free(&nodes);
    policies.free(&policies);
    bindings.free(&bindings);
    if (changes > 0)
        portal_rule_change(nullptr, nullptr, 0);
}
