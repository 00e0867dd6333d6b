/*
 * Runs a caller's edit on a file's lines as one locked read, change and replace; the lock is held
 * from before the read until the function returns, so edit must not call back in for the same
 * folder.
 */
#include "rules_file.h"

#include "sys.h"
#include "unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include <fstream>

int rules_file_edit(const char *dir, const char *name,
                    const std::function<bool(std::vector<std::string> &lines)> &edit)
{
    if (make_dirs(dir, 0755) != 0)
        return -1;
    std::string base(dir);
    // A file of its own, as a lock on the rules file would stay with the old inode once that is
    // replaced.
    unique_fd lock(open((base + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.fd < 0)
        return -1;
    while (flock(lock.fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return -1;
    }
    std::string path = base + "/" + name;
    std::vector<std::string> lines;
    {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    if (!edit(lines))
        return 0;
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return file_replace(path.c_str(), text.data(), text.size(), 0644, FILE_REPLACE_SYNC);
}
