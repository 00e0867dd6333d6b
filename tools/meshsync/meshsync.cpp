/* meshsync: stands in for the mesh management's copy of "auth-online" to
 * the other nodes (docs/mesh.md has the design, docs/platform.md the use).
 *
 * It runs beside admitd on every node, on the node's own bus:
 *  - "mesh.sync.table" ("DB~TABLE"): admitd changed the table. The changes
 *    since the last look, removals included, get new versions and go to the
 *    other nodes as "mesh/<node>/mesh.sync.copy".
 *  - "mesh.sync.rejoin" ("DB~TABLE"): admitd emptied the table at its
 *    start; the rows this node knew are put back, nothing is removed.
 *  - "mesh.sync.copy" from another node: merged, in one transaction, newer
 *    version wins; then, and only then, "auth.update.online.users" tells
 *    this node's admitd to re-apply the table.
 *  - "mesh.sync.hello", sent by every node a few times a second with a
 *    digest of what it holds: a node whose digest differs from this one's
 *    gets this node's whole state, so a node that was cut off or restarted
 *    catches up.
 * Messages are gathered and handled together every few milliseconds, so a
 * burst costs one transaction and one re-application. */
#include "copy_store.h"
#include "online.h"
#include "prod_common_debug.h"
#include "ravmsg.h"
#include "sys.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#define SYNC_LOG "meshsync"

namespace
{

using meshsync::CopyStore;
using meshsync::Entry;

/* Below the bus's 64 KiB payload bound, with room for the envelope. */
constexpr size_t kCopyBytesMax = 48 * 1024;
constexpr double kBatchSeconds = 0.005;
constexpr long long kFullGapMs = 500;
/* A re-application reads the whole table and admits every row again, as one
 * change of the module: it costs admitd about 15 us a row (15 ms for a
 * thousand). Asking again before the last one could be done only queues
 * work that the next one does anyway, so requests are spaced by a few times
 * that: 20 ms, or 50 us a row. */
constexpr long long kReapplyGapMs = 20;
constexpr long long kReapplyGapPerKRowsMs = 50;

const meshsync::TableLayout kOnline = {"/var/mem.db",          "auth-online",
                                       get_auth_ol_table,      AUTH_OL_COL_IP,
                                       AUTH_OL_COL_LAST_CHECK, AUTH_OL_COL_START_TIME};

struct Pending {
    bool announced = false;
    bool rejoin = false;
    std::vector<Entry> in;
    std::map<std::string, std::string> hellos; // node -> its last digest
};

struct State {
    std::unique_ptr<CopyStore> store;
    std::string node;
    Pending pending;
    long long last_full_ms = 0;
    bool reapply = false; // the table changed since the last request
    long long last_reapply_ms = 0;
    long long reapply_gap_ms = kReapplyGapMs;
};

State g;

long long mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

const char *text_of(void *data)
{
    return data ? static_cast<const char *>(data) : "";
}

/* "DB~TABLE" names the copied table. */
bool names_our_table(const char *text)
{
    const meshsync::TableLayout &s = g.store->layout();
    std::string want = std::string(s.db) + "~" + s.table;
    if (want == text)
        return true;
    PROD_DBG_ERR(SYNC_LOG, "table %.100s is not copied here (only %s)", text, want.c_str());
    return false;
}

void on_table(char *, void *data, unsigned int)
{
    if (names_our_table(text_of(data)))
        g.pending.announced = true;
}

void on_rejoin(char *, void *data, unsigned int)
{
    if (names_our_table(text_of(data)))
        g.pending.rejoin = true;
}

/* The envelope of a copy or hello: from another node, about our table. */
cJSON *parse_envelope(void *data, const char *what)
{
    cJSON *doc = cJSON_Parse(text_of(data));
    const meshsync::TableLayout &s = g.store->layout();
    const char *from = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(doc, "from"));
    const char *db = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(doc, "db"));
    const char *table = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(doc, "table"));
    if (!from || !db || !table) {
        PROD_DBG_ERR(SYNC_LOG, "%s that is not one refused", what);
        cJSON_Delete(doc);
        return nullptr;
    }
    if (strcmp(db, s.db) != 0 || strcmp(table, s.table) != 0 || g.node == from) {
        cJSON_Delete(doc);
        return nullptr;
    }
    return doc;
}

