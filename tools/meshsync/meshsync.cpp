/* meshsync: stands in for the mesh management's copy of "auth-online" to
 * the other nodes (docs/mesh.md has the design, docs/platform.md the use).
 *
 * It runs beside admitd on every node, on the node's own bus:
 *  - "mesh.sync.table" ("DB~TABLE"): admitd changed the table. The changes
 *    since the last look, removals included, get new versions and go to the
 *    other nodes as "mesh/<node>/mesh.sync.copy".
 *  - "mesh.sync.removed" ("DB~TABLE~KEY"): admitd removed a key, whether
 *    its table held a row or not (a kick that came before the row's copy).
 *  - "mesh.sync.removed.by" ("DB~TABLE~COLUMN~VALUE"): the same for every
 *    key whose row holds the value (a kick by account).
 *  - "mesh.sync.reset" ("DB~TABLE"): admitd emptied the table for the whole
 *    mesh (a reset of every account, a restart of the portal).
 *  - "mesh.sync.rejoin" ("DB~TABLE"): admitd emptied the table at its
 *    start; the rows this node knew are put back, nothing is removed.
 *  - "mesh.sync.copy" from another node: merged, in one transaction, newer
 *    version wins; then, and only then, "mesh.sync.applied" names the keys
 *    whose rows came, went or changed, for this node's admitd to apply
 *    (or, for very many, "auth.update.online.users": all of them).
 *  - "mesh.sync.hello", sent by every node a few times a second with its
 *    version vector: a node that misses changes this node holds gets them,
 *    at most a bounded number at a time, at a bounded pace.
 * Messages are gathered and handled together every few milliseconds, so a
 * burst costs one transaction and one application. */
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
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#define SYNC_LOG "meshsync"

