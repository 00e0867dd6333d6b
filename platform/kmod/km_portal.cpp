/* The bridge functions: each hands its call to the backend the process uses.
 * The backend is picked once, from the setting "portal.module.backend", and
 * an unknown setting picks none, so that a typo never ends up with a module
 * other than the one asked for. */
#include "km_portal.h"

#include "cfm.h"
#include "km_backend.h"
#include "km_doc.h"
#include "log.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>

namespace
{

// Turns C calls into method calls on one backend object. The first call that needs a backend reads
// the setting through choice(), and the result is kept in a static that later calls share.
// Operations returning a result code go through dispatch(), which supplies the error when there is
// no backend; the calls whose return value means something else test the pointer themselves.
// Admission queries take a longer path: the backend's state text is parsed and searched for the
// IP.
const char *const kBackendKey = "portal.module.backend";

// The defaults are the outcome for an unrecognised setting: choice() fills both members together
// or leaves both alone.
struct Choice {
    kmod::Backend *backend = nullptr; // null: the setting names no backend
    const char *name = "unknown";
};

const Choice &choice()
{
    static Choice c;
    static std::once_flag once;
    // Threads that arrive during the first call wait here until the choice is complete. A changed
    // setting has no effect afterwards, so a batch's begin and end reach the same backend.
    std::call_once(once, [] {
        // Starts empty, so a buffer left unwritten counts as unset and picks the simulation.
        char value[32] = "";
        GetValue(kBackendKey, value);
        if (value[0] == '\0' || strcmp(value, "sim") == 0) {
            c.backend = &kmod::sim_backend();
            c.name = "sim";
        } else if (strcmp(value, "nft") == 0) {
            c.backend = &kmod::nft_backend();
            c.name = "nft";
        } else {
            PROD_DBG_ERR("portal", "%s names no kernel portal backend (\"sim\" or \"nft\")",
                         kBackendKey);
        }
    });
    return c;
}

/* Runs op on the backend; KM_PORTAL_ERR_BACKEND when there is none. */
template <typename Op>
int dispatch(Op op)
{
    kmod::Backend *b = kmod::chosen_backend();
    if (!b) {
        // No backend ran that could have set errno, so it is set here.
        errno = EINVAL;
        return KM_PORTAL_ERR_BACKEND;
    }
    return op(*b);
}

} // namespace

kmod::Backend *kmod::chosen_backend()
{
    return choice().backend;
}

const char *km_portal_strerror(int result)
{
    // Indexed by result code, so the order must follow km_portal_result_t. A code added there
    // without a text here would leave a null pointer in the array. For example, 3 gives "module
    // table full", while -1 and 16 fall outside the range and give "unknown result".
    static const char *const texts[KM_PORTAL_RESULT_NUM] = {
        "ok",
        "module absent",
        "invalid document",
        "module table full",
        "state file unusable",
        "no event listener",
        "event not sent",
        "made to fail",
        "no module file",
        "module file not trusted",
        "module already loaded",
        "nftables refused the change",
        "host not resolved",
        "libnftables not loaded",
        "no CAP_NET_ADMIN",
        "unknown backend",
    };
    return result >= 0 && result < KM_PORTAL_RESULT_NUM ? texts[result] : "unknown result";
}

int km_portal_backend_start(void)
{
    return dispatch([](kmod::Backend &b) { return b.start(); });
}

int km_portal_backend_stop(void)
{
    // Whatever stop() does, the caller gets KM_PORTAL_OK once a backend exists.
    return dispatch([](kmod::Backend &b) {
        b.stop();
        return (int)KM_PORTAL_OK;
    });
}

int km_portal_backend_remove(void)
{
    return dispatch([](kmod::Backend &b) { return b.remove(); });
}

int km_portal_backend_stop_needed(void)
{
    // Avoids dispatch(), whose KM_PORTAL_ERR_BACKEND is nonzero and would read as "stop needed".
    kmod::Backend *b = choice().backend;
    return b && b->stop_needed();
}

const char *km_portal_backend_name(void)
{
    return choice().name;
}

int km_portal_clear_white_list(const cJSON *doc)
{
    return dispatch([&](kmod::Backend &b) { return b.clear_white_list(doc); });
}

int km_portal_add_white_list(const cJSON *doc)
{
    return dispatch([&](kmod::Backend &b) { return b.add_white_list(doc); });
}

int km_portal_add_auth_user(const cJSON *doc)
{
    return dispatch([&](kmod::Backend &b) { return b.add_auth_user(doc); });
}

int km_portal_del_auth_user(const cJSON *doc)
{
    return dispatch([&](kmod::Backend &b) { return b.del_auth_user(doc); });
}

int km_portal_clear_auth_user(void)
{
    return dispatch([](kmod::Backend &b) { return b.clear_auth_user(); });
}

int km_portal_enable(void)
{
    return dispatch([](kmod::Backend &b) { return b.set_enabled(true); });
}

