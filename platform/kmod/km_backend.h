/* Internal: the backends behind the bridge functions of km_portal.h. The
 * bridge (km_portal.cpp) picks one per process and hands every call to it:
 * the simulated module (km_sim.cpp) or nftables (km_nft.cpp).
 *
 * Each operation has the contract of the bridge function of the same name:
 * a km_portal_result_t with errno set on failure, or, for the event socket,
 * a descriptor or -1 with errno. The caller keeps every document. A backend's
 * operations are thread-safe. */
#ifndef PLATFORM_KM_BACKEND_H
#define PLATFORM_KM_BACKEND_H

#include "km_module.h"
#include "km_portal.h"

#include <string>

namespace kmod
{

class Backend
{
  public:
    virtual ~Backend() = default;

    /* Makes the backend ready; KM_PORTAL_OK when it already is. */
    virtual int start() = 0;
    /* Undoes what start did to the system; the backend can start again. */
    virtual void stop() = 0;
    /* Whether stop changes anything outside this process. */
    virtual bool stop_needed() const = 0;
    /* km_portal_backend_remove: takes away what the backend left in the
     * system; nothing to do by default. */
    virtual int remove() { return KM_PORTAL_OK; }

    virtual int clear_white_list(const cJSON *doc) = 0;
    virtual int add_white_list(const cJSON *doc) = 0;
    virtual int add_auth_user(const cJSON *doc) = 0;
    virtual int del_auth_user(const cJSON *doc) = 0;
    virtual int clear_auth_user() = 0;
    virtual int set_enabled(bool on) = 0;
    virtual int set_ap_auth(bool on) = 0;
    virtual int set_expire_time(const cJSON *doc) = 0;
    virtual int set_aging_time(const cJSON *doc) = 0;
    virtual int clear_interface_auth_info() = 0;
    virtual int add_interface_auth_info(const cJSON *doc) = 0;

    /* km_portal_batch_begin and _end. */
    virtual int batch_begin() = 0;
    virtual int batch_end() = 0;

    virtual int event_open() = 0;
    virtual int event_close(int fd) = 0;

    /* km_portal_state_text: the module's state as this backend holds it,
     * read without changing anything. */
    virtual int state_text(char **text) = 0;

    /* km_portal_auth_user_query for a valid IPv4 text. The default reads
     * the admissions out of state_text ("AuthUsers", with "Mac" where the
     * backend shows one). */
    virtual int auth_user_query(const std::string &ip, bool &admitted, std::string &mac);

    /* "insmod" and "rmmod" (km_module.h). */
    virtual int module_load(const char *path, km_module_check_t check) = 0;
    virtual int module_unload() = 0;
};

Backend &sim_backend();
Backend &nft_backend();

/* The backend the setting picked for this process (km_portal.cpp); null
 * when the setting names none. */
Backend *chosen_backend();

/* The simulation's module loading (km_module.cpp). */
int sim_module_load(const char *path, km_module_check_t check);
int sim_module_unload();

/* The simulation's event socket (km_event.cpp). */
int sim_event_open();
int sim_event_close(int fd);

} // namespace kmod

#endif
