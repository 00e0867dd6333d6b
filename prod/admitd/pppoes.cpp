/*
 * Reports PPPoE as enabled only when the "pppoeserver.info" setting begins with '1'.
 */
#include "admitd.h"

#include "cfm.h"

#include <string.h>

int pppoes_is_enabled(void)
{
    char info[1024];
    memset(info, 0, sizeof(info));
    GetValue("pppoeserver.info", info);
    return info[0] == '1';
}
