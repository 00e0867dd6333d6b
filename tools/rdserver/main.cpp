/* rdserver: runs the two redirect servers of admitd (4433 and 443) in the
 * foreground until it is ended by a signal.
 *
 *   rdserver [--max-conns N] [--max-header N] [--idle-ms N]
 *
 * The descriptor limit is raised to the hard limit and the setting
 * "portal.redirect.client_conns" read, as in admitd. The portal tables are
 * opened first, so that they exist for whoever arranges rows in them.
 * "rdserver: ready" on standard output says both ports accept connections.
 * SIGTERM or SIGINT ends it with status 0; in a sanitizer build a leak check
 * runs first and fails the exit when memory was lost. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "foreground.h"
#include "https.h"
#include "mesh/sta.h"
#include "portal_auth.h"
#include "redirect.h"
#include "sys.h"

namespace
{

int usage()
{
    fprintf(stderr, "usage: rdserver [--max-conns N] [--max-header N] [--idle-ms N]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    /* As admitd does: one arena for the threads' memory, and the servers
     * size their connection tables from the descriptor limit. */
    system_share_malloc_arena();
    system_raise_fd_limit();
    https_limits_t lim;
    https_get_limits(&lim);
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc)
            return usage();
        int v = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--max-conns") == 0)
            lim.max_conns = v;
        else if (strcmp(argv[i], "--max-header") == 0)
            lim.max_header = v;
        else if (strcmp(argv[i], "--idle-ms") == 0)
            lim.idle_ms = v;
        else
            return usage();
    }
    https_set_limits(&lim);

    /* The server threads inherit the blocked set: only this thread takes
     * the signals that end the program. */
    foreground_block_stop_signals();

    if (!get_portal_auth_table() || !get_portal_interface_table() || !get_mesh_sta_table()) {
        fprintf(stderr, "rdserver: cannot open the portal tables\n");
        return 1;
    }
    if (!redirect_start_servers()) {
        fprintf(stderr, "rdserver: cannot start the servers\n");
        return 1;
    }
    /* The servers stop only by failing to set up; then this waits forever
     * and the test sees the ports closed. */
    if (foreground_wait_ports({REDIRECT_PORT, HTTPS2HTTP_PORT})) {
        printf("rdserver: ready\n");
        fflush(stdout);
    }
    foreground_wait_and_exit();
}
