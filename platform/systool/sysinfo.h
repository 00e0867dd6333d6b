/* Facts about the device that the factory test reads: the software version,
 * mounted file systems, and the stepping of hardware addresses.
 *
 * Files are read below the root ($ROUTER_ROOT): the version from
 * /etc/prod_version (first line), the mount table from /proc/mounts (the
 * kernel's format: device, mount point, type, options, ...; the mount
 * points in it are the device's own paths). Safe from any thread. */
#ifndef PLATFORM_SYSINFO_H
#define PLATFORM_SYSINFO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SYSINFO_VERSION_FILE "/etc/prod_version"
#define SYSINFO_MOUNTS_FILE "/proc/mounts"

/* The software version text (first line of the version file, cut to
 * size - 1) into buffer; 0 on success, -1 with buffer empty when the file is
 * missing or empty. */
int get_prod_version(char *buffer, size_t size);

/* Nonzero when a file system is mounted at path (a device path such as
 * "/cfg"; a trailing '/' is ignored) according to the mount table. */
int prod_check_mount_exist(const char *path);

/* Advances the six-byte address by one, counting in byte index (5 for the
 * last byte). A byte that overflows carries into the byte before it, but
 * never into the maker's part (bytes 0 to 2): the device-specific part
 * (bytes 3 to 5) wraps from FF:FF:FF to 00:00:00. 0 on success, -1 for a
 * null address or an index outside 3 to 5. */
int ifaddrs_mac_increase(unsigned char *mac, int index);

#ifdef __cplusplus
}
#endif

#endif