namespace
{

using meshsync::CopyStore;
using meshsync::Entry;
using meshsync::Keys;
using meshsync::Vector;

/* Below the bus's 64 KiB payload bound, with room for the envelope. */
constexpr size_t kCopyBytesMax = 48 * 1024;
constexpr double kBatchSeconds = 0.005;
/* What one hello may make this node send to its sender, and how often. */
constexpr size_t kFillEntriesMax = 2000;
constexpr long long kFillGapMs = 500;
/* A copy of this node's changes that went out this recently may still be
 * on its way: a hello that misses it gets no fill for it yet. */
constexpr long long kFillGraceMs = 1000;
/* How many copies per node may wait for one that comes after them. */
constexpr size_t kEarlyMax = 64;
/* A node not heard for this long is away: others fill in its changes. */
constexpr long long kAwayMs = 3000;
/* The keys of one "mesh.sync.applied", and above how many keys the whole
 * table is applied instead. */
constexpr size_t kAppliedKeysPerMessage = 1000;
constexpr size_t kAppliedKeysMax = 5000;
/* How often (in hellos) the table is checked against the record. */
constexpr int kCheckEveryHellos = 8;
/* A re-application of the whole table costs admitd about 15 us a row; its
 * requests are spaced by a few times that: 20 ms, or 50 us a row. */
constexpr long long kReapplyGapMs = 20;
constexpr long long kReapplyGapPerKRowsMs = 50;

const meshsync::TableLayout kOnline = {"/var/mem.db",          "auth-online",
                                       get_auth_ol_table,      AUTH_OL_COL_IP,
                                       AUTH_OL_COL_LAST_CHECK, AUTH_OL_COL_START_TIME};

/* One copy from another node: its entries and what they complete. */
struct Copy {
    std::string from;
    std::vector<Entry> entries;
    Vector since, upto;
};

/* A removal by this node's admitd: of a key, or of every key whose row has
 * a value in a column. */
struct Removal {
    std::string key, column, value;
};

struct Pending {
    bool announced = false;
    bool rejoin = false;
    bool reset = false;
    std::vector<Removal> removed;
    std::vector<Copy> copies;
    std::map<std::string, Vector> hellos; // node -> its last vector
};

struct Peer {
    Vector vv;
    long long heard_ms = 0;      // monotonic
    long long last_fill_ms = -1; // monotonic; -1: never
    bool saved = true;           // vv as stored
};

struct State {
    std::unique_ptr<CopyStore> store;
    std::string node;
    long long lifetime_ms = 0;
    Pending pending;
    std::map<std::string, Peer> peers;
    /* per node, copies that came before one they follow (QoS 1 may reorder):
     * what they complete counts once the one before them came */
    std::map<std::string, std::deque<std::pair<long long, long long>>> early;
    long long heard_any_ms = 0; // monotonic: the last hello of any node
    bool stale = false;         // the record is older than the lifetime
    long long sent_upto = 0;    // the own version the last copy went up to
    /* when recent copies of own changes went out, and up to which version;
     * settled: the version up to which they went out before the grace */
    std::deque<std::pair<long long, long long>> sent_log;
    long long settled = 0;
    bool reapply = false; // the whole table is to be applied
    long long last_reapply_ms = -1000000;
    long long reapply_gap_ms = kReapplyGapMs;
    int hellos = 0;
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

/* "DB~TABLE" names the copied table; *rest gets what follows a further
 * "~" when rest is given. */
bool names_our_table(const char *text, std::string *rest = nullptr)
{
    const meshsync::TableLayout &s = g.store->layout();
    std::string want = std::string(s.db) + "~" + s.table;
    std::string got = text;
    if (rest) {
        size_t cut = got.size() > want.size() ? want.size() : std::string::npos;
        if (cut != std::string::npos && got[cut] == '~') {
            *rest = got.substr(cut + 1);
            got.resize(cut);
        }
    }
    if (want == got && (!rest || !rest->empty()))
        return true;
    PROD_DBG_ERR(SYNC_LOG, "table %.100s is not copied here (only %s)", text, want.c_str());
    return false;
}

/* Messages of this node's own admitd; none from another node counts. */
bool local_only(const char *what)
{
    if (!ravmsg_relay_origin())
        return true;
    PROD_DBG_ERR(SYNC_LOG, "%s relayed from %.64s ignored", what, ravmsg_relay_origin());
    return false;
}

void on_table(char *, void *data, unsigned int)
{
    if (local_only("announcement") && names_our_table(text_of(data)))
        g.pending.announced = true;
}

void on_rejoin(char *, void *data, unsigned int)
{
    if (local_only("rejoin") && names_our_table(text_of(data)))
        g.pending.rejoin = true;
}

void run_batch(void *);

/* A removal or a reset covers what came before it: copies that are waiting
 * are merged first. */
void merge_waiting()
{
    if (!g.pending.copies.empty())
        run_batch(nullptr);
}

void on_reset(char *, void *data, unsigned int)
{
    if (local_only("reset") && names_our_table(text_of(data))) {
        merge_waiting();
        g.pending.reset = true;
    }
}

void on_removed(char *, void *data, unsigned int)
{
    std::string key;
    if (local_only("removal") && names_our_table(text_of(data), &key)) {
        merge_waiting();
        g.pending.removed.push_back({key, "", ""});
    }
}

/* "DB~TABLE~COLUMN~VALUE" */
void on_removed_by(char *, void *data, unsigned int)
{
    std::string rest;
    if (!local_only("removal") || !names_our_table(text_of(data), &rest))
        return;
    size_t cut = rest.find('~');
    if (cut == std::string::npos || cut == 0 || cut + 1 == rest.size()) {
        PROD_DBG_ERR(SYNC_LOG, "removal %.100s that is not one refused", text_of(data));
        return;
    }
    merge_waiting();
    g.pending.removed.push_back({"", rest.substr(0, cut), rest.substr(cut + 1)});
}

/* The envelope of a copy or hello from another node, about our table:
 * "from" must be the node the topic names, the only one the brokers let
 * publish under it. */
cJSON *parse_envelope(void *data, const char *what)
{
    const char *origin = ravmsg_relay_origin();
    if (!origin)
        return nullptr; /* this node's own, or one of nobody */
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
    if (strcmp(from, origin) != 0) {
        PROD_DBG_ERR(SYNC_LOG, "%s from %.64s under the topic of %.64s refused", what, from,
                     origin);
        cJSON_Delete(doc);
        return nullptr;
    }
    if (strcmp(db, s.db) != 0 || strcmp(table, s.table) != 0 || g.node == from) {
        cJSON_Delete(doc);
        return nullptr;
    }
    return doc;
}

/* {"node": "version", ...} ("0": nothing yet); false when a member is not
 * one. */
bool parse_vector(const cJSON *obj, Vector *out)
{
    if (!obj)
        return true;
    if (!cJSON_IsObject(obj))
        return false;
    const cJSON *item;
    cJSON_ArrayForEach(item, obj)
    {
        long long v = 0;
        bool zero = cJSON_IsString(item) && strcmp(item->valuestring, "0") == 0;
        if (!item->string || !*item->string || strlen(item->string) > 64 ||
            (!zero && !meshsync::parse_version(item, &v)))
            return false;
        (*out)[item->string] = v;
    }
    return true;
}

cJSON *vector_json(const Vector &v)
{
    cJSON *obj = cJSON_CreateObject();
    for (auto &[node, ver] : v)
        cJSON_AddStringToObject(obj, node.c_str(), meshsync::version_text(ver).c_str());
    return obj;
}

void on_copy(char *, void *data, unsigned int)
{
    cJSON *doc = parse_envelope(data, "copy");
    if (!doc)
        return;
    Copy copy;
    copy.from = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(doc, "from"));
    /* a fill answers a hello and may hold the changes of nodes that are
     * away; any other copy holds its sender's own changes only */
    bool fill = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(doc, "fill"));
    if (!parse_vector(cJSON_GetObjectItemCaseSensitive(doc, "since"), &copy.since) ||
        !parse_vector(cJSON_GetObjectItemCaseSensitive(doc, "upto"), &copy.upto)) {
        PROD_DBG_ERR(SYNC_LOG, "copy from %.64s with a bad vector refused", copy.from.c_str());
        cJSON_Delete(doc);
        return;
    }
    cJSON *rows = cJSON_GetObjectItemCaseSensitive(doc, "rows");
    cJSON *r;
    cJSON_ArrayForEach(r, rows)
    {
        Entry e;
        const char *k = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(r, "k"));
        const char *n = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(r, "n"));
        cJSON *d = cJSON_GetObjectItemCaseSensitive(r, "d");
        cJSON *c = cJSON_GetObjectItemCaseSensitive(r, "c");
        if (!k || !n ||
            !meshsync::parse_version(cJSON_GetObjectItemCaseSensitive(r, "v"), &e.ver) ||
            !cJSON_IsBool(d) || (!cJSON_IsTrue(d) && !cJSON_IsObject(c))) {
            PROD_DBG_ERR(SYNC_LOG, "a row of a copy from %.64s that is not one refused",
                         copy.from.c_str());
            copy.upto.clear(); /* what it completes is not known */
            continue;
        }
        if (!fill && copy.from != n) {
            PROD_DBG_ERR(SYNC_LOG, "copy from %.64s with a change of node %.64s refused",
                         copy.from.c_str(), n);
            cJSON_Delete(doc);
            return;
        }
        e.key = k;
        e.node = n;
        e.dead = cJSON_IsTrue(d);
        if (!e.dead) {
            char *text = cJSON_PrintUnformatted(c);
            e.content = text ? text : "";
            cJSON_free(text);
        }
        copy.entries.push_back(std::move(e));
    }
    g.pending.copies.push_back(std::move(copy));
    cJSON_Delete(doc);
}

