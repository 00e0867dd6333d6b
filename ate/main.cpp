#include "ate_agent.h"
#include "program_args.h"

namespace
{

const char kUsage[] =
    "usage: ate [--help | --version]\n"
    "The factory test agent: encrypted commands of the test station over UDP on\n"
    "port 7329 of the LAN address. It takes no arguments: its settings come from\n"
    "the configuration store, and its files live below $ROUTER_ROOT (\"/\" when\n"
    "unset), its message key in etc/ate/message.key there (docs/ate.md).\n";

} // namespace

int main(int argc, char **argv)
{
    /* before anything is opened, locked or served */
    int args = program_args(argc, argv, "ate", ATE_VERSION, kUsage);
    if (args >= 0)
        return args;
    return ate_main();
}
