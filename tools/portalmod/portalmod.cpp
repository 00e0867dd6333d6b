/* portalmod: shows and drives the simulated kernel portal module of the root
 * in $ROUTER_ROOT, and refuses to while the setting portal.module.backend
 * picks another backend. See docs/portal-module.md. */
#include "km_portal.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace
{

// EXIT_OK has to stay 0, because main treats a non-zero value from check_backend() as a reason to
// stop.
enum {
    EXIT_OK = 0,
    EXIT_USAGE = 1,
    EXIT_ABSENT = 2,
    EXIT_NO_LISTENER = 3,
    EXIT_FAILED = 4,
};

void usage(FILE *out)
{
    fputs(
        "usage: portalmod show\n"
        "       portalmod offline IP           client IP went offline (drops it, sends the event)\n"
        "       portalmod event --ip TEXT      event whose \"Ip\" is TEXT, unchecked\n"
        "       portalmod event --no-ip        event without \"Ip\"\n"
        "       portalmod event --empty-ip     event with an empty \"Ip\"\n"
        "       portalmod event --raw TEXT     TEXT as the whole datagram\n"
        "       portalmod absent | present | reload\n"
        "       portalmod fail OPERATION       make km_portal_OPERATION fail (as enable, "
        "add_white_list)\n"
        "       portalmod heal [OPERATION]     undo fail (all operations when none is named)\n",
        out);
}

// Callers see fewer statuses than the module has error codes: a code without its own case ends as
// EXIT_FAILED, so a newly added error still gives a non-zero status.
int exit_code(int rc)
{
    switch (rc) {
    case KM_PORTAL_OK:
        return EXIT_OK;
    case KM_PORTAL_ERR_ABSENT:
        return EXIT_ABSENT;
    case KM_PORTAL_ERR_NO_LISTENER:
        return EXIT_NO_LISTENER;
    default:
        return EXIT_FAILED;
    }
}

// Common tail of the commands: a failure is named on standard error, success prints nothing, and
// the return value can go straight back from main.
int report(const char *what, int rc)
{
    if (rc != KM_PORTAL_OK)
        fprintf(stderr, "portalmod: %s: %s\n", what, km_portal_strerror(rc));
    return exit_code(rc);
}

/* An event document with the given "Ip" (none when ip is null). */
int send_event_with_ip(const char *ip)
{
    cJSON *doc = cJSON_CreateObject();
    char *text = nullptr;
    if (doc && cJSON_AddStringToObject(doc, "Type", "offline") &&
        (!ip || cJSON_AddStringToObject(doc, "Ip", ip)))
        text = cJSON_PrintUnformatted(doc);
    // The printed text is an allocation of its own and outlives the tree. cJSON_Delete accepts
    // null, so a failed creation needs no branch.
    cJSON_Delete(doc);
    if (!text) {
        fputs("portalmod: out of memory\n", stderr);
        return EXIT_FAILED;
    }
    int rc = km_sim_send_event(text, strlen(text));
    cJSON_free(text);
    return report("event", rc);
}

/* The simulated module is the one in use only when the setting picks it;
 * with another backend its state is nobody's and driving it does nothing,
 * so every command refuses. EXIT_OK when the simulation is in use. */
int check_backend()
{
    std::string name = km_portal_backend_name();
    if (name == "sim")
        return EXIT_OK;
    if (name == "unknown")
        fputs("portalmod: the setting portal.module.backend names no backend (\"sim\" or "
              "\"nft\"); portalmod drives only the simulated module\n",
              stderr);
    else
        fprintf(stderr,
                "portalmod: the setting portal.module.backend picks the \"%s\" backend; "
                "portalmod drives only the simulated module, which is not in use (admitctl "
                "status shows the module in use)\n",
                name.c_str());
    return EXIT_FAILED;
}

int cmd_show()
{
    char *text = nullptr;
    // text starts as null, so the free below is harmless when the call fails without setting it.
    int rc = km_sim_state_text(&text);
    if (rc == KM_PORTAL_OK)
        printf("%s\n", text);
    free(text);
    return report("show", rc);
}

int cmd_event(int argc, char **argv)
{
    // argc and argv hold just the words after "event". Each form checks its exact count, so a
    // missing TEXT or a surplus word ends in the usage text.
    if (argc == 1 && strcmp(argv[0], "--no-ip") == 0)
        return send_event_with_ip(nullptr);
    if (argc == 1 && strcmp(argv[0], "--empty-ip") == 0)
        return send_event_with_ip("");
    if (argc == 2 && strcmp(argv[0], "--ip") == 0)
        return send_event_with_ip(argv[1]);
    // The bytes go out as typed, without passing through cJSON, so a malformed document can be
    // sent too.
    if (argc == 2 && strcmp(argv[0], "--raw") == 0)
        return report("event", km_sim_send_event(argv[1], strlen(argv[1])));
    usage(stderr);
    return EXIT_USAGE;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        usage(stderr);
        return EXIT_USAGE;
    }
    std::string cmd = argv[1];
    // Help is answered before the backend check and therefore works whichever backend is set.
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        usage(stdout);
        return EXIT_OK;
    }
    // This runs before the command word is examined, so with another backend even a misspelt
    // command ends with EXIT_FAILED, not EXIT_USAGE.
    if (int rc = check_backend())
        return rc;
    if (cmd == "show" && argc == 2)
        return cmd_show();
    if (cmd == "offline" && argc == 3)
        return report("offline", km_sim_offline(argv[2]));
    // No count test here: cmd_event does its own, and a bare "event" reaches it with argc 0.
    if (cmd == "event")
        return cmd_event(argc - 2, argv + 2);
    if (cmd == "absent" && argc == 2)
        return report("absent", km_sim_set_present(0));
    if (cmd == "present" && argc == 2)
        return report("present", km_sim_set_present(1));
    if (cmd == "reload" && argc == 2)
        return report("reload", km_sim_reload());
    if (cmd == "fail" && argc == 3)
        return report("fail", km_sim_set_fault(argv[2], 1));
    if (cmd == "heal" && (argc == 2 || argc == 3))
        return report("heal", km_sim_set_fault(argc == 3 ? argv[2] : nullptr, 0));
    // Known commands with the wrong number of arguments fall through to here as well.
    usage(stderr);
    return EXIT_USAGE;
}