void on_hello(char *, void *data, unsigned int)
{
    cJSON *doc = parse_envelope(data, "hello");
    if (!doc)
        return;
    Vector vv;
    const char *from = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(doc, "from"));
    if (parse_vector(cJSON_GetObjectItemCaseSensitive(doc, "vv"), &vv))
        g.pending.hellos[from] = std::move(vv);
    else
        PROD_DBG_ERR(SYNC_LOG, "hello from %.64s with a bad vector refused", from);
    cJSON_Delete(doc);
}

/* An envelope of ours. */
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

/* The content sent: the copied columns and the members kept from others. */
cJSON *content_json(const Entry &e)
{
    cJSON *c = cJSON_Parse(e.content.c_str());
    cJSON *x = e.extra.empty() ? nullptr : cJSON_Parse(e.extra.c_str());
    if (c && x) {
        cJSON *item = x->child;
        while (item) {
            cJSON *next = item->next;
            if (!cJSON_GetObjectItemCaseSensitive(c, item->string)) {
                cJSON_DetachItemViaPointer(x, item);
                cJSON_AddItemToObject(c, item->string, item);
            }
            item = next;
        }
    }
    cJSON_Delete(x);
    return c;
}

/* Sends entries (in version order per node, each node's together) as many
 * copies as their size needs. since: per node, what the receiver must have
 * had; upto: what the entries complete. Each copy says what it completes,
 * so a receiver that missed one takes the next ones without completing. */
