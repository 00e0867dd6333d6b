/*
 * Works out how many connections a server may hold, in total and per client address, and spaces
 * out log lines. The descriptor budget is read once, when a BudgetShare is constructed, but cap()
 * divides it by the current server count, so shares change as servers start and stop. Each
 * successful ClientTable::add needs one later remove, or the address stays counted.
 */
#include "conn_limits.h"

#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>

namespace https_conn
{
namespace
{

constexpr long kReserve = 128;
constexpr long kLowFds = FD_SETSIZE;

/* Servers running in this process. */
std::atomic<int> g_servers{0};

} // namespace

FdBudget fd_budget()
{
    struct rlimit rl;
    long limit = kLowFds;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
        limit = rl.rlim_cur > (rlim_t)(1L << 30) ? (1L << 30) : (long)rl.rlim_cur;
    if (limit >= kLowFds + 2 * kReserve)
        return {limit - kLowFds, (int)kLowFds};
    long usable = limit < kLowFds ? limit : kLowFds;
    // With FD_SETSIZE 1024, a limit of 1100 gives 1024 - 128 = 896 connections, and a limit of 200
    // gives 200 - 100 = 100.
    long reserve = usable / 2 < kReserve ? usable / 2 : kReserve;
    return {usable - reserve, 0};
}

BudgetShare::BudgetShare() : budget_(fd_budget())
{
    g_servers.fetch_add(1);
}

BudgetShare::~BudgetShare()
{
    g_servers.fetch_sub(1);
}

long BudgetShare::cap() const
{
    int n = g_servers.load();
    long share = budget_.conns / (n > 0 ? n : 1);
    return share > 0 ? share : 1;
}

int move_above(int fd, int floor)
{
    if (floor <= 0 || fd >= floor)
        return fd;
    // The old descriptor is closed only once the copy exists, so a failure here leaves fd usable.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, floor);
    if (moved < 0)
        return fd;
    close(fd);
    return moved;
}

ClientKey client_key_of(const struct in6_addr &a)
{
    ClientKey k;
    memcpy(&k.hi, a.s6_addr, 8);
    memcpy(&k.lo, a.s6_addr + 8, 8);
    return k;
}

ClientKey client_key_of(struct in_addr a)
{
    struct in6_addr m;
    memset(&m, 0, sizeof(m));
    m.s6_addr[10] = 0xff;
    m.s6_addr[11] = 0xff;
    memcpy(m.s6_addr + 12, &a, 4);
    return client_key_of(m);
}

bool ClientTable::add(const ClientKey &addr, int max)
{
    auto it = conns_.find(addr);
    if (it == conns_.end()) {
        if (max < 1)
            return false;
        conns_.emplace(addr, 1);
        return true;
    }
    if (it->second >= max)
        return false;
    it->second++;
    return true;
}

void ClientTable::remove(const ClientKey &addr)
{
    auto it = conns_.find(addr);
    if (it == conns_.end())
        return;
    // Erasing at zero keeps addresses without connections from piling up in the table.
    if (--it->second <= 0)
        conns_.erase(it);
}

unsigned long RateLog::note(long long now_ms)
{
    count_++;
    // last_ starts at 0, so without logged_ a first event at a clock value below 1000 would be
    // held back.
    if (logged_ && now_ms - last_ < 1000)
        return 0;
    unsigned long n = count_;
    count_ = 0;
    last_ = now_ms;
    logged_ = true;
    return n;
}

unsigned long RateLog::flush(long long now_ms)
{
    if (!count_ || now_ms - last_ < 1000)
        return 0;
    unsigned long n = count_;
    count_ = 0;
    last_ = now_ms;
    return n;
}

} // namespace https_conn
