#include "wal_probe.h"

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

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

} // namespace

WalProbe::WalProbe(const std::string &db_path, Fallback fallback)
    : shm_path_(db_path + "-shm"), fallback_(std::move(fallback))
{
}

WalProbe::~WalProbe()
{
    if (fd_ >= 0)
        close(fd_);
}

unsigned long long WalProbe::count()
{
    std::lock_guard<std::mutex> lock(mu_);
    /* opened when first asked: the index exists once a connection has used
     * the database in WAL mode */
    if (fd_ < 0)
        fd_ = open(shm_path_.c_str(), O_RDONLY | O_CLOEXEC);
    unsigned char h[2 * kHeader];
    if (fd_ >= 0 && pread(fd_, h, sizeof(h), 0) == (ssize_t)sizeof(h) && header_usable(h)) {
        if (!have_last_ || memcmp(last_, h, kHeader) != 0) {
            memcpy(last_, h, kHeader);
            have_last_ = true;
            count_++;
        }
        return count_;
    }
    /* not readable as a WAL index now: the database answers */
    have_last_ = false;
    std::pair<long long, long long> fb = fallback_ ? fallback_() : std::make_pair(0LL, 0LL);
    if (!fallback_ || !have_fb_ || fb != last_fb_) {
        last_fb_ = fb;
        have_fb_ = fallback_ != nullptr;
        count_++;
    }
    return count_;
}