size_t send_entries(const std::vector<Entry> &entries, Vector since, const Vector &upto, bool fill)
{
    cJSON *doc = nullptr;
    cJSON *rows = nullptr;
    size_t bytes = 0, sent = 0;
    Vector chunk_upto;
    auto flush = [&] {
        if (doc && cJSON_GetArraySize(rows) > 0) {
            Vector chunk_since;
            for (auto &[n, v] : chunk_upto) {
                chunk_since[n] = since[n];
                since[n] = v;
            }
            cJSON_AddItemToObject(doc, "since", vector_json(chunk_since));
            cJSON_AddItemToObject(doc, "upto", vector_json(chunk_upto));
            char *text = cJSON_PrintUnformatted(doc);
            if (text) {
                sent += strlen(text);
                mesh_sync_msg("mesh.sync.copy", text, (unsigned int)strlen(text) + 1);
                cJSON_free(text);
            }
        }
        cJSON_Delete(doc);
        doc = nullptr;
        chunk_upto.clear();
    };
    for (size_t i = 0; i < entries.size(); i++) {
        const Entry &e = entries[i];
        size_t cost = e.key.size() + e.node.size() + e.content.size() + e.extra.size() + 64;
        if (doc && bytes + cost > kCopyBytesMax)
            flush();
        if (!doc) {
            doc = envelope();
            if (fill)
                cJSON_AddBoolToObject(doc, "fill", true);
            rows = cJSON_AddArrayToObject(doc, "rows");
            bytes = 256;
        }
        cJSON *r = cJSON_CreateObject();
        cJSON_AddStringToObject(r, "k", e.key.c_str());
        cJSON_AddStringToObject(r, "v", meshsync::version_text(e.ver).c_str());
        cJSON_AddStringToObject(r, "n", e.node.c_str());
        cJSON_AddBoolToObject(r, "d", e.dead);
        if (!e.dead) {
            cJSON *c = content_json(e);
            if (c)
                cJSON_AddItemToObject(r, "c", c);
        }
        cJSON_AddItemToArray(rows, r);
        bytes += cost;
        bool last_of_node = i + 1 == entries.size() || entries[i + 1].node != e.node;
        auto u = upto.find(e.node);
        chunk_upto[e.node] = last_of_node && u != upto.end() ? u->second : e.ver;
    }
    flush();
    return sent;
}

/* Asks this node's admitd to apply what a merge changed: the keys, or,
 * for very many, the whole table (no sooner after the last request than
 * that one's rows may take; the last request of a burst goes out when the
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

void apply(const Keys &keys)
{
    if (keys.empty())
        return;
    if (keys.size() > kAppliedKeysMax) {
        g.reapply = true;
        request_reapply();
        return;
    }
    auto it = keys.begin();
    while (it != keys.end()) {
        cJSON *doc = cJSON_CreateObject();
        cJSON_AddStringToObject(doc, "db", g.store->layout().db);
        cJSON_AddStringToObject(doc, "table", g.store->layout().table);
        cJSON *arr = cJSON_AddArrayToObject(doc, "keys");
        for (size_t n = 0; it != keys.end() && n < kAppliedKeysPerMessage; ++it, n++)
            cJSON_AddItemToArray(arr, cJSON_CreateString(it->c_str()));
        char *text = cJSON_PrintUnformatted(doc);
        if (text) {
            ravmsg_publish("mesh.sync.applied", text, (unsigned int)strlen(text) + 1);
            cJSON_free(text);
        }
        cJSON_Delete(doc);
    }
}

/* This node's own changes to the others. */
void send_own(const std::vector<Entry> &changed)
{
    if (changed.empty())
        return;
    long long upto = g.store->vector()[g.node];
    send_entries(changed, Vector{{g.node, g.sent_upto}}, Vector{{g.node, upto}}, false);
    g.sent_upto = upto;
    g.sent_log.emplace_back(mono_ms(), upto);
}

