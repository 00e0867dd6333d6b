/*
 * Rebuilds both white lists from the store and hands them to the kernel module as whole lists.
 * auth_upd_white sorts the enabled entries into a local white_lists_t and sends those that are
 * neither IP nor MAC through auth_upd_hostname_white, which turns a name into client MACs. A
 * find_all that ends in a store error sets failed, and the push is then skipped. upd_hostname runs
 * the same rebuild after a host-name change.
 */
#include "white_list.h"

#include "adapter.h"
#include "admitd.h"
#include "payload.h"
#include "print.h"
#include "prod_common_debug.h"
#include "ravmsg.h"
#include "sys.h"
#include "usermgr.h"
#include "white.h"

#include <stdio.h>

namespace
{

void append_client_macs(white_lists_t *lists, db_table_t *clients, int col, const char *value)
{
    db_result_t found;
    db_result_init(&found);
    // A false result alone is no failure, since a name may match no client; db_last_error tells
    // that case from a broken read.
    if (!clients->find_all(clients, col, db_str(value), &found) && db_last_error())
        lists->failed = true;
    struct list_head *pos;
    list_for_each(pos, &found.rows)
    {
        const char *mac = list_entry(pos, db_row_t, link)->values[USERMGR_COL_MAC].s;
        // The text is copied into a std::string because the rows are released below, before the
        // lists are pushed.
        if (mac)
            lists->macs.emplace_back(mac);
    }
    found.free(&found);
}

// The pointers borrow from texts, so take them only once the list is complete: adding a string
// later could leave them dangling.
std::vector<const char *> pointers(const std::vector<std::string> &texts)
{
    std::vector<const char *> out;
    for (const std::string &t : texts)
        out.push_back(t.c_str());
    return out;
}

} // namespace

void auth_upd_hostname_white(white_lists_t *lists, const db_row_t *row)
{
    db_table_t *clients = get_usermgr_table();
    const char *name = row->values[AUTH_WHITE_COL_ADDR].s;
    if (!clients || !name)
        return;
    append_client_macs(lists, clients, USERMGR_COL_HOSTNAME, name);
    append_client_macs(lists, clients, USERMGR_COL_REMARK, name);
}

void auth_upd_white(char *type, void *data, unsigned int len)
{
    // upd_hostname passes a null type so that nothing is relayed here; it relays its own message
    // itself.
    if (type)
        mesh_sync_msg(type, data, len);
    db_result_t entries;
    db_result_init(&entries);
    /* no enabled entry is an answer too: the kernel's lists are emptied; a
     * failed read is none, and leaves them */
    white_lists_t lists;
    if (!g_white_tb->find_all(g_white_tb, AUTH_WHITE_COL_ENABLED, db_int(1), &entries) &&
        db_last_error())
        lists.failed = true;
    struct list_head *pos;
    list_for_each(pos, &entries.rows)
    {
        const db_row_t *row = list_entry(pos, db_row_t, link);
        const char *addr = row->values[AUTH_WHITE_COL_ADDR].s;
        switch (row->values[AUTH_WHITE_COL_TYPE].i) {
        case AUTH_WHITE_IP:
            if (addr)
                lists.ips.emplace_back(addr);
            break;
        case AUTH_WHITE_MAC:
            if (addr)
                lists.macs.emplace_back(addr);
            break;
        // Any type other than 1 or 2 is treated as a host name, not just AUTH_WHITE_HOSTNAME.
        default:
            auth_upd_hostname_white(&lists, row);
            break;
        }
    }
    // Freed before the failed check so that both ways out release the rows.
    entries.free(&entries);
    if (lists.failed) {
        PROD_DBG_ERR(ADMITD_LOG, "Cannot read the white list: the module keeps its lists.");
        return;
    }
    std::vector<const char *> ips = pointers(lists.ips), macs = pointers(lists.macs);
    kernel_upd_white_ip(ips.data(), (int)ips.size());
    kernel_upd_white_mac(macs.data(), (int)macs.size());
}

void upd_hostname(char *type, void *data, unsigned int len)
{
    hostname_msg_t update;
    if (payload_hostname(static_cast<const char *>(data), &update)) {
        long long start = get_now_ms();
        auth_upd_white(nullptr, nullptr, 0);
        unsigned long long took = (unsigned long long)(get_now_ms() - start);
        // A rebuild of 3250 ms is traced as "3.250s"; one of exactly 3000 ms is not traced.
        if (took > 3000)
            console_trace(PRINT_BG_BLACK, PRINT_FG_YELLOW, __LINE__, "upd_hostname",
                          "upd_hostname costs %llu.%03llus.", took / 1000, took % 1000);
    }
    mesh_sync_msg(type, data, len);
}