void on_copy(char *, void *data, unsigned int)
{
    cJSON *doc = parse_envelope(data, "copy");
    if (!doc)
        return;
    cJSON *rows = cJSON_GetObjectItemCaseSensitive(doc, "rows");
    cJSON *r;
    cJSON_ArrayForEach(r, rows)
    {
        Entry e;
        const char *k = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(r, "k"));
        const char *n = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(r, "n"));
        cJSON *v = cJSON_GetObjectItemCaseSensitive(r, "v");
        cJSON *d = cJSON_GetObjectItemCaseSensitive(r, "d");
        cJSON *c = cJSON_GetObjectItemCaseSensitive(r, "c");
        if (!k || !n || !cJSON_IsNumber(v) || !cJSON_IsBool(d) ||
            (!cJSON_IsTrue(d) && !cJSON_IsObject(c))) {
            PROD_DBG_ERR(SYNC_LOG, "a row of a copy that is not one refused");
            continue;
        }
        e.key = k;
        e.node = n;
        e.ver = (long long)v->valuedouble;
        e.dead = cJSON_IsTrue(d);
        if (!e.dead) {
            char *text = cJSON_PrintUnformatted(c);
            e.content = text ? text : "";
            cJSON_free(text);
        }
        g.pending.in.push_back(std::move(e));
    }
    cJSON_Delete(doc);
}

void on_hello(char *, void *data, unsigned int)
{
    cJSON *doc = parse_envelope(data, "hello");
    if (!doc)
        return;
    const char *digest = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(doc, "digest"));
    if (digest)
        g.pending.hellos[cJSON_GetStringValue(cJSON_GetObjectItem(doc, "from"))] = digest;
    cJSON_Delete(doc);
}

/* An envelope of ours with the given members added. */
cJSON *envelope()
{
    cJSON *doc = cJSON_CreateObject();
    cJSON_AddStringToObject(doc, "from", g.node.c_str());
    cJSON_AddStringToObject(doc, "db", g.store->layout().db);
    cJSON_AddStringToObject(doc, "table", g.store->layout().table);
    return doc;
}

void publish_doc(const char *topic, cJSON *doc)
{
    char *text = cJSON_PrintUnformatted(doc);
    if (text) {
        mesh_sync_msg(topic, text, (unsigned int)strlen(text) + 1);
        cJSON_free(text);
    }
}

/* Sends entries to the other nodes, as many copies as their size needs. */
void send_entries(const std::vector<Entry> &entries)
{
    cJSON *doc = nullptr;
    cJSON *rows = nullptr;
    size_t bytes = 0;
    auto flush = [&] {
        if (doc && cJSON_GetArraySize(rows) > 0)
            publish_doc("mesh.sync.copy", doc);
        cJSON_Delete(doc);
        doc = nullptr;
    };
    for (const Entry &e : entries) {
        size_t cost = e.key.size() + e.node.size() + e.content.size() + 64;
        if (doc && bytes + cost > kCopyBytesMax)
            flush();
        if (!doc) {
            doc = envelope();
            rows = cJSON_AddArrayToObject(doc, "rows");
            bytes = 128;
        }
        cJSON *r = cJSON_CreateObject();
        cJSON_AddStringToObject(r, "k", e.key.c_str());
        cJSON_AddNumberToObject(r, "v", (double)e.ver);
        cJSON_AddStringToObject(r, "n", e.node.c_str());
        cJSON_AddBoolToObject(r, "d", e.dead);
        if (!e.dead) {
            cJSON *c = cJSON_Parse(e.content.c_str());
            if (c)
                cJSON_AddItemToObject(r, "c", c);
        }
        cJSON_AddItemToArray(rows, r);
        bytes += cost;
    }
    flush();
}

void send_full()
{
    std::vector<Entry> all;
    if (g.store->all(&all))
        send_entries(all);
    g.last_full_ms = mono_ms();
}

/* Asks this node's admitd to re-apply the table: after a merge that
 * changed it, once committed, and no sooner after the last request than
 * that one's rows may take (the last request of a burst goes out when the
 * gap is over). */
void request_reapply()
{
    long long now = mono_ms();
    if (!g.reapply || now - g.last_reapply_ms < g.reapply_gap_ms)
        return;
    ravmsg_publish("auth.update.online.users", nullptr, 0);
    g.reapply = false;
    g.last_reapply_ms = now;
    long rows = g.store->rows();
    g.reapply_gap_ms = std::max(kReapplyGapMs, rows * kReapplyGapPerKRowsMs / 1000);
}

