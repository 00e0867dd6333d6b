// Helpers shared by the kmod tests: one scratch root per test process (the
// platform reads ROUTER_ROOT once), JSON documents with an owner, and a short
// summary of the module state that cases can compare against.
#ifndef TESTS_KMOD_UTIL_H
#define TESTS_KMOD_UTIL_H

#include "harness.h"
#include "km_portal.h"

#include <cjson/cJSON.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace kmodtest
{

struct JsonDeleter {
    void operator()(cJSON *d) const { cJSON_Delete(d); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

inline Json parse(const std::string &text)
{
    return Json(cJSON_Parse(text.c_str()));
}

inline const harness::TempRoot &root()
{
    static harness::TempRoot r;
    return r;
}

// The module's snapshot and the journal of the changes since it.
inline const char *kStateRel = "/var/run/portal-module.json";
inline const char *kJournalRel = "/var/run/portal-module.journal";

// A freshly loaded module: no state files yet.
inline void fresh_module()
{
    unlink(root().file(kStateRel).c_str());
    unlink(root().file(kJournalRel).c_str());
}

// The state as the files hold it, read as another process would, without
// the module lock (so also while this thread holds a batch open).
inline std::string state_file()
{
    char *text = nullptr;
    if (km_sim_state_file_text(root().path().c_str(), &text) != KM_PORTAL_OK)
        return "";
    std::string s = text;
    free(text);
    return s;
}

// The state as the module shows it (expired entries dropped first).
inline Json state()
{
    char *text = nullptr;
    if (km_sim_state_text(&text) != KM_PORTAL_OK)
        return nullptr;
    Json j = parse(text);
    free(text);
    return j;
}

inline std::string strings(const cJSON *arr)
{
    std::string s = "[";
    const cJSON *i;
    cJSON_ArrayForEach(i, arr)
    {
        if (s.size() > 1)
            s += ",";
        s += cJSON_IsString(i) ? i->valuestring : "?";
    }
    return s + "]";
}

// "on=1 ap=0 etime=0 aging=0 mac=[..] ip=[..] url=[..] users=[ip/expire,..]
//  temps=[ip,..] ifaces=[name>ip:port/url,..]"; an entry bound to a device
//  shows it as ip@mac"
inline std::string summary(const cJSON *st)
{
    if (!st)
        return "no state";
    auto num = [&](const cJSON *o, const char *k) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, k);
        return std::to_string(cJSON_IsNumber(v) ? (long long)v->valuedouble : -1);
    };
    auto str = [&](const cJSON *o, const char *k) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, k);
        return std::string(cJSON_IsString(v) ? v->valuestring : "?");
    };
    auto flag = [&](const char *k) {
        return std::string(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(st, k)) ? "1" : "0");
    };
    const cJSON *white = cJSON_GetObjectItemCaseSensitive(st, "WhiteList");
    std::string s = "on=" + flag("Enabled") + " ap=" + flag("AccessPointAuth") +
                    " etime=" + num(st, "ExpireTime") + " aging=" + num(st, "AgingTime") +
                    " mac=" + strings(cJSON_GetObjectItemCaseSensitive(white, "Mac")) +
                    " ip=" + strings(cJSON_GetObjectItemCaseSensitive(white, "Ip")) +
                    " url=" + strings(cJSON_GetObjectItemCaseSensitive(white, "Url"));
    auto who = [&](const cJSON *o) {
        const cJSON *mac = cJSON_GetObjectItemCaseSensitive(o, "Mac");
        bool bound = cJSON_IsString(mac) && mac->valuestring[0];
        return str(o, "Ip") + (bound ? std::string("@") + mac->valuestring : "");
    };
    std::string users, temps, ifaces;
    const cJSON *i;
    cJSON_ArrayForEach(i, cJSON_GetObjectItemCaseSensitive(st, "AuthUsers"))
    {
        users += (users.empty() ? "" : ",") + who(i) + "/" + num(i, "ExpireTime");
    }
    cJSON_ArrayForEach(i, cJSON_GetObjectItemCaseSensitive(st, "TempUsers"))
    {
        temps += (temps.empty() ? "" : ",") + who(i);
    }
    cJSON_ArrayForEach(i, cJSON_GetObjectItemCaseSensitive(st, "Interfaces"))
    {
        ifaces += (ifaces.empty() ? "" : ",") + str(i, "Interface") + ">" + str(i, "Ip") + ":" +
                  num(i, "RedirectPort") + "/" + str(i, "Url");
    }
    return s + " users=[" + users + "] temps=[" + temps + "] ifaces=[" + ifaces + "]";
}

inline std::string summary()
{
    Json st = state();
    return summary(st.get());
}

} // namespace kmodtest

#endif