/* The own version up to which copies went out longer ago than the grace. */
long long settled_upto(long long now)
{
    while (!g.sent_log.empty() && now - g.sent_log.front().first >= kFillGraceMs) {
        g.settled = g.sent_log.front().second;
        g.sent_log.pop_front();
    }
    return g.sent_log.empty() ? g.sent_upto : g.settled;
}

/* A node that was away longer than removals are kept may hold rows that
 * were removed meanwhile, and the others no longer know it: it takes the
 * mesh's state afresh. */
void rejoin_fresh(long long away_ms)
{
    PROD_DBG_ERR(SYNC_LOG,
                 "away from the mesh for %lld s, longer than removals are kept (%lld s): "
                 "rejoining fresh",
                 away_ms / 1000, g.lifetime_ms / 1000);
    Keys applied;
    if (!g.store->begin() || !g.store->forget_all(&applied) || !g.store->commit()) {
        g.store->rollback();
        return;
    }
    g.sent_upto = 0;
    g.sent_log.clear();
    g.settled = 0;
    g.reapply = true;
    request_reapply();
}

void answer_hellos(std::map<std::string, Vector> &hellos)
{
    long long now = mono_ms();
    if (g.stale || (g.heard_any_ms > 0 && now - g.heard_any_ms > g.lifetime_ms)) {
        long long away = g.stale ? g.store->now_ms() - CopyStore::ms_of(g.store->newest())
                                 : now - g.heard_any_ms;
        g.stale = false;
        rejoin_fresh(away);
    }
    g.heard_any_ms = now;
    Vector mine = g.store->vector();
    for (auto &[node, vv] : hellos) {
        Peer &p = g.peers[node];
        if (p.vv != vv) {
            p.vv = vv;
            p.saved = false;
        }
        p.heard_ms = now;
        if (p.last_fill_ms >= 0 && now - p.last_fill_ms < kFillGapMs)
            continue;
        /* this node's own changes; those of nodes that are away; and the
         * asker's own, when it lost them (its vector is below ours) */
        std::set<std::string> nodes;
        long long settled = settled_upto(now);
        for (auto &[n, ver] : mine) {
            auto have = vv.find(n);
            long long theirs = have == vv.end() ? 0 : have->second;
            if (ver <= theirs || (n == g.node && settled <= theirs))
                continue;
            /* a hello may be older than the asker's last copy: it lost its
             * own changes only when it is well behind them */
            if (n == node && CopyStore::ms_of(ver) - CopyStore::ms_of(theirs) <= kFillGraceMs)
                continue;
            auto other = g.peers.find(n);
            bool away = n != g.node && n != node &&
                        (other == g.peers.end() || now - other->second.heard_ms > kAwayMs);
            if (n == g.node || n == node || away)
                nodes.insert(n);
        }
        if (nodes.empty())
            continue;
        std::vector<Entry> out;
        Vector upto;
        if (!g.store->missing(vv, nodes, kFillEntriesMax, &out, &upto))
            continue;
        Vector since;
        for (auto &[n, v] : upto) {
            auto have = vv.find(n);
            since[n] = have == vv.end() ? 0 : have->second;
        }
        size_t bytes = send_entries(out, since, upto, true);
        p.last_fill_ms = now;
        PROD_DBG_DBG(SYNC_LOG, "node %s misses changes: sent %zu entries (%zu bytes)", node.c_str(),
                     out.size(), bytes);
    }
}

