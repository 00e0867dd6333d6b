/* The simulated module's files: the lock file, the snapshot (the whole
 * state, renamed into place) and the journal (the changes since that
 * snapshot, appended, each ended by a commit line), and the lock-free read
 * of both. Owns the files' layout and their consistency; the texts inside
 * are km_state_doc.cpp's, and what a process keeps of them is the cache's. */
#include "km_state_files.h"

#include "sys.h"
#include "unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace kmod
{

namespace
{

/* Past this the journal is folded into a new snapshot even while the
 * snapshot is smaller: a small module's journal stays small too. */
constexpr off_t kJournalFloor = 256 * 1024;

/* A journal begins with the identity of the snapshot it continues. */
const char kJournalHead[] = "portal-module journal of";

bool read_from(int fd, off_t at, std::string &out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof(buf), at);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out.append(buf, (size_t)n);
        at += n;
    }
}

bool write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= (size_t)n;
    }
    return true;
}

std::string head_line(const FileId &snap)
{
    char line[160];
    snprintf(line, sizeof(line), "%s %llu %llu %lld %ld %lld\n", kJournalHead,
             (unsigned long long)snap.dev, (unsigned long long)snap.ino,
             (long long)snap.mtime.tv_sec, (long)snap.mtime.tv_nsec, (long long)snap.size);
    return line;
}

/* Writes the text to a temp file beside path and renames it over path;
 * *id is then the new file's identity (a rename keeps inode, modification
 * time and size). */
bool replace_file(const std::string &path, const std::string &text, FileId *id)
{
    static std::atomic<unsigned> seq{0};
    std::string tmp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
    {
        unique_fd f(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (f.fd < 0)
            return false;
        struct stat sb;
        if (!write_all(f.fd, text.data(), text.size()) || fstat(f.fd, &sb) != 0) {
            unlink(tmp.c_str());
            return false;
        }
        *id = FileId(sb);
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

/* Applies the whole changes of text from `from` on: *end is where the last
 * of them ends, *torn whether bytes of an unfinished one follow. false when
 * a change holds a line that is not a record (a journal nobody can trust). */
bool apply_changes(ModuleState &st, const std::string &text, size_t from, size_t *end, bool *torn)
{
    *end = from;
    std::vector<std::pair<size_t, size_t>> change; // lines of the change being read
    size_t at = from;
    for (;;) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            break;
        if (text.compare(at, 2, "= ") == 0) {
            char *stop = nullptr;
            long long serial = strtoll(text.c_str() + at + 2, &stop, 10);
            if (stop != text.c_str() + nl)
                return false;
            for (auto [pos, len] : change)
                if (!record_apply(st, text.data() + pos, len))
                    return false;
            change.clear();
            st.serial = serial;
            *end = nl + 1;
        } else {
            change.emplace_back(at, nl - at);
        }
        at = nl + 1;
    }
    *torn = *end < text.size();
    return true;
}

bool same_file(const std::string &path, const FileId &id)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 && FileId(sb) == id;
}

} // namespace

StatePaths state_paths(const std::string &root)
{
    StatePaths p;
    p.dir = root + "/var/run";
    p.snapshot = p.dir + "/portal-module.json";
    p.journal = p.dir + "/portal-module.journal";
    p.lock = p.dir + "/portal-module.lock";
    return p;
}

const StatePaths *own_paths()
{
    static const StatePaths *p = [] {
        // lives as long as the process
        return new StatePaths(state_paths(router_root()));
    }();
    return p;
}

int module_lock()
{
    const StatePaths *p = own_paths();
    int fd = open(p->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT && make_dirs(p->dir.c_str(), 0755) == 0)
        fd = open(p->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        errno = EIO;
        return -1;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            errno = EIO;
            return -1;
        }
    }
    return fd;
}

