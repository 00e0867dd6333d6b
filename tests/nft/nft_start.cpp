// Starts the kernel portal backend that the root's settings name, prints the
// result's text and exits with its code, after stopping the backend again.
// The nftables tests run it where the backend must refuse to start.
#include "km_portal.h"

#include <stdio.h>

int main()
{
    int rc = km_portal_backend_start();
    printf("%s %s\n", km_portal_backend_name(), km_portal_strerror(rc));
    if (rc == KM_PORTAL_OK)
        km_portal_backend_stop();
    return rc;
}
