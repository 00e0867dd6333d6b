/* nft-remove: the operator's way to give the nftables table up. The table
 * outlives admitd (a stop leaves it holding, as a crash does), so a portal
 * that is given up while admitd is not running keeps holding its guests
 * until this removes it. While admitd runs it would build the table again
 * at once: then the portal is switched off instead, and admitd removes it. */
#include "ctl.h"

#include "km_portal.h"

#include <string.h>

#include <cjson/cJSON.h>

namespace ctl
{

int cmd_nft_remove(const Options &o, const Args &args)
{
    if (!args.empty())
        return usage_error(o, "nft-remove takes no arguments");
    if (strcmp(km_portal_backend_name(), "nft") != 0)
        return fail(o, EXIT_REFUSED,
                    std::string("the portal module's backend is \"") + km_portal_backend_name() +
                        "\", not nftables: there is no table to remove");
    LockState lock = admitd_lock_state();
    if (lock != LOCK_FREE)
        return fail(o, EXIT_REFUSED,
                    lock == LOCK_HELD ? "admitd is running and would build the table again: "
                                        "switch the portal off (admitd then removes the table) "
                                        "or stop admitd first"
                                      : "cannot tell whether admitd is running (" +
                                            admitd_lock_path() + "): nothing removed");
    int rc = km_portal_backend_remove();
    if (rc != KM_PORTAL_OK)
        return fail(o, EXIT_SYSTEM,
                    std::string("the table inet admitd cannot be removed: ") +
                        km_portal_strerror(rc));
    if (o.json) {
        cJSON *doc = cJSON_CreateObject();
        cJSON_AddBoolToObject(doc, "removed", 1);
        print_json(doc);
    } else {
        printf("the table inet admitd is removed: nobody is held any more\n");
    }
    return EXIT_DONE;
}

} // namespace ctl
