/* Kernel portal bridge: the calls that drive the portal module.
 *
 * Two backends stand behind these calls; the setting "portal.module.backend"
 * of the configuration store picks one when a process first uses the bridge
 * (or calls km_portal_backend_start), and it stays for the life of the
 * process:
 *
 * "sim" (or unset): a simulated module. Its whole state (on/off,
 * access-point authentication, white lists by kind, admitted and temporarily
 * passed IPs with their expire times, per-interface redirect settings, the
 * two global timers, the registered event listener) lives in
 * $ROUTER_ROOT/var/run/, shared by every process of one root: a snapshot
 * (portal-module.json) and a journal of the changes since it
 * (portal-module.journal). Each call takes an exclusive flock on
 * $ROUTER_ROOT/var/run/portal-module.lock, catches up with the journal,
 * applies the change and appends it to the journal as one whole change (or
 * writes a new snapshot, renamed into place), so the files always hold what
 * the module holds; km_sim_state_file_text reads them. A batch (below) is
 * written once, at its end.
 *
 * "nft": real enforcement in the network namespace of the process through
 * libnftables, in one table of its own ("inet admitd") and nothing else.
 * It works only after km_portal_backend_start succeeded; before that every
 * operation fails with KM_PORTAL_ERR_ABSENT, as on an unloaded module.
 *
 * Any other value: every operation fails with KM_PORTAL_ERR_BACKEND; no
 * backend is used in its place. docs/portal-module.md describes both
 * backends, the state file and the portalmod tool that inspects and drives
 * the simulated module (and refuses to while the setting picks another).
 *
 * Documents: the caller builds and owns every cJSON document; no call keeps,
 * changes or frees one. A document the module cannot use (missing keys, wrong
 * JSON types, an IP that is not an IPv4 address, out-of-range numbers, more
 * than KM_PORTAL_IFACE_ITEMS_MAX interface items) is refused and nothing
 * changes. Admissions whose "ExpireTime" ran out and temporary passes whose
 * time ran out are dropped (by the simulation at the next call that reads
 * the state, by nftables when the element times out).
 *
 * Results: every operation returns a km_portal_result_t code, 0
 * (KM_PORTAL_OK) on success, and sets errno on failure. While the module is
 * absent (portalmod absent) every operation fails with KM_PORTAL_ERR_ABSENT.
 * All calls are thread-safe; the simulation's are also process-safe. */
#ifndef PLATFORM_KM_PORTAL_H
#define PLATFORM_KM_PORTAL_H

#include <cjson/cJSON.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KM_PORTAL_OK = 0,
    KM_PORTAL_ERR_ABSENT,        /* the module is not loaded (errno ENODEV) */
    KM_PORTAL_ERR_INVALID,       /* the document is not usable (errno EINVAL) */
    KM_PORTAL_ERR_FULL,          /* a table of the module is full (errno ENOSPC) */
    KM_PORTAL_ERR_STATE,         /* the state file cannot be read or written (errno EIO) */
    KM_PORTAL_ERR_NO_LISTENER,   /* an event found no registered listener (errno ENOTCONN) */
    KM_PORTAL_ERR_SEND,          /* the event could not be sent (errno from the socket) */
    KM_PORTAL_ERR_FAULT,         /* made to fail with km_sim_set_fault (errno EIO) */
    KM_PORTAL_ERR_NO_FILE,       /* no module file to load (errno ENOENT) */
    KM_PORTAL_ERR_UNTRUSTED,     /* the module file may have been changed by others (errno EPERM) */
    KM_PORTAL_ERR_LOADED,        /* the module is loaded already (errno EEXIST) */
    KM_PORTAL_ERR_NFT,           /* nftables refused the change (errno EIO) */
    KM_PORTAL_ERR_RESOLVE,       /* a white-listed URL's host has no IPv4 address (errno ENXIO) */
    KM_PORTAL_ERR_NO_LIBRARY,    /* libnftables cannot be loaded (errno ELIBACC) */
    KM_PORTAL_ERR_NO_PERMISSION, /* the process lacks CAP_NET_ADMIN (errno EPERM) */
    KM_PORTAL_ERR_BACKEND,       /* the backend setting names no backend (errno EINVAL) */
    KM_PORTAL_RESULT_NUM
} km_portal_result_t;

