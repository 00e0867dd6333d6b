/* Internal: the simulated portal module's state and the locked
 * read-change-write cycle every bridge call goes through. Not installed for
 * callers of the bridge; they see km_portal.h only.
 *
 * The state lives in two files (docs/portal-module.md): a snapshot, the
 * whole state as JSON, and a journal of the changes made since it, one
 * record a line. Where each part lives:
 *   km_state.cpp        the state in memory: look-ups, names, results
 *   km_state_doc.cpp    the texts: the snapshot's JSON and the records
 *   km_state_files.cpp  the files: lock, snapshot, journal, the lock-free read
 *   km_state_cache.cpp  a process's copy of the state and with_state
 *   km_state_batch.cpp  batches of one thread */
#ifndef PLATFORM_KM_STATE_H
#define PLATFORM_KM_STATE_H

#include "km_doc.h"
#include "km_portal.h"

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kmod
{

struct AuthUser {
    std::string ip;
    std::string mac;           // the device it is bound to (canonical); "" = the IP alone
    long long expire_time = 0; // as sent; 0 = the module's online time
    long long since = 0;       // uptime seconds when admitted (this time)
    long long until = 0;       // uptime seconds when dropped; 0 = never
    // uptime seconds the device's idle time counts from: the simulation sees
    // no traffic, so it is the first admission of this IP and MAC, kept when
    // the same device is admitted again (a re-application)
    long long active = 0;
    // the entry as the state file shows it, made when it is first written
    // and kept with it: an entry that changes is replaced whole (every
    // operation does so), and its copy starts without one
    mutable std::string text;
};

struct ModuleState {
    long long serial = 0; // counts the writes of the state file
    bool present = true;
    long long generation = 1;
    std::string file; // module file of the last load ("insmod"), "" otherwise
    bool enabled = false;
    bool ap_auth = false;
    long long expire_time = 0;
    long long aging_time = 0;
    std::vector<std::string> white[WHITE_KIND_NUM];
    std::vector<AuthUser> users;
    std::vector<AuthUser> temps;
    // where each IP of users is, so that admitting thousands in a row (a
    // batch) does not search the list for each; see find_user
    std::unordered_map<std::string, size_t> user_at;
    bool users_indexed = false; // user_at matches users
    // not module content: while a batch of this process is open (in_batch),
    // the admissions a clear withdrew in it, by IP, so that a re-add of the
    // same device in the same batch keeps its idle time
    bool in_batch = false;
    std::unordered_map<std::string, AuthUser> cleared;
    std::vector<Interface> ifaces;
    std::string listener; // socket path of the registered listener, "" for none
    // operations made to fail for tests (names as in km_fault_names); not
    // module content, so they outlast a reload
    std::vector<std::string> faults;

    /* Not module content: the changes made since the state was last written,
     * as journal records (record_* below). An operation that succeeds
     * without recording changed something a record cannot say (a timer, a
     * list, a reload), and `whole` is set: the next write is a snapshot. */
    struct Pending {
        std::string records;   // complete lines, not yet in the journal
        bool recorded = false; // the running operation recorded its change
        bool whole = false;
        /* Nothing pending. A re-application's records (megabytes at tens
         * of thousands of rows) do not keep their room. */
        void reset()
        {
            if (records.capacity() > 65536)
                std::string().swap(records);
            records.clear();
            recorded = whole = false;
        }
    } pending;
};

/* Records of the changes a journal can hold, made by the operation that
 * makes the change, after it made it: an admission or pass added or
 * replaced (the entry as it now is), one withdrawn by IP, the admissions
 * cleared. */
void record_user(ModuleState &st, const AuthUser &u, bool temp);
void record_withdraw(ModuleState &st, const std::string &ip, bool temp);
void record_clear(ModuleState &st);
/* The operation only read the state: nothing to write. */
void record_nothing(ModuleState &st);
/* What ran out by `now` was dropped (users and temps). */
void record_expiry(ModuleState &st, long long now);

/* Drops the entries whose time ran out by now; true when one was. */
bool drop_expired(std::vector<AuthUser> &users, long long now);

/* The texts (km_state_doc.cpp). state_parse: false when the text is not a
 * JSON object. state_text: the snapshot's text, ending in a new line.
 * record_apply: applies one journal line (without its new line) to st; false
 * when it is not a record. */
bool state_parse(const char *text, size_t len, ModuleState &st);
void state_text(const ModuleState &st, std::string &out);
bool record_apply(ModuleState &st, const char *line, size_t len);

/* The admission of ip in st.users, or null. Only add_auth_user appends to
 * users, and records the new entry's place in user_at; every other change of
 * users (a removal, a clear, a drop by expiry) sets users_indexed false, and
 * the index is built again on the next look-up. */
AuthUser *find_user(ModuleState &st, const std::string &ip);

/* Names of the operations that can be made to fail, NULL-terminated. */
extern const char *const km_fault_names[];

enum Need { NEED_PRESENT, ANY_STATE };

/* Runs op on the state under the module lock. The state is read first (a
 * missing file is a freshly loaded module), expired entries are dropped, and
 * when `need` is NEED_PRESENT an absent module fails with
 * KM_PORTAL_ERR_ABSENT before op runs. op returns a km_portal_result_t and
 * must leave the state unchanged when it fails; the state is written back
 * when op succeeded (or when expiry dropped something). The result sets errno
 * on failure. */
int with_state(Need need, const std::function<int(ModuleState &)> &op);
/* The same for the operation named fault: while that name is among the
 * state's faults the call fails with KM_PORTAL_ERR_FAULT before op runs. */
int with_state(Need need, const char *fault, const std::function<int(ModuleState &)> &op);

/* A batch of this thread (km_portal_batch_begin and _end of the bridge):
 * begin takes the module lock and reads the state, and holds both until the
 * matching end; every with_state of this thread in between works on that
 * state and writes nothing; the end that closes the outermost batch writes
 * the state once (when something changed). A failed write, or the fault
 * "batch_end", drops the batch's changes: the file keeps the state from
 * before it, and the result says so. Other threads and processes wait for
 * the module lock until the end. Begin and end are made in pairs on the
 * same thread; an end without a begin is KM_PORTAL_ERR_INVALID. */
int batch_begin();
int batch_end();

/* errno that goes with a result code. */
int result_errno(int result);

/* Seconds since boot, the module's clock. */
long long now_seconds();

/* Formatted JSON of the state: malloc'ed, or NULL when memory ran out. */
char *state_print(const ModuleState &st);

} // namespace kmod

#endif
