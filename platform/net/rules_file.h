/* The rules files the router's dnsmasq reads from a folder of its own (the
 * DNS redirect rules, the DHCP option rules): one file of lines, edited under
 * an flock on the folder's ".lock", so that two threads or processes never
 * lose each other's changes, and replaced whole through a hidden temporary
 * file (file_replace), so that dnsmasq, which skips dot files, reads the old
 * file or the new one and never half of one. */
#ifndef PLATFORM_NET_RULES_FILE_H
#define PLATFORM_NET_RULES_FILE_H

#include <functional>
#include <string>
#include <vector>

/* Makes the folder dir (below the root already) and, under its lock, gives
 * edit the lines of dir/name (none when there is no file yet, each without
 * its "\n"). When edit returns true, the lines it leaves become the file's
 * content, each ended by "\n"; when false, the file is not written. 0 when
 * done, -1 when the folder, the lock or the file failed (the file is then as
 * it was). */
int rules_file_edit(const char *dir, const char *name,
                    const std::function<bool(std::vector<std::string> &lines)> &edit);

#endif