int km_portal_disable(void)
{
    return dispatch([](kmod::Backend &b) { return b.set_enabled(false); });
}

int km_portal_accesspoint_auth_enable(void)
{
    return dispatch([](kmod::Backend &b) { return b.set_ap_auth(true); });
}

int km_portal_accesspoint_auth_disable(void)
{
    return dispatch([](kmod::Backend &b) { return b.set_ap_auth(false); });
}

int km_portal_set_expire_time(const cJSON *doc)
{
    return dispatch([&](kmod::Backend &b) { return b.set_expire_time(doc); });
}

int km_portal_set_aging_time(const cJSON *doc)
{
    return dispatch([&](kmod::Backend &b) { return b.set_aging_time(doc); });
}

int km_portal_clear_interface_auth_info(void)
{
    return dispatch([](kmod::Backend &b) { return b.clear_interface_auth_info(); });
}

int km_portal_add_interface_auth_info(const cJSON *doc)
{
    return dispatch([&](kmod::Backend &b) { return b.add_interface_auth_info(doc); });
}

int km_portal_batch_begin(void)
{
    return dispatch([](kmod::Backend &b) { return b.batch_begin(); });
}

int km_portal_batch_end(void)
{
    return dispatch([](kmod::Backend &b) { return b.batch_end(); });
}

int km_portal_state_text(char **text)
{
    // Checked before dispatch(), so a null pointer gives KM_PORTAL_ERR_INVALID even when the
    // setting names no backend.
    if (!text) {
        errno = EINVAL;
        return KM_PORTAL_ERR_INVALID;
    }
    *text = nullptr;
    return dispatch([&](kmod::Backend &b) { return b.state_text(text); });
}

// Answers from state_text(), so each query costs a full state document and a linear search through
// its admissions.
int kmod::Backend::auth_user_query(const std::string &ip, bool &admitted, std::string &mac)
{
    admitted = false;
    mac.clear();
    char *text = nullptr;
    int rc = state_text(&text);
    if (rc != KM_PORTAL_OK)
        return rc;
    std::unique_ptr<cJSON, void (*)(cJSON *)> doc(cJSON_Parse(text), cJSON_Delete);
    // The parsed document holds its own copies of the strings, so the text can go before the
    // search.
    free(text);
    const cJSON *users = cJSON_GetObjectItemCaseSensitive(doc.get(), "AuthUsers");
    const cJSON *u;
    cJSON_ArrayForEach(u, users)
    {
        const cJSON *at = cJSON_GetObjectItemCaseSensitive(u, "Ip");
        if (!cJSON_IsString(at) || ip != at->valuestring)
            continue;
        const cJSON *bound = cJSON_GetObjectItemCaseSensitive(u, "Mac");
        // A missing or empty "Mac" skips the conversion and leaves mac empty: admitted by IP
        // alone.
        if (cJSON_IsString(bound) && bound->valuestring[0] != '\0' &&
            !kmod::doc_mac_canonical(bound->valuestring, mac)) {
            /* a binding this call cannot read is no admission it can vouch for */
            mac.clear();
            return KM_PORTAL_OK;
        }
        admitted = true;
        return KM_PORTAL_OK;
    }
    return KM_PORTAL_OK;
}

int km_portal_auth_user_query(const char *ip, int *admitted, char *mac, size_t mac_size)
{
    struct in_addr a;
    if (admitted)
        *admitted = 0;
    if (mac && mac_size)
        mac[0] = '\0';
    // 18 bytes hold the 17 characters of a MAC such as "aa:bb:cc:dd:ee:ff" and the terminating
    // zero.
    if (!ip || !admitted || !mac || mac_size < 18 || inet_pton(AF_INET, ip, &a) != 1) {
        errno = EINVAL;
        return KM_PORTAL_ERR_INVALID;
    }
    bool in = false;
    std::string bound;
    int rc = dispatch([&](kmod::Backend &b) { return b.auth_user_query(ip, in, bound); });
    if (rc != KM_PORTAL_OK)
        return rc;
    *admitted = in ? 1 : 0;
    // Copies the terminator too. There is no length check here: the copy relies on bound being
    // empty or the 17-character form.
    if (in)
        memcpy(mac, bound.c_str(), bound.size() + 1);
    return KM_PORTAL_OK;
}

int km_portal_user_rcv_msg_init(void)
{
    // Avoids dispatch(): its positive error code would look like a valid descriptor to the caller.
    kmod::Backend *b = choice().backend;
    if (!b) {
        errno = EINVAL;
        return -1;
    }
    return b->event_open();
}

int km_netlink_user_socket_deinit(int fd)
{
    // Tested here because this call reports failure as -1, not as a result code.
    kmod::Backend *b = choice().backend;
    if (!b) {
        errno = EINVAL;
        return -1;
    }
    return b->event_close(fd);
}
