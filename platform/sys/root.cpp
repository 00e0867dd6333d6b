/*
 * Turns device paths into paths below the directory named by ROUTER_ROOT, and creates chains of
 * directories. Both root_path forms build on router_root, which loads the value once and shares it
 * between threads.
 */
#include "sys.h"

#include "bounded_str.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>
#include <string>

namespace
{

std::string g_root;
std::once_flag g_root_once;

void root_load()
{
    const char *env = getenv("ROUTER_ROOT");
    g_root = env ? env : "";
    // Without its trailing slash "/tmp/r/" joins "/etc" as "/tmp/r/etc", and a root of "/" becomes
    // empty.
    while (!g_root.empty() && g_root.back() == '/')
        g_root.pop_back();
}

} // namespace

const char *router_root(void)
{
    // Later changes to the environment have no effect, so the returned pointer stays valid.
    std::call_once(g_root_once, root_load);
    return g_root.c_str();
}

int root_path(char *out, size_t size, const char *path)
{
    if (!path)
        path = "";
    return str_fmt(out, size, "%s%s%s", router_root(), path[0] == '/' ? "" : "/", path);
}

std::string root_path(const std::string &path)
{
    std::string p = router_root();
    if (path.empty() || path[0] != '/')
        p += '/';
    return p + path;
}

int make_dirs(const char *dir, unsigned mode)
{
    std::string path(dir ? dir : "");
    // "/a/b" creates "/a" at i = 2 and "/a/b" at i = 4; starting at 1 skips the leading slash.
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}