/* Stable text of a result code ("ok", "module absent", ...). */
const char *km_portal_strerror(int result);

/* Limits of the simulated module's tables (nftables sets keep no such
 * limits; the items of one interface document are limited in both). */
enum {
    KM_PORTAL_WHITE_MAX = 256,         /* entries per white-list kind */
    KM_PORTAL_USERS_MAX = 32768,       /* admitted IPs */
    KM_PORTAL_TEMP_MAX = 256,          /* temporarily passed IPs */
    KM_PORTAL_IFACES_MAX = 64,         /* interfaces with a redirect setting */
    KM_PORTAL_IFACE_ITEMS_MAX = 10,    /* items of one interface document */
    KM_PORTAL_TEMP_PASS_SECONDS = 300, /* how long a temporary pass lasts */
    KM_PORTAL_EVENT_MAX = 2048,        /* largest event datagram a receive takes */
};

/* White lists. Document: "Type" = array holding one of "Mac", "Ip", "Url";
 * the kind's own key = array of strings (MAC texts, IPv4 texts or URLs).
 * clear empties the list of that kind (the entries are not looked at, but the
 * array must be there); add adds every entry (present ones are kept once).
 * nftables cannot match a URL: the URLs' domains go to the router's dnsmasq
 * (dns_garden.h), which puts the addresses it answers for them in the table,
 * let through on TCP ports 80 and 443; a URL whose host is no valid DNS name
 * is logged and left out, and fails the add with KM_PORTAL_ERR_INVALID after
 * the others were added. */
int km_portal_clear_white_list(const cJSON *doc);
int km_portal_add_white_list(const cJSON *doc);

/* Admissions and temporary passes. Document: "Ip" (IPv4 string), "Temp"
 * (boolean), optionally "Mac" (a MAC text: the device the admission or pass
 * is bound to; without it the IP alone is admitted, as documents without the
 * key always were) and, for an admission ("Temp" false), "ExpireTime" (whole
 * seconds from now; 0 = the module's online time set with
 * km_portal_set_expire_time, and no limit only when that is 0 too). Admitting
 * an admitted IP again replaces its time and binding; the same device (IP
 * and MAC) keeps its idle time, also when a clear before it in the same batch
 * withdrew it (a re-application). A temporary pass lasts
 * KM_PORTAL_TEMP_PASS_SECONDS and is kept apart from admissions. del
 * withdraws the admission ("Temp" false) or the temporary pass ("Temp" true)
 * of the IP, whatever device it is bound to; withdrawing what is not there
 * succeeds. clear withdraws every admission (not the passes). */
int km_portal_add_auth_user(const cJSON *doc);
int km_portal_del_auth_user(const cJSON *doc);
int km_portal_clear_auth_user(void);

/* Portal function and access-point authentication on or off. */
int km_portal_enable(void);
int km_portal_disable(void);
int km_portal_accesspoint_auth_enable(void);
int km_portal_accesspoint_auth_disable(void);

/* Global timers from the document's "ExpireTime" (the online time) and
 * "AgingTime": whole numbers from 0 to INT_MAX. Each call reads only its key. */
int km_portal_set_expire_time(const cJSON *doc);
int km_portal_set_aging_time(const cJSON *doc);

/* Per-interface redirect settings. Document: "InterfaceAuthInfo" = array of
 * 1 to KM_PORTAL_IFACE_ITEMS_MAX objects, each with "RedirectPort" (1 to
 * 65535), "Interface" (1 to 32 bytes), "Ip" (IPv4) and "Url" (at most 255
 * bytes). A named interface that already has a setting gets the new one.
 * clear forgets every interface's setting. */
int km_portal_clear_interface_auth_info(void);
int km_portal_add_interface_auth_info(const cJSON *doc);

