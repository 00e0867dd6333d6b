/*
 * Reads the version and the mount table below the root, and steps hardware addresses in place. The
 * readers open their file afresh on each call and leave closing it to file_closer, whichever
 * return is taken.
 */
#include "sysinfo.h"

#include "bounded_str.h"
#include "sys.h"

#include <stdio.h>
#include <string.h>

namespace
{

/* A FILE that closes itself. */
struct file_closer {
    FILE *f;
    ~file_closer()
    {
        if (f)
            fclose(f);
    }
};

} // namespace

int get_prod_version(char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return -1;
    buffer[0] = '\0';
    char path[512];
    if (root_path(path, sizeof(path), SYSINFO_VERSION_FILE) != 0)
        return -1;
    file_closer in{fopen(path, "re")};
    if (!in.f)
        return -1;
    char line[256];
    if (!fgets(line, sizeof(line), in.f))
        return -1;
    line[strcspn(line, "\r\n")] = '\0';
    // A line longer than the buffer is cut and still counts as success; only an empty result
    // fails.
    str_copy(buffer, size, line);
    return buffer[0] ? 0 : -1;
}

int prod_check_mount_exist(const char *path)
{
    if (!path || !*path)
        return 0;
    size_t want = strlen(path);
    // Stopping at one character keeps "/" itself from becoming empty.
    while (want > 1 && path[want - 1] == '/')
        want--;
    char mounts[512];
    if (root_path(mounts, sizeof(mounts), SYSINFO_MOUNTS_FILE) != 0)
        return 0;
    file_closer in{fopen(mounts, "re")};
    if (!in.f)
        return 0;
    char line[1024];
    while (fgets(line, sizeof(line), in.f)) {
        char *save = nullptr;
        char *device = strtok_r(line, " \t\n", &save);
        char *point = device ? strtok_r(nullptr, " \t\n", &save) : nullptr;
        if (!point)
            continue;
        size_t len = strlen(point);
        while (len > 1 && point[len - 1] == '/')
            len--;
        // Comparing lengths first keeps "/cfg" from matching "/cfg2".
        if (len == want && strncmp(point, path, want) == 0)
            return 1;
    }
    return 0;
}

int ifaddrs_mac_increase(unsigned char *mac, int index)
{
    if (!mac || index < 3 || index > 5)
        return -1;
    for (int i = index; i >= 3; i--) {
        // The carry goes on only while a byte wraps to 0: index 5 turns 01:FF:FF into 02:00:00.
        if (++mac[i] != 0)
            break;
    }
    return 0;
}
