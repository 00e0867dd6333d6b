/* cfm: reads and writes the configuration store and the factory settings
 * area of the root in $ROUTER_ROOT.
 *
 *   cfm [-f] get KEY         print the value (exit 1 when unset)
 *   cfm [-f] set KEY VALUE   set (uncommitted until "commit")
 *   cfm [-f] unset KEY
 *   cfm [-f] list            KEY=VALUE lines, "*" before uncommitted keys
 *   cfm [-f] commit
 *   cfm default KEY VALUE    record the factory default of a key
 *   cfm restore              bring back the recorded defaults
 *
 * -f works on the factory settings area instead of the configuration. */
#include "cfm.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

int usage()
{
    fprintf(stderr, "usage: cfm [-f] get KEY | set KEY VALUE | unset KEY | list | commit\n"
                    "       cfm default KEY VALUE | restore\n");
    return 2;
}

void print_entry(const char *key, const char *value, int dirty, void *)
{
    printf("%s%s=%s\n", dirty ? "*" : "", key, value);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    cfm_store_t store = CFM_STORE_CONFIG;
    if (!args.empty() && args[0] == "-f") {
        store = CFM_STORE_FACTORY;
        args.erase(args.begin());
    }
    if (args.empty())
        return usage();
    const std::string &cmd = args[0];
    if (cmd == "get" && args.size() == 2) {
        std::vector<char> buf(65536);
        if (!cfm_get(store, args[1].c_str(), buf.data(), buf.size()))
            return 1;
        printf("%s\n", buf.data());
        return 0;
    }
    if (cmd == "set" && args.size() == 3)
        return cfm_set(store, args[1].c_str(), args[2].c_str()) == 0 ? 0 : 1;
    if (cmd == "unset" && args.size() == 2)
        return cfm_unset(store, args[1].c_str()) == 0 ? 0 : 1;
    if (cmd == "list" && args.size() == 1)
        return cfm_list(store, print_entry, nullptr) >= 0 ? 0 : 1;
    if (cmd == "commit" && args.size() == 1)
        return cfm_commit(store) == 0 ? 0 : 1;
    if (cmd == "default" && args.size() == 3 && store == CFM_STORE_CONFIG)
        return cfms_set_default_cfg(args[1].c_str(), args[2].c_str()) < 0 ? 1 : 0;
    if (cmd == "restore" && args.size() == 1 && store == CFM_STORE_CONFIG)
        return cfm_restore_defaults() == 0 ? 0 : 1;
    return usage();
}