/* Handles what came since the last batch. */
void run_batch(void *)
{
    request_reapply();
    Pending p = std::move(g.pending);
    g.pending = Pending{};
    bool work = p.announced || p.rejoin || p.reset || !p.removed.empty() || !p.copies.empty();
    if (work) {
        std::vector<Entry> changed;
        Keys applied;
        CopyStore &s = *g.store;
        bool ok = s.begin();
        /* a reset of this node first, then its removals (they came before
         * the changes the scan finds), then the others' changes */
        if (ok && p.rejoin)
            ok = s.scan(meshsync::SCAN_RESTORE, &changed, &applied);
        for (const Removal &r : p.removed) {
            if (!ok)
                break;
            if (!r.key.empty()) {
                ok = s.remove({r.key}, &changed, &applied);
            } else if (!s.remove_where(r.column, r.value, &changed, &applied)) {
                PROD_DBG_ERR(SYNC_LOG, "removal by %.32s = %.32s: no such column here",
                             r.column.c_str(), r.value.c_str());
            }
        }
        if (ok && p.reset)
            ok = s.reset(&changed, &applied);
        if (ok)
            ok = s.scan(p.announced ? meshsync::SCAN_REMOVE : meshsync::SCAN_KEEP, &changed,
                        &applied);
        for (const Copy &c : p.copies) {
            std::set<std::string> refused;
            if (ok)
                ok = s.merge(c.entries, &applied, &refused);
            for (auto &[n, upto] : c.upto) {
                if (!ok || refused.count(n) || n == g.node)
                    continue;
                auto since = c.since.find(n);
                long long from = since == c.since.end() ? 0 : since->second;
                if (s.vector()[n] < from) {
                    auto &early = g.early[n];
                    early.emplace_back(from, upto);
                    if (early.size() > kEarlyMax)
                        early.pop_front();
                    continue;
                }
                ok = s.advance(n, from, upto);
                /* and the early ones that follow on */
                auto &early = g.early[n];
                for (bool more = true; ok && more;) {
                    more = false;
                    for (auto it = early.begin(); it != early.end(); ++it) {
                        if (s.vector()[n] >= it->first) {
                            ok = s.advance(n, it->first, it->second);
                            early.erase(it);
                            more = true;
                            break;
                        }
                    }
                }
            }
        }
        if (ok)
            ok = s.commit();
        else
            s.rollback();
        if (!ok) {
            /* what came from others comes again with the next fills */
            PROD_DBG_ERR(SYNC_LOG, "copy not merged; trying again");
            g.pending.announced |= p.announced;
            g.pending.rejoin |= p.rejoin;
            g.pending.reset |= p.reset;
            g.pending.removed.insert(g.pending.removed.end(), p.removed.begin(), p.removed.end());
            return;
        }
        send_own(changed);
        if (p.rejoin) {
            g.reapply = true;
            request_reapply();
        } else {
            apply(applied);
        }
    }
    if (!p.hellos.empty())
        answer_hellos(p.hellos);
}

