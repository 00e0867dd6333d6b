/* Notices commits to an SQLite database in WAL mode without a transaction.
 *
 * Every commit of every connection, in this process or another, rewrites
 * the header of the database's WAL index (the "-shm" file beside it: two
 * copies of 48 bytes at its start, the frame count, salts and checksums of
 * the WAL). A probe compares those 96 bytes with what it saw last; a
 * database read needs a read transaction instead, with its locks.
 *
 * It reads them through a read-only mapping of the index's first page when
 * its owner's connection holds the index open (see the constructor): no
 * system call then. SQLite maps the same file for as long as a connection
 * has the database open, and while one does, no other process truncates or
 * removes it (the first opener, which resets it, and the last closer, which
 * deletes it, both need a lock that the open connection prevents), so the
 * mapping carries no risk that SQLite's own does not. Otherwise it reads
 * them with one pread. Used by the table store and the configuration store
 * for the caches that must see another process's change at their next use.
 *
 * When the header cannot be read or is not one SQLite would trust (no WAL
 * index, another format version, the two copies differing while a commit
 * writes them), the probe asks its fallback: a value read from the database
 * under its owner's lock (PRAGMA data_version with the connection's own
 * change count), which changes with every commit too. Thread-safe. */
#ifndef PLATFORM_WAL_PROBE_H
#define PLATFORM_WAL_PROBE_H

#include <functional>
#include <mutex>
#include <string>
#include <utility>

class WalProbe
{
  public:
    /* Two numbers of the database (its data version and the connection's
     * own change count, say), the first negative when the database could
     * not be read: one of them differs after every commit. */
    using Fallback = std::function<std::pair<long long, long long>()>;

    /* db_path: the database file; fallback: see above. held_open: the
     * owner's connection is in WAL mode and stays open for as long as the
     * probe lives; after the fallback's first successful read (a read
     * transaction, which opens the WAL index and keeps it open until the
     * connection closes) the probe then maps the index header. */
    WalProbe(const std::string &db_path, Fallback fallback, bool held_open = false);
    ~WalProbe();
    WalProbe(const WalProbe &) = delete;
    WalProbe &operator=(const WalProbe &) = delete;

    /* A count that moves on whenever the database got a commit since the
     * last call: two calls that return the same count saw no commit between
     * them. It may also move without a commit (never the other way round). */
    unsigned long long count();

    /* Whether the header is read through the mapping now (for tests). */
    bool mapped();

  private:
    bool read_header(unsigned char *h);
    void try_map();
    unsigned long long fall_back();

    std::mutex mu_;
    std::string shm_path_;
    Fallback fallback_;
    bool held_open_;
    int fd_ = -1;                             // guarded by mu_
    const void *map_ = nullptr;               // guarded by mu_; the index's first page
    bool map_tried_ = false;                  // guarded by mu_
    unsigned char last_[48] = {};             // guarded by mu_
    bool have_last_ = false;                  // guarded by mu_
    std::pair<long long, long long> last_fb_; // guarded by mu_
    bool have_fb_ = false;                    // guarded by mu_
    unsigned long long count_ = 1;            // guarded by mu_
};

#endif
