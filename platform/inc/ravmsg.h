/* Message bus: topics between the router's processes through the local
 * broker on $ROUTER_ROOT/var/run/bus.sock, timers, relay to the other mesh
 * nodes, in-process keyed queues and the single-instance lock.
 *
 * Handlers and timers run one at a time on the thread inside ravmsg_run.
 * A handler gets the topic, the payload and its length; the payload always
 * has one zero byte beyond len, whatever the sender sent, so text handlers
 * cannot read past it. Handlers of one topic run in subscription order, and a
 * process receives its own publications to topics it subscribed.
 *
 * ravmsg_publish works from any thread and before or without ravmsg_run; it
 * queues while the broker is away (the connection comes back by itself and
 * the subscriptions are made again). Messages go with QoS 1.
 *
 * Mesh relay: mesh_sync_msg publishes under "mesh/<node id>/<topic>"; the
 * brokers of neighbouring nodes are bridged on "mesh/#", and every process
 * that subscribed <topic> gets the other nodes' relayed messages like local
 * ones, with relaying switched off while their handlers run, so a relayed
 * message is never relayed again. The node id is the setting "mesh.node.id";
 * unset, "node-" and the first 12 hex digits of $ROUTER_ROOT/etc/machine-id,
 * or else of the first MAC address (by interface name), so that it differs
 * between devices.
 *
 * Bounds on what comes in: a payload larger than the setting
 * "bus.payload.max_bytes" (unset or not positive: 64 KiB; at most 1 MiB) is
 * refused before it is copied, and received messages wait for the bus thread
 * in an inbox of at most RAVMSG_INBOX_MAX_MESSAGES messages and
 * RAVMSG_INBOX_MAX_BYTES bytes; a message that finds it full is dropped.
 * Both refusals are logged at most once a second, with their count. */
#ifndef PLATFORM_RAVMSG_H
#define PLATFORM_RAVMSG_H

#ifdef __cplusplus
extern "C" {
#endif

#define RAVMSG_PAYLOAD_MAX_KEY "bus.payload.max_bytes"
enum {
    RAVMSG_PAYLOAD_MAX_DEFAULT = 64 * 1024,
    RAVMSG_PAYLOAD_MAX_CEILING = 1024 * 1024,
    RAVMSG_INBOX_MAX_MESSAGES = 10000,
    RAVMSG_INBOX_MAX_BYTES = 4 * 1024 * 1024,
};

typedef void (*ravmsg_handler_t)(char *type, void *data, unsigned int len);
typedef void (*ravmsg_timer_t)(void *arg);

/* 0 on success. Subscriptions made before the connection are made on it. */
int ravmsg_subscribe(const char *topic, ravmsg_handler_t handler);
/* 0 when handed to the connection (possibly queued for a reconnect). */
int ravmsg_publish(const char *topic, const void *data, unsigned int len);
/* Runs handler(arg) every period on the bus thread; 0 on success. */
int ravmsg_set_interval(double seconds, ravmsg_timer_t handler, void *arg);
/* Dispatches until ravmsg_stop; returns 0 then. */
int ravmsg_run(void);
/* Makes ravmsg_run return (from any thread, not from a signal handler). */
void ravmsg_stop(void);
/* Waits up to timeout_ms for the queued publications to reach the broker;
 * 0 when they did. For short-lived programs before they exit. */
int ravmsg_flush(int timeout_ms);

/* Relays to the other mesh nodes; data may be null with len 0; a null topic
 * relays nothing; nothing is relayed from inside a relayed message's
 * handlers. 0 on success or when nothing was to be relayed. */
int mesh_sync_msg(const char *topic, const void *data, unsigned int len);
/* Inside a handler of a relayed message: the node its topic names
 * ("mesh/<node>/..."); NULL for a message of this node. Bus thread only. */
const char *ravmsg_relay_origin(void);
/* This node's id in the mesh, as its relays carry it; "" when the bus
 * cannot start. */
const char *mesh_node_id(void);
/* Messages waiting in the inbox for the bus thread now. */
unsigned long ravmsg_inbox_waiting(void);
/* Messages dropped because the inbox was full, since the process started. */
unsigned long ravmsg_inbox_dropped(void);
/* 1 while the calling thread runs the handlers of a relayed message. */
int ravmsg_in_relayed(void);

/* For the only handler of a topic that handles a run of its messages
 * together: takes the oldest message waiting in the inbox when it is on
 * topic, came from this node (not relayed) and the message being handled
 * did too. Its payload goes into *data (malloc'ed, one zero byte beyond
 * *len; the caller frees it) and it is handled by nobody else; 1 then, 0
 * when the oldest waiting message is another or none waits. Messages are
 * thus taken in the order they came, and never past one of another topic.
 * Bus thread only, from inside a handler of topic. */
int ravmsg_take_next(const char *topic, char **data, unsigned int *len);

/* In-process queues by key: bounded (256 messages of at most 4096 bytes),
 * thread-safe. mq_put: nonzero when queued, 0 when full or too long.
 * mq_get: copies the oldest message (at most size bytes) and returns nonzero,
 * or returns 0 at once when the queue is empty. type is always 1. */
int mq_put(int key, const void *data, unsigned int len, int type);
int mq_get(int key, void *buffer, unsigned int size, int type);

/* Exclusive flock on $ROUTER_ROOT/var/run/<name>.lock, held until the
 * process ends; nonzero when taken, 0 when another process holds it. */
int ipc_lock_nowait(const char *name);

#ifdef __cplusplus
}
#endif

#endif