/* Batches: the calls of this thread from km_portal_batch_begin to the
 * matching km_portal_batch_end are one change of the module, for callers
 * that make many calls in a row (a re-application of every admission, a
 * white list refilled one entry a call).
 *
 * Simulation: begin takes the module lock and reads the state; the calls in
 * between change that state in memory, each with its own result as always,
 * and write nothing; the end that closes the outermost batch (batches nest)
 * writes the state file once and releases the lock. Readers of the file see
 * the state from before the batch until its end and the whole batch after
 * it, never a part; calls of other threads and processes wait for the end.
 * When the end cannot write the state (KM_PORTAL_ERR_STATE, or
 * KM_PORTAL_ERR_FAULT with the fault "batch_end"), nothing of the batch is
 * kept: the module holds what it held before the batch, whatever the calls
 * in it returned, and the caller must not count on them. A begin that fails
 * opens no batch (the calls that follow are single changes again).
 *
 * nftables: the calls in between change the model the backend keeps, each
 * with its own result (a document refused is refused at once); the end
 * that closes the outermost batch sends the whole change as one nftables
 * transaction, so the table goes from its state before the batch to its
 * state after it at once. A client admitted before and after the batch
 * (the same IP and MAC, as a clear followed by re-adds) is never held and
 * keeps its idle time. When that transaction fails, nothing of the batch
 * is kept (KM_PORTAL_ERR_NFT). Calls of other threads wait for the end.
 * An unload and a load in one batch rebuild the module without a moment
 * in which the table holds nobody.
 *
 * Begin and end come in pairs, on the same thread; the calls made between
 * them must be this thread's (while the simulation's lock is held, no
 * other thread's call gets through). An end without a begin fails with
 * KM_PORTAL_ERR_INVALID. */
int km_portal_batch_begin(void);
int km_portal_batch_end(void);

/* Event socket: a Unix datagram socket registered with the module as its
 * listener (the newest registration wins); the simulation binds it under
 * $ROUTER_ROOT/var/run/portal-module/, nftables hands out one end of a
 * socket pair whose other end its departure watcher writes to. These three
 * return -1 with errno on failure, not a km_portal_result_t.
 *
 * km_portal_user_rcv_msg_init: the descriptor (0 or more), or -1 with errno
 * (EPROTONOSUPPORT while the module is absent). The caller owns it and gives
 * it back with km_netlink_user_socket_deinit, which closes it, removes its
 * file and its registration; 0, or -1 with EBADF.
 *
 * km_portal_user_rcv_msg: waits for one event (as long as the socket's
 * SO_RCVTIMEO allows) and adds its fields to doc, which must be an object
 * (the client address is under "Ip"); 0, or -1 with errno: EAGAIN when the
 * time-out ran out, EBADF for a bad descriptor, EMSGSIZE for a datagram
 * larger than KM_PORTAL_EVENT_MAX - 1 bytes and EBADMSG for one that is not
 * a JSON object (both dropped; doc is unchanged). */
int km_portal_user_rcv_msg_init(void);
int km_netlink_user_socket_deinit(int fd);
int km_portal_user_rcv_msg(int fd, cJSON *doc);

/* What km_portal_user_rcv_msg does with a datagram once received: adds the
 * fields of the JSON object in data[0..len) to doc (an object), a field of
 * doc with the same key being replaced. 0, or -1 with errno: EBADMSG when the
 * bytes are not a JSON object (doc unchanged), EINVAL when doc is not an
 * object. */
int km_portal_event_parse(const void *data, size_t len, cJSON *doc);

/* The backend. km_portal_backend_start makes the chosen backend ready:
 * nothing to do for the simulation; for nftables it loads libnftables,
 * checks CAP_NET_ADMIN and builds the table in one transaction that holds
 * from its first moment: a table left by an earlier process (stopped or
 * crashed) is taken over with what it holds, else the interfaces that
 * "portal.nft.interfaces" maps to are held until the redirect items come.
 * It fails with KM_PORTAL_ERR_NO_LIBRARY, KM_PORTAL_ERR_NO_PERMISSION,
 * KM_PORTAL_ERR_NFT or KM_PORTAL_ERR_BACKEND: a caller that needs the portal
 * must not go on. km_portal_backend_stop ends this process's use of the
 * backend; the nftables table stays and holds what it held, as after a
 * crash. km_portal_backend_remove takes the backend's traces out of the
 * system: nftables deletes the table "inet admitd" (then nobody is held: the
 * operator's command when the portal is given up; admitctl nft-remove);
 * nothing for the simulation. km_portal_backend_stop_needed: nonzero when
 * stop changes the system (no backend does now). km_portal_backend_name:
 * "sim", "nft" or "unknown". None of these is async-signal-safe. */