/* Handles what came since the last batch. */
void run_batch(void *)
{
    request_reapply();
    Pending p = std::move(g.pending);
    g.pending = Pending{};
    bool work = p.announced || p.rejoin || !p.in.empty();
    if (work) {
        std::vector<Entry> changed;
        bool table_changed = false;
        bool ok = g.store->begin();
        if (ok && p.rejoin)
            ok = g.store->scan(meshsync::SCAN_RESTORE, &changed, &table_changed);
        if (ok)
            ok = g.store->scan(p.announced ? meshsync::SCAN_REMOVE : meshsync::SCAN_KEEP, &changed,
                               &table_changed);
        if (ok)
            ok = g.store->merge(p.in, &table_changed);
        if (ok)
            ok = g.store->commit();
        else
            g.store->rollback();
        if (!ok) {
            /* what came from others comes again with their next full state */
            PROD_DBG_ERR(SYNC_LOG, "copy not merged; trying again");
            g.pending.announced |= p.announced;
            g.pending.rejoin |= p.rejoin;
            return;
        }
        if (!changed.empty())
            send_entries(changed);
        g.reapply |= table_changed;
        request_reapply();
        if (p.rejoin)
            send_full();
    }
    if (!p.hellos.empty()) {
        long keys;
        std::string mine = g.store->digest(&keys);
        for (auto &[node, digest] : p.hellos) {
            if (digest != mine && mono_ms() - g.last_full_ms >= kFullGapMs) {
                PROD_DBG_DBG(SYNC_LOG, "node %s differs: sending all %ld keys", node.c_str(), keys);
                send_full();
            }
        }
    }
}

void send_hello(void *)
{
    g.store->purge();
    long keys;
    std::string digest = g.store->digest(&keys);
    cJSON *doc = envelope();
    cJSON_AddStringToObject(doc, "digest", digest.c_str());
    cJSON_AddNumberToObject(doc, "keys", (double)keys);
    publish_doc("mesh.sync.hello", doc);
    cJSON_Delete(doc);
}

int usage()
{
    fprintf(stderr, "usage: meshsync [--hello-ms N] [--tombstone-s N]\n"
                    "  --hello-ms N     interval of the digest sent to the other nodes (250)\n"
                    "  --tombstone-s N  how long a removal is remembered (86400)\n");
    return 2;
}

bool read_number(const char *text, long min, long max, long *out)
{
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (!*text || *end || v < min || v > max)
        return false;
    *out = v;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    long hello_ms = 250, tombstone_s = 86400;
    for (int i = 1; i < argc; i++) {
        bool ok = false;
        if (strcmp(argv[i], "--hello-ms") == 0 && i + 1 < argc)
            ok = read_number(argv[++i], 20, 60000, &hello_ms);
        else if (strcmp(argv[i], "--tombstone-s") == 0 && i + 1 < argc)
            ok = read_number(argv[++i], 1, 365L * 86400, &tombstone_s);
        if (!ok)
            return usage();
    }
    g.node = mesh_node_id();
    if (g.node.empty()) {
        fprintf(stderr, "meshsync: the bus cannot start\n");
        return 1;
    }
    g.store.reset(new CopyStore(kOnline, g.node, tombstone_s * 1000));
    if (!g.store->open())
        return 1;
    /* what the table holds already is this node's until others say more */
    std::vector<Entry> changed;
    bool table_changed = false;
    if (!g.store->begin() || !g.store->scan(meshsync::SCAN_KEEP, &changed, &table_changed) ||
        !g.store->commit()) {
        g.store->rollback();
        return 1;
    }
    ravmsg_subscribe("mesh.sync.table", on_table);
    ravmsg_subscribe("mesh.sync.rejoin", on_rejoin);
    ravmsg_subscribe("mesh.sync.copy", on_copy);
    ravmsg_subscribe("mesh.sync.hello", on_hello);
    ravmsg_set_interval(kBatchSeconds, run_batch, nullptr);
    ravmsg_set_interval(hello_ms / 1000.0, send_hello, nullptr);
    send_full();
    PROD_DBG_DBG(SYNC_LOG, "node %s copies %s of %s", g.node.c_str(), kOnline.table, kOnline.db);
    return ravmsg_run() == 0 ? 0 : 1;
}
