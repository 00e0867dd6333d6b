/* Internal: the nftables backend (km_nft.cpp, its watcher km_nft_watch.cpp).
 *
 * It owns the table "inet admitd" and touches nothing else: every command
 * it sends names that table. applied_ is what the table holds; each change
 * is one transaction from it to the next model, and a batch is one
 * transaction from the model before it to the model after it. A batch keeps
 * the settings it changes and only the admissions and passes it touched
 * (and whether it cleared them): its transaction, the timer queue and the
 * MAC index then cost what it touched, not what the table holds. The table
 * outlives the process: a stop, like a crash, leaves it holding what it
 * held, and the next start takes it over (km_portal.h). */
#ifndef PLATFORM_KM_NFT_BACKEND_H
#define PLATFORM_KM_NFT_BACKEND_H

#include "km_backend.h"
#include "km_nft.h"
#include "km_nft_lib.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

namespace kmod
{
namespace nft
{

class NftBackend : public Backend
{
  public:
    int start() override;
    void stop() override;
    bool stop_needed() const override { return false; }
    int remove() override;

    int clear_white_list(const cJSON *doc) override;
    int add_white_list(const cJSON *doc) override;
    int add_auth_user(const cJSON *doc) override;
    int del_auth_user(const cJSON *doc) override;
    int clear_auth_user() override;
    int set_enabled(bool on) override;
    int set_ap_auth(bool on) override;
    int set_expire_time(const cJSON *doc) override;
    int set_aging_time(const cJSON *doc) override;
    int clear_interface_auth_info() override;
    int add_interface_auth_info(const cJSON *doc) override;
    int batch_begin() override;
    int batch_end() override;
    int event_open() override;
    int event_close(int fd) override;
    int state_text(char **text) override;
    int module_load(const char *path, km_module_check_t check) override;
    int module_unload() override;

  private:
    using Lock = std::unique_lock<std::mutex>;
    enum Timer { AUTH_END = 0, PASS_END };

    /* Takes mu_ and waits while another thread's batch is open. */
    Lock turn();
    /* The settings the calls change: the open batch's, else applied_'s
     * (which a call changes only once its transaction applied). Within a
     * batch its admissions and passes are batch_auth_ and batch_temp_. */
    Model &model() { return depth_ > 0 ? batch_ : applied_; }
    /* KM_PORTAL_OK while started with the table there, else
     * KM_PORTAL_ERR_ABSENT. */
    int present();
    /* Runs one transaction on lib_; a failure is logged with libnftables'
     * text. A table someone else removed is built again from applied_ and
     * the commands are run once more. */
    int run(const std::string &cmds, const char *what);
    /* A change outside a batch: the transaction from applied_ to next, then
     * next is applied_. */
    int commit(Model next, const char *what, bool users_changed);
    /* The end of a batch: one transaction from applied_ to what the batch
     * made. */
    int commit_batch();
    /* The whole model the open batch makes. */
    Model batch_model() const;
    /* applied_'s admissions or passes (map: applied_.auth or applied_.temp),
     * changed together with macs_. */
    template <class Map>
    void put_entry(Map &map, const std::string &ip, const typename Map::mapped_type &v)
    {
        auto [it, fresh] = map.try_emplace(ip, v);
        if (!fresh) {
            macs_.remove(it->second.mac, it->second.until_ms);
            it->second = v;
        }
        macs_.add(v.mac, v.until_ms);
    }
    template <class Map>
    void drop_entry(Map &map, const std::string &ip)
    {
        auto it = map.find(ip);
        if (it == map.end())
            return;
        macs_.remove(it->second.mac, it->second.until_ms);
        map.erase(it);
    }
    /* The MAC index's edits of ip's admission or pass in map (applied_'s)
     * going to next (null: none). */
    template <class Map>
    static void mac_edits(std::vector<MacIndex::Edit> &e, const Map &map, const std::string &ip,
                          const typename Map::mapped_type *next)
    {
        if (auto it = map.find(ip); it != map.end())
            e.push_back({it->second.mac, it->second.until_ms, false});
        if (next)
            e.push_back({next->mac, next->until_ms, true});
    }
    /* Builds the table afresh as applied_ says. */
    int rebuild(const char *why);
    /* The timer queue from applied_'s ends. */
    void index_timers();
    void note_end(Timer kind, const std::string &ip, long long until_ms);
    /* The interface items of a document, mapped; each item that cannot be
     * mapped is logged once until the next load. */
    void map_items(const std::vector<Interface> &items, std::vector<Iface> &out);

    /* km_nft_watch.cpp */
    void watch();
    void probe_table();
    void settle_ends(long long now);
    void check_idle(Lock &lock);
    struct Departure {
        std::string ip;
        bool idle;
    };
    void depart(const std::vector<Departure> &gone);
    void send_pending();

    std::mutex mu_; // guards everything below but watch_lib_
    NftLib lib_;
    NftLib watch_lib_; // the watcher thread's own, while it runs
    bool started_ = false;
    Model applied_;
    MacIndex macs_; // of applied_
    Model batch_;   // the open batch's settings: no admissions or passes
    bool batch_clears_auth_ = false, batch_clears_temp_ = false;
    std::map<std::string, std::optional<Admission>> batch_auth_; // by IP; none: withdrawn
    std::map<std::string, std::optional<Pass>> batch_temp_;
    int depth_ = 0;
    std::thread::id batch_owner_;
    std::condition_variable turn_cv_;
    unsigned long long admit_serial_ = 0;
    unsigned long long epoch_ = 0; // moves on when @active is refilled
    // (end, Timer, ip4_key of the IP): an IP as 4 bytes keeps the queue of
    // tens of thousands of ends small
    std::set<std::tuple<long long, int, uint32_t>> timers_;
    std::set<std::string> unmapped_logged_;
    std::map<int, int> sockets_;      // event sockets handed out: caller's end -> ours
    int listener_ = -1;               // the caller's end of the registered one
    std::deque<std::string> pending_; // IPs of offline events not yet sent
    bool list_failing_ = false;
    bool rebuild_failing_ = false;
    bool stopping_ = false;
    long long next_probe_ms_ = 0;
    long long next_idle_ms_ = 0;
    std::condition_variable wake_;
    std::thread watcher_;
};

} // namespace nft
} // namespace kmod

#endif