int km_portal_backend_start(void);
int km_portal_backend_stop(void);
int km_portal_backend_remove(void);
int km_portal_backend_stop_needed(void);
const char *km_portal_backend_name(void);

/* The module's state as the backend this process uses holds it, as
 * formatted JSON: a malloc'ed text in *text that the caller frees (null on
 * failure). It changes nothing, and needs no km_portal_backend_start.
 *
 * Simulation: the text of km_sim_state_text (the state file's document).
 * nftables: the table "inet admitd" of the process's network namespace,
 * listed on a libnftables context of this call's own, in the same shape as
 * far as the table holds it: "Present", "Enabled", "AgingTime",
 * "WhiteList" ("Mac", "Ip" and, for the URLs, "UrlAddresses"), "AuthUsers"
 * and "TempUsers" with their times, and "Interfaces" while enabled; what the
 * table does not hold is left out (docs/portal-module.md). With no table,
 * {"Present": false}. Fails with KM_PORTAL_ERR_NO_LIBRARY,
 * KM_PORTAL_ERR_NO_PERMISSION (listing needs CAP_NET_ADMIN), KM_PORTAL_ERR_NFT
 * (logged with libnftables' text) or KM_PORTAL_ERR_BACKEND. */
int km_portal_state_text(char **text);

/* Whether the module admits ip (an IPv4 text) now, and the device the
 * admission is bound to. It changes nothing. On success (KM_PORTAL_OK)
 * *admitted is 1 or 0, and when 1, mac holds the bound MAC in lower case
 * ("aa:bb:cc:dd:ee:ff"), or "" when the admission is the IP's alone; mac
 * is "" when *admitted is 0. mac_size of at least 18 bytes.
 * KM_PORTAL_ERR_INVALID for an IP that is no IPv4 text or a short buffer.
 * Simulation: the state's admissions, after dropping what ran out (temporary
 * passes are not admissions). nftables: the "AuthUsers" of the state that
 * km_portal_state_text lists, with the failures of that call. */
int km_portal_auth_user_query(const char *ip, int *admitted, char *mac, size_t mac_size);

/* Controls of the simulation, for portalmod and tests; the router's own
 * module has no such calls.
 *
 * km_sim_set_present: 0 unloads the module (its state is dropped, every
 * operation fails); nonzero loads it if it was absent (fresh state, next
 * generation). km_sim_reload: unloads and loads again (fresh state, next
 * generation, no listener registered). */
int km_sim_set_present(int present);
int km_sim_reload(void);
/* The module's state as formatted JSON (after dropping what ran out): a
 * malloc'ed text in *text that the caller frees. */
int km_sim_state_text(char **text);
/* The state the simulated module's files below root hold (null: this
 * process's root), read without the module lock and without dropping what
 * ran out: the whole of every change written so far, never a part, and
 * nothing of a batch still open. The text is the one km_sim_state_text
 * gives; the caller frees it. For readers that must not wait for the lock
 * or that look at another root (tests, tools). */
int km_sim_state_file_text(const char *root, char **text);
/* Makes the operation of that name (the km_portal_ name without its prefix,
 * as "enable" or "clear_white_list"; "user_rcv_msg_init" for the event
 * socket) fail with KM_PORTAL_ERR_FAULT while on is nonzero, or heals it.
 * A null name with on 0 heals every operation. Faults outlast a reload.
 * KM_PORTAL_ERR_INVALID for an unknown name. */
int km_sim_set_fault(const char *name, int on);
/* Sends the bytes as one event datagram to the registered listener. */
int km_sim_send_event(const void *data, size_t len);
/* The client went offline: its admission and temporary pass are dropped and
 * the event {"Type":"offline","Ip":ip} goes to the listener. The IP must be
 * IPv4 (KM_PORTAL_ERR_INVALID otherwise); the drop stands even when no
 * listener takes the event (KM_PORTAL_ERR_NO_LISTENER). */
int km_sim_offline(const char *ip);

#ifdef __cplusplus
}
#endif

#endif
