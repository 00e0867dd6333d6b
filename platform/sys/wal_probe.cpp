#include "wal_probe.h"

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace
{

/* The WAL index's header: two copies of 48 bytes, the first four bytes of
 * each the format version (native byte order) and byte 12 "initialised". */
constexpr size_t kHeader = 48;
constexpr uint32_t kIndexVersion = 3007000;

bool header_usable(const unsigned char *h)
{
    uint32_t version;
    memcpy(&version, h, sizeof(version));
    return version == kIndexVersion && h[12] == 1 && memcmp(h, h + kHeader, kHeader) == 0;
}

/* n bytes (a multiple of 4) of memory another process writes, word by word
 * as they are now; the compiler may neither keep them nor tear a word. */
void copy_words(unsigned char *dst, const void *src, size_t n)
{
    const uint32_t *s = static_cast<const uint32_t *>(src);
    for (size_t i = 0; i < n / 4; i++) {
        uint32_t w = __atomic_load_n(s + i, __ATOMIC_RELAXED);
        memcpy(dst + 4 * i, &w, 4);
    }
}

} // namespace

WalProbe::WalProbe(const std::string &db_path, Fallback fallback, bool held_open)
    : shm_path_(db_path + "-shm"), fallback_(std::move(fallback)), held_open_(held_open)
{
}

WalProbe::~WalProbe()
{
    if (map_)
        munmap(const_cast<void *>(map_), 2 * kHeader);
    if (fd_ >= 0)
        close(fd_);
}

/* Maps the header once the owner's connection has read the database (so
 * SQLite holds the index open from then on); tried again while that read
 * fails. */
void WalProbe::try_map()
{
    if (!fallback_ || fallback_().first < 0)
        return;
    map_tried_ = true;
    int fd = open(shm_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    /* the header's page must lie within the file, or reading it would fault */
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= (off_t)(2 * kHeader)) {
        void *p = mmap(nullptr, 2 * kHeader, PROT_READ, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED)
            map_ = p;
    }
    close(fd);
}

/* The header into h (2 * kHeader bytes); false when it cannot be read. */
bool WalProbe::read_header(unsigned char *h)
{
    if (map_) {
        /* as SQLite reads it: the first copy, then the second, which a
         * writer updates first; a commit between the two makes them differ */
        copy_words(h, map_, kHeader);
        std::atomic_thread_fence(std::memory_order_acquire);
        copy_words(h + kHeader, static_cast<const unsigned char *>(map_) + kHeader, kHeader);
        return true;
    }
    /* opened when first asked: the index exists once a connection has used
     * the database in WAL mode */
    if (fd_ < 0)
        fd_ = open(shm_path_.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ >= 0 && pread(fd_, h, 2 * kHeader, 0) == (ssize_t)(2 * kHeader);
}

unsigned long long WalProbe::fall_back()
{
    have_last_ = false;
    std::pair<long long, long long> fb = fallback_ ? fallback_() : std::make_pair(0LL, 0LL);
    if (!fallback_ || !have_fb_ || fb != last_fb_) {
        last_fb_ = fb;
        have_fb_ = fallback_ != nullptr;
        count_++;
    }
    return count_;
}

unsigned long long WalProbe::count()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (held_open_ && !map_tried_)
        try_map();
    unsigned char h[2 * kHeader];
    if (read_header(h) && header_usable(h)) {
        if (!have_last_ || memcmp(last_, h, kHeader) != 0) {
            memcpy(last_, h, kHeader);
            have_last_ = true;
            count_++;
        }
        return count_;
    }
    /* not readable as a WAL index now: the database answers */
    return fall_back();
}

bool WalProbe::mapped()
{
    std::lock_guard<std::mutex> lock(mu_);
    return map_ != nullptr;
}
