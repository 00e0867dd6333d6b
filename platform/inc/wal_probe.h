/* Notices commits to an SQLite database in WAL mode without a transaction.
 *
 * Every commit of every connection, in this process or another, rewrites
 * the header of the database's WAL index (the "-shm" file beside it: two
 * copies of 48 bytes at its start, the frame count, salts and checksums of
 * the WAL). A probe reads those 96 bytes with one pread and compares them
 * with what it saw last; a database read needs a read transaction instead,
 * with its locks. Used by the table store and the configuration store for
 * the caches that must see another process's change at their next use.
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
     * own change count, say): one of them differs after every commit. */
    using Fallback = std::function<std::pair<long long, long long>()>;

    /* db_path: the database file; fallback: see above. */
    WalProbe(const std::string &db_path, Fallback fallback);
    ~WalProbe();
    WalProbe(const WalProbe &) = delete;
    WalProbe &operator=(const WalProbe &) = delete;

    /* A count that moves on whenever the database got a commit since the
     * last call: two calls that return the same count saw no commit between
     * them. It may also move without a commit (never the other way round). */
    unsigned long long count();

  private:
    std::mutex mu_;
    std::string shm_path_;
    Fallback fallback_;
    int fd_ = -1;                             // guarded by mu_
    unsigned char last_[48] = {};             // guarded by mu_
    bool have_last_ = false;                  // guarded by mu_
    std::pair<long long, long long> last_fb_; // guarded by mu_
    bool have_fb_ = false;                    // guarded by mu_
    unsigned long long count_ = 1;            // guarded by mu_
};

#endif
