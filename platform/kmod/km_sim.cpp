/* The bridge's operations on the simulated module: each call checks its
 * document completely first and only then changes the state, so that a
 * refused document leaves the module as it was. */
#include "km_backend.h"
#include "km_doc.h"
#include "km_state.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kmod
{

namespace
{

// Applies the bridge's calls to a shared ModuleState, which with_state hands to a lambda under the
// module lock. Calls that take a document parse it before asking for that lock; the lambda returns
// the parse result first, then changes the state. Changes to admissions and passes also leave a
// journal record, whereas flags, timers, white lists and interfaces record nothing, so their next
// write is a whole snapshot. Admissions are found through an index that adding extends and
// removing or clearing marks stale.
int set_flag(const char *name, bool ModuleState::*field, bool on)
{
    return with_state(NEED_PRESENT, name, [&](ModuleState &st) {
        st.*field = on;
        return (int)KM_PORTAL_OK;
    });
}

int set_timer(const char *name, const cJSON *doc, const char *key, long long ModuleState::*field)
{
    long long value = 0;
    int parsed = doc_parse_timer(doc, key, value);
    return with_state(NEED_PRESENT, name, [&](ModuleState &st) {
        // The parse result is returned only here, so an absent module or a fault set for this name
        // is reported ahead of a bad document.
        if (parsed != KM_PORTAL_OK)
            return parsed;
        st.*field = value;
        return (int)KM_PORTAL_OK;
    });
}

// Holds no data of its own: what a call changes is in the ModuleState that with_state passes in,
// so one object serves the whole process.
class SimBackend : public Backend
{
  public:
    int start() override { return KM_PORTAL_OK; }
    void stop() override {}
    bool stop_needed() const override { return false; }

    int clear_white_list(const cJSON *doc) override
    {
        int kind = -1;
        std::vector<std::string> unused;
        int parsed = doc_parse_white(doc, false, kind, unused);
        return with_state(NEED_PRESENT, "clear_white_list", [&](ModuleState &st) {
            if (parsed != KM_PORTAL_OK)
                return parsed;
            // kind is used as an index only after the parse check; its starting value of -1 lies
            // outside the array.
            st.white[kind].clear();
            return (int)KM_PORTAL_OK;
        });
    }

    int add_white_list(const cJSON *doc) override
    {
        int kind = -1;
        std::vector<std::string> entries;
        int parsed = doc_parse_white(doc, true, kind, entries);
        return with_state(NEED_PRESENT, "add_white_list", [&](ModuleState &st) {
            if (parsed != KM_PORTAL_OK)
                return parsed;
            // Merges into a copy, because a refused call must leave the state as it was and the
            // size is known only after the merge.
            std::vector<std::string> list = st.white[kind];
            for (const std::string &e : entries)
                if (std::find(list.begin(), list.end(), e) == list.end())
                    list.push_back(e);
            // Counted after duplicates are skipped, including those within the document: one entry
            // short of the limit, a document with one new and one known entry still fits.
            if (list.size() > KM_PORTAL_WHITE_MAX)
                return (int)KM_PORTAL_ERR_FULL;
            st.white[kind] = std::move(list);
            return (int)KM_PORTAL_OK;
        });
    }

    int add_auth_user(const cJSON *doc) override
    {
        UserDoc u;
        int parsed = doc_parse_user(doc, true, u);
        return with_state(NEED_PRESENT, "add_auth_user", [&](ModuleState &st) {
            if (parsed != KM_PORTAL_OK)
                return parsed;
            std::vector<AuthUser> &list = u.temp ? st.temps : st.users;
            long long now = now_seconds();
            AuthUser entry;
            entry.ip = u.ip;
            entry.mac = u.mac;
            entry.since = now;
            entry.active = now;
            if (u.temp) {
                // A pass has a fixed length: expire_time stays 0 and the module's online time
                // plays no part.
                entry.until = now + KM_PORTAL_TEMP_PASS_SECONDS;
            } else {
                /* 0: the module's online time; no limit only when that is 0 too */
                entry.expire_time = u.expire_time;
                // With now at 1000, a sent time of 0 and a module time of 3600, until is 4600; a
                // sent time of 60 gives 1060. The entry itself keeps the time as sent.
                long long lasts = u.expire_time > 0 ? u.expire_time : st.expire_time;
                entry.until = lasts > 0 ? now + lasts : 0;
            }
            AuthUser *held = nullptr;
            if (u.temp) {
                // The index covers st.users only, so passes are searched one by one.
                auto it = std::find_if(list.begin(), list.end(),
                                       [&](const AuthUser &x) { return x.ip == u.ip; });
                held = it != list.end() ? &*it : nullptr;
            } else {
                held = find_user(st, u.ip);
                /* the same device admitted again (the re-application: a
                 * clear and the re-adds in one batch) keeps its idle time */
                const AuthUser *before = held;
                // An entry still in the list takes precedence over one cleared in this batch.
                // Admitted at 100, then cleared and added again at 500 with the same MAC, the
                // device gets since 500 but active 100; another MAC starts at 500.
                auto was = st.cleared.find(u.ip);
                if (!before && was != st.cleared.end())
                    before = &was->second;
                if (before && before->mac == u.mac)
                    entry.active = before->active;
            }
            // Replacing keeps the entry's place, so the index stays right, and it comes before the
            // limit check, so a full list can still renew its entries.
            if (held) {
                *held = entry; // admitted again: the new time counts
                record_user(st, *held, u.temp);
                return (int)KM_PORTAL_OK;
            }
            size_t max = u.temp ? KM_PORTAL_TEMP_MAX : KM_PORTAL_USERS_MAX;
            if (list.size() >= max)
                return (int)KM_PORTAL_ERR_FULL;
            list.push_back(entry);
            // The new entry is last: the third one gets place 2.
            if (!u.temp)
                st.user_at[u.ip] = list.size() - 1; // find_user made the index whole
            record_user(st, list.back(), u.temp);
            return (int)KM_PORTAL_OK;
        });
    }

    int del_auth_user(const cJSON *doc) override
    {
        UserDoc u;
        int parsed = doc_parse_user(doc, false, u);
        return with_state(NEED_PRESENT, "del_auth_user", [&](ModuleState &st) {
            if (parsed != KM_PORTAL_OK)
                return parsed;
            // Matches by IP alone. An IP that is not listed is no error: the call still succeeds
            // and records the withdrawal.
            std::erase_if(u.temp ? st.temps : st.users,
                          [&](const AuthUser &x) { return x.ip == u.ip; });
            // Erasing shifts the later entries, so their places in user_at no longer hold.
            if (!u.temp)
                st.users_indexed = false;
            record_withdraw(st, u.ip, u.temp);
            return (int)KM_PORTAL_OK;
        });
    }

    int clear_auth_user() override
    {
        return with_state(NEED_PRESENT, "clear_auth_user", [](ModuleState &st) {
            // Must run before users is emptied, since it moves the entries out. A second clear in
            // the same batch overwrites what was kept for an IP with its newer entry. Passes are
            // left alone.
            if (st.in_batch)
                for (AuthUser &u : st.users)
                    st.cleared[u.ip] = std::move(u);
            st.users.clear();
            st.users_indexed = false;
            record_clear(st);
            return (int)KM_PORTAL_OK;
        });
    }

    int set_enabled(bool on) override
    {
        // Each direction has its own fault name, so a test can make enabling fail while disabling
        // works.
        return set_flag(on ? "enable" : "disable", &ModuleState::enabled, on);
    }

    int set_ap_auth(bool on) override
    {
        return set_flag(on ? "accesspoint_auth_enable" : "accesspoint_auth_disable",
                        &ModuleState::ap_auth, on);
    }

    int set_expire_time(const cJSON *doc) override
    {
        return set_timer("set_expire_time", doc, "ExpireTime", &ModuleState::expire_time);
    }

    int set_aging_time(const cJSON *doc) override
    {
        return set_timer("set_aging_time", doc, "AgingTime", &ModuleState::aging_time);
    }

    int clear_interface_auth_info() override
    {
        return with_state(NEED_PRESENT, "clear_interface_auth_info", [](ModuleState &st) {
            st.ifaces.clear();
            return (int)KM_PORTAL_OK;
        });
    }

    int add_interface_auth_info(const cJSON *doc) override
    {
        std::vector<Interface> items;
        int parsed = doc_parse_interfaces(doc, items);
        return with_state(NEED_PRESENT, "add_interface_auth_info", [&](ModuleState &st) {
            if (parsed != KM_PORTAL_OK)
                return parsed;
            // Works on a copy for the same reason as add_white_list. An interface already listed
            // under that name is replaced in place and adds nothing to the count; if a document
            // repeats a name, its last entry wins.
            std::vector<Interface> list = st.ifaces;
            for (const Interface &i : items) {
                auto it = std::find_if(list.begin(), list.end(),
                                       [&](const Interface &x) { return x.name == i.name; });
                if (it != list.end())
                    *it = i;
                else
                    list.push_back(i);
            }
            if (list.size() > KM_PORTAL_IFACES_MAX)
                return (int)KM_PORTAL_ERR_FULL;
            st.ifaces = std::move(list);
            return (int)KM_PORTAL_OK;
        });
    }

    // The kmod:: qualifier is needed: the bare name would find this member and call itself without
    // end.
    int batch_begin() override { return kmod::batch_begin(); }
    int batch_end() override { return kmod::batch_end(); }

    int event_open() override { return sim_event_open(); }
    int event_close(int fd) override { return sim_event_close(fd); }

    int state_text(char **text) override { return km_sim_state_text(text); }

    int auth_user_query(const std::string &ip, bool &admitted, std::string &mac) override
    {
        // Reset before the state is read, so a failed call also leaves "not admitted" and an empty
        // MAC. An unknown IP is a success with admitted false.
        admitted = false;
        mac.clear();
        return with_state(NEED_PRESENT, [&](ModuleState &st) {
            if (const AuthUser *u = find_user(st, ip)) {
                admitted = true;
                mac = u->mac;
            }
            // Without this, a success that recorded nothing would count as a change and cause a
            // snapshot to be written.
            record_nothing(st); // a question changes nothing: nothing is written
            return (int)KM_PORTAL_OK;
        });
    }

    int module_load(const char *path, km_module_check_t check) override
    {
        return sim_module_load(path, check);
    }
    int module_unload() override { return sim_module_unload(); }
};

} // namespace

Backend &sim_backend()
{
    // Created on the first call and never deleted, so no destructor runs at exit while something
    // may still use it.
    static SimBackend *b = new SimBackend; // lives as long as the process
    return *b;
}

} // namespace kmod
