// Fuzz target "kernel_event": the kernel event listener's reading of one
// event datagram: the bridge's parse of the document (km_portal_event_parse)
// into the listener's fresh object, then the listener's choice of what to
// publish on "portal.user.kick.ip" (kernel_event_kick_payload).
//
// Input: the datagram's bytes. Checks: bytes that are not a JSON object leave
// the document empty; an object's fields arrive once each, each key holding
// the value of its last occurrence in the event; the payload is the "Ip"
// string cut to fit, and there is one exactly when the event has a non-empty
// "Ip" string.
#include <stdint.h>
#include <string.h>

#include <errno.h>

#include <cjson/cJSON.h>

#include "adapter.h"
#include "fuzz_check.h"
#include "km_portal.h"

namespace
{

/* Equal values, as printed: cJSON_Compare holds no number equal to itself
 * when it is out of range (1e999 reads as infinity). */
bool same_value(const cJSON *a, const cJSON *b)
{
    char *ta = cJSON_PrintUnformatted(a), *tb = cJSON_PrintUnformatted(b);
    FUZZ_CHECK(ta && tb);
    bool same = strcmp(ta, tb) == 0;
    cJSON_free(ta);
    cJSON_free(tb);
    return same;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= KM_PORTAL_EVENT_MAX)
        return 0; /* the receive drops these before any parsing */
    cJSON *doc = cJSON_CreateObject();
    FUZZ_CHECK(doc);
    errno = 0;
    int rc = km_portal_event_parse(data, size, doc);
    int err = errno;
    cJSON *event = cJSON_ParseWithLength((const char *)data, size);
    if (!cJSON_IsObject(event)) {
        FUZZ_CHECK(rc == -1 && err == EBADMSG && doc->child == nullptr);
    } else {
        FUZZ_CHECK(rc == 0);

        for (const cJSON *f = doc->child; f; f = f->next) {
            FUZZ_CHECK(f->string);
            const cJSON *last = nullptr;
            for (const cJSON *e = event->child; e; e = e->next)
                if (strcmp(e->string, f->string) == 0)
                    last = e;
            FUZZ_CHECK(last && same_value(last, f));
            for (const cJSON *g = f->next; g; g = g->next)
                FUZZ_CHECK(strcmp(g->string, f->string) != 0);
        }
        for (const cJSON *e = event->child; e; e = e->next)
            FUZZ_CHECK(cJSON_GetObjectItemCaseSensitive(doc, e->string));
    }
    cJSON_Delete(event);

    char payload[KERNEL_KICK_PAYLOAD_SIZE];
    memset(payload, 0x5a, sizeof(payload));
    int kick = kernel_event_kick_payload(doc, payload, sizeof(payload));
    const cJSON *ip = cJSON_GetObjectItemCaseSensitive(doc, "Ip");
    const bool named = cJSON_IsString(ip) && ip->valuestring && ip->valuestring[0];
    FUZZ_CHECK(kick == (named ? 1 : 0));
    size_t len = strnlen(payload, sizeof(payload));
    FUZZ_CHECK(len < sizeof(payload));
    if (named)
        FUZZ_CHECK(len > 0 && strncmp(payload, ip->valuestring, len) == 0 &&
                   (ip->valuestring[len] == '\0' || len == sizeof(payload) - 1));
    else
        FUZZ_CHECK(len == 0);
    cJSON_Delete(doc);
    return 0;
}
