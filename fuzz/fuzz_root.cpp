/*
 * Keeps one root path per process in g_root, set by the first scratch_root call; write_root_file
 * needs that call first, since an empty g_root would leave rel a host path.
 */
#include "fuzz_root.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace fuzz
{
namespace
{

std::string g_root;

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void remove_root()
{
    // Depth-first order empties each folder before remove() reaches it; FTW_PHYS keeps the walk
    // from following symlinks out of the root.
    if (!g_root.empty())
        nftw(g_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void make_dirs(const std::string &path)
{
    // "/a/b" makes "/a" at i = 2, then "/a/b" at i = 4; mkdir failing on an existing folder is
    // ignored.
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
    }
}

} // namespace

const std::string &scratch_root(const char *prefix)
{
    if (!g_root.empty())
        return g_root;
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp creates only the last component, so the parent must exist.
    make_dirs(templ.substr(0, templ.rfind('/')));
    if (!mkdtemp(templ.data())) {
        perror("fuzz: mkdtemp");
        abort();
    }
    g_root = templ;
    for (const char *dir : {"/var/run", "/var/log", "/cfg", "/etc", "/webroot"})
        make_dirs(g_root + dir);
    setenv("ROUTER_ROOT", g_root.c_str(), 1);
    atexit(remove_root);
    return g_root;
}

void write_root_file(const std::string &rel, const std::string &content)
{
    std::string path = g_root + rel;
    make_dirs(path.substr(0, path.rfind('/')));
    FILE *f = fopen(path.c_str(), "wb");
    // Empty content passes: 0 bytes written equals its size.
    if (!f || fwrite(content.data(), 1, content.size(), f) != content.size()) {
        perror("fuzz: write_root_file");
        abort();
    }
    fclose(f);
}

} // namespace fuzz
