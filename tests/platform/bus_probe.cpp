/* bus_probe [--relay] [--hold FILE] TOPIC...: subscribes the topics and
 * prints one line a message, "<topic> <len> <hex of the payload> <byte after
 * the payload>", relaying each to the other mesh nodes when --relay is given;
 * publishes "probe.ready" once its subscriptions are in place. With --hold,
 * a handler that finds FILE present prints "holding" and waits until it is
 * gone, keeping the bus thread busy. */
#include "ravmsg.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

static bool g_relay = false;
static const char *g_hold = nullptr;

static void on_message(char *type, void *data, unsigned int len)
{
    if (g_hold && access(g_hold, F_OK) == 0) {
        printf("holding\n");
        fflush(stdout);
        while (access(g_hold, F_OK) == 0)
            usleep(10 * 1000);
    }
    const unsigned char *p = static_cast<const unsigned char *>(data);
    printf("%s %u ", type, len);
    for (unsigned i = 0; i < len && i < 64; i++)
        printf("%02x", p[i]);
    printf(" %u\n", p[len]);
    fflush(stdout);
    if (g_relay)
        mesh_sync_msg(type, data, len);
}

static void announce(void *)
{
    static bool done = false;
    if (!done)
        ravmsg_publish("probe.ready", "1", 2);
    done = true;
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--relay") == 0)
            g_relay = true;
        else if (strcmp(argv[i], "--hold") == 0 && i + 1 < argc)
            g_hold = argv[++i];
        else
            ravmsg_subscribe(argv[i], on_message);
    }
    ravmsg_set_interval(0.2, announce, nullptr);
    return ravmsg_run();
}
