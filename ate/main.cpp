/*
 * Runs the test agent through ate_main and exits with its return value as status.
 */
#include "ate_agent.h"

int main()
{
    return ate_main();
}