int files_read(const StatePaths &p, ModuleState &out, OnDisk &d)
{
    /* Without the lock a writer may fold the journal into a new snapshot
     * between the two opens; the pair is then read again. Each file is
     * replaced by a rename, so an open one never changes but by appends. */
    for (int attempt = 0; attempt < 100; attempt++) {
        d = OnDisk();
        unique_fd s(open(p.snapshot.c_str(), O_RDONLY | O_CLOEXEC));
        if (s.fd < 0) {
            if (errno != ENOENT)
                return KM_PORTAL_ERR_STATE;
            out = ModuleState();
            return KM_PORTAL_OK;
        }
        struct stat sb;
        std::string text;
        ModuleState st;
        if (fstat(s.fd, &sb) != 0 || !read_from(s.fd, 0, text) ||
            !state_parse(text.data(), text.size(), st))
            return KM_PORTAL_ERR_STATE;
        d.snapshot = true;
        d.snap = FileId(sb);
        unique_fd j(open(p.journal.c_str(), O_RDONLY | O_CLOEXEC));
        if (j.fd < 0) {
            if (errno != ENOENT)
                return KM_PORTAL_ERR_STATE;
            out = std::move(st);
            return KM_PORTAL_OK;
        }
        struct stat jb;
        text.clear();
        if (fstat(j.fd, &jb) != 0 || !read_from(j.fd, 0, text))
            return KM_PORTAL_ERR_STATE;
        std::string head = head_line(d.snap);
        if (text.compare(0, head.size(), head) != 0) {
            if (!same_file(p.snapshot, d.snap))
                continue; // a new snapshot came meanwhile
            // a journal of another snapshot (one replaced by hand): not this one's
            out = std::move(st);
            return KM_PORTAL_OK;
        }
        size_t end = 0;
        if (!apply_changes(st, text, head.size(), &end, &d.torn))
            return KM_PORTAL_ERR_STATE;
        d.journal = true;
        d.journal_dev = jb.st_dev;
        d.journal_ino = jb.st_ino;
        d.journal_start = (off_t)head.size();
        d.journal_end = (off_t)end;
        out = std::move(st);
        return KM_PORTAL_OK;
    }
    return KM_PORTAL_ERR_STATE;
}

int files_catch_up(const StatePaths &p, ModuleState &st, OnDisk &d)
{
    if (!d.snapshot || !d.journal || !same_file(p.snapshot, d.snap))
        return KM_PORTAL_ERR_STATE;
    unique_fd j(open(p.journal.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat jb;
    if (j.fd < 0 || fstat(j.fd, &jb) != 0 || jb.st_dev != d.journal_dev ||
        jb.st_ino != d.journal_ino || jb.st_size < d.journal_end)
        return KM_PORTAL_ERR_STATE;
    if (jb.st_size == d.journal_end) {
        d.torn = false;
        return KM_PORTAL_OK;
    }
    std::string text;
    size_t end = 0;
    if (!read_from(j.fd, d.journal_end, text) || !apply_changes(st, text, 0, &end, &d.torn))
        return KM_PORTAL_ERR_STATE;
    d.journal_end += (off_t)end;
    return KM_PORTAL_OK;
}

int files_write_whole(const StatePaths &p, const ModuleState &st, std::string &text, OnDisk &d)
{
    state_text(st, text);
    FileId snap;
    if (!replace_file(p.snapshot, text, &snap)) {
        d = OnDisk();
        return KM_PORTAL_ERR_STATE;
    }
    d = OnDisk();
    d.snapshot = true;
    d.snap = snap;
    /* The old journal names the old snapshot, so it is void from the
     * rename on; should the new one fail, the snapshot alone is the state
     * and the next change is written whole again. */
    std::string head = head_line(snap);
    FileId journal;
    if (replace_file(p.journal, head, &journal)) {
        d.journal = true;
        d.journal_dev = journal.dev;
        d.journal_ino = journal.ino;
        d.journal_start = d.journal_end = (off_t)head.size();
    }
    return KM_PORTAL_OK;
}

int files_append(const StatePaths &p, const ModuleState &st, OnDisk &d)
{
    if (!d.snapshot || !d.journal || d.torn || !same_file(p.snapshot, d.snap))
        return KM_PORTAL_ERR_STATE;
    unique_fd j(open(p.journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    struct stat jb;
    if (j.fd < 0 || fstat(j.fd, &jb) != 0 || jb.st_dev != d.journal_dev ||
        jb.st_ino != d.journal_ino || jb.st_size != d.journal_end)
        return KM_PORTAL_ERR_STATE;
    std::string change = st.pending.records;
    change += "= ";
    change += std::to_string(st.serial);
    change += '\n';
    /* One write: a reader sees the change whole or (before its commit line)
     * not at all. One that stopped short is cut off again. */
    if (!write_all(j.fd, change.data(), change.size())) {
        if (ftruncate(j.fd, d.journal_end) != 0)
            d.torn = true;
        return KM_PORTAL_ERR_STATE;
    }
    d.journal_end += (off_t)change.size();
    return KM_PORTAL_OK;
}

bool journal_due(const OnDisk &d)
{
    return d.journal && d.journal_end - d.journal_start > std::max(kJournalFloor, d.snap.size);
}

} // namespace kmod