void send_hello(void *)
{
    long long now = mono_ms();
    for (auto it = g.peers.begin(); it != g.peers.end();) {
        if (now - it->second.heard_ms > g.lifetime_ms) {
            PROD_DBG_ERR(SYNC_LOG,
                         "node %s not heard for %lld s: forgotten (it rejoins fresh when back)",
                         it->first.c_str(), (now - it->second.heard_ms) / 1000);
            g.store->drop_peer(it->first);
            it = g.peers.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<Vector> peers;
    for (auto &[n, p] : g.peers)
        peers.push_back(p.vv);
    Keys applied;
    CopyStore &s = *g.store;
    bool ok = s.begin();
    for (auto &[n, p] : g.peers) {
        if (ok && !p.saved) {
            cJSON *v = vector_json(p.vv);
            char *text = cJSON_PrintUnformatted(v);
            ok = text && s.save_peer(n, text);
            cJSON_free(text);
            cJSON_Delete(v);
            p.saved = ok;
        }
    }
    if (ok)
        ok = s.purge(peers);
    if (ok && ++g.hellos % kCheckEveryHellos == 0)
        ok = s.check(&applied);
    if (ok && s.commit())
        apply(applied);
    else
        s.rollback();

    cJSON *doc = envelope();
    cJSON_AddItemToObject(doc, "vv", vector_json(s.vector()));
    publish_doc("mesh.sync.hello", doc);
    cJSON_Delete(doc);
}

int usage()
{
    fprintf(stderr,
            "usage: meshsync [--hello-ms N] [--tombstone-s N] [--ahead-s N] | --node-id\n"
            "  --hello-ms N     interval of the vector sent to the other nodes (250)\n"
            "  --tombstone-s N  how long a node may be away and still be waited for (86400)\n"
            "  --ahead-s N      how far ahead of this node's clock another's version may be (60)\n"
            "  --node-id        prints this node's id and ends\n");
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
    long hello_ms = 250, tombstone_s = 86400, ahead_s = 60;
    bool print_id = false;
    for (int i = 1; i < argc; i++) {
        bool ok = false;
        if (strcmp(argv[i], "--hello-ms") == 0 && i + 1 < argc)
            ok = read_number(argv[++i], 20, 60000, &hello_ms);
        else if (strcmp(argv[i], "--tombstone-s") == 0 && i + 1 < argc)
            ok = read_number(argv[++i], 1, 365L * 86400, &tombstone_s);
        else if (strcmp(argv[i], "--ahead-s") == 0 && i + 1 < argc)
            ok = read_number(argv[++i], 1, 365L * 86400, &ahead_s);
        else if (strcmp(argv[i], "--node-id") == 0)
            ok = print_id = true;
        if (!ok)
            return usage();
    }
    g.node = mesh_node_id();
    if (g.node.empty()) {
        fprintf(stderr, "meshsync: the bus cannot start\n");
        return 1;
    }
    if (print_id) {
        /* without ending the bus's thread, which runs on */
        printf("%s\n", g.node.c_str());
        fflush(stdout);
        _exit(0);
    }
    /* the tests move this node's clock (a day ahead, say) with
     * MESHSYNC_TEST_CLOCK_OFFSET_S; nothing else sets it */
    meshsync::Clock clock;
    if (const char *off = getenv("MESHSYNC_TEST_CLOCK_OFFSET_S")) {
        long v;
        if (!read_number(off, -365L * 86400, 365L * 86400, &v)) {
            fprintf(stderr, "meshsync: bad MESHSYNC_TEST_CLOCK_OFFSET_S\n");
            return 2;
        }
        clock.offset_ms = v * 1000LL;
    }
    g.lifetime_ms = tombstone_s * 1000LL;
    g.store.reset(new CopyStore(kOnline, g.node, g.lifetime_ms, ahead_s * 1000LL, clock));
    if (!g.store->open())
        return 1;
    std::map<std::string, std::string> peers;
    g.store->peers(&peers);
    long long now = mono_ms();
    for (auto &[n, text] : peers) {
        cJSON *v = cJSON_Parse(text.c_str());
        Peer &p = g.peers[n];
        parse_vector(v, &p.vv);
        p.heard_ms = now;
        cJSON_Delete(v);
    }
    long long newest = g.store->newest();
    g.stale = newest > 0 && g.store->now_ms() - CopyStore::ms_of(newest) > g.lifetime_ms;
    /* what the table holds already is this node's until others say more */
    std::vector<Entry> changed;
    Keys applied;
    if (!g.store->begin() || !g.store->scan(meshsync::SCAN_KEEP, &changed, &applied) ||
        !g.store->commit()) {
        g.store->rollback();
        return 1;
    }
    g.sent_upto = g.settled = g.store->vector()[g.node];
    ravmsg_subscribe("mesh.sync.table", on_table);
    ravmsg_subscribe("mesh.sync.rejoin", on_rejoin);
    ravmsg_subscribe("mesh.sync.reset", on_reset);
    ravmsg_subscribe("mesh.sync.removed", on_removed);
    ravmsg_subscribe("mesh.sync.removed.by", on_removed_by);
    ravmsg_subscribe("mesh.sync.copy", on_copy);
    ravmsg_subscribe("mesh.sync.hello", on_hello);
    ravmsg_set_interval(kBatchSeconds, run_batch, nullptr);
    ravmsg_set_interval(hello_ms / 1000.0, send_hello, nullptr);
    PROD_DBG_DBG(SYNC_LOG, "node %s copies %s of %s", g.node.c_str(), kOnline.table, kOnline.db);
    return ravmsg_run() == 0 ? 0 : 1;
}
