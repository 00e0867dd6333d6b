/* Connection limits of the HTTP(S) servers (server_accept.cpp): the share of the
 * process's descriptors that a server may hold for connections, the count
 * of connections per client address, and log lines written at most once a
 * second. Internal to the HTTP(S) library.
 *
 * A server uses its ClientTable and RateLogs on its own thread only; the
 * budget shares are counted process-wide (atomic). */
#ifndef PLATFORM_HTTPS_CONN_LIMITS_H
#define PLATFORM_HTTPS_CONN_LIMITS_H

#include <netinet/in.h>

#include <stdint.h>

#include <unordered_map>

namespace https_conn
{

/* Descriptors the servers of the process may hold for connections, from the
 * soft RLIMIT_NOFILE at the time of the call.
 *
 * With a limit of at least FD_SETSIZE + 256, connections take only the
 * descriptors from FD_SETSIZE up (floor = FD_SETSIZE): the ones below stay
 * for the rest of the process (bus, stores, the kernel event socket, the
 * listeners, the workers' sockets), among them libraries that wait with
 * select() and refuse a descriptor of FD_SETSIZE or more (libmosquitto does).
 * With a smaller limit, connections may take any descriptor below the limit
 * (floor = 0) except a reserve of 128 for the rest (half of the limit when
 * that is smaller), and never one of FD_SETSIZE or more. */
struct FdBudget {
    long conns;
    int floor;
};
FdBudget fd_budget();

/* One running server's share of the budget: the servers of a process split
 * it equally among those running (a server counts from construction to
 * destruction). */
class BudgetShare
{
  public:
    BudgetShare();
    ~BudgetShare();
    BudgetShare(const BudgetShare &) = delete;
    BudgetShare &operator=(const BudgetShare &) = delete;

    /* Connections this server may hold now (at least 1). */
    long cap() const;
    /* Lowest descriptor a connection should have (0: any). */
    int floor() const { return budget_.floor; }

  private:
    FdBudget budget_;
};

/* Moves a descriptor to the lowest free number at or above floor (closing
 * the old one) and returns the descriptor to use: the moved one, or fd itself
 * when it is there already, floor is 0 or no such number is free (the limit
 * was lowered since the budget was taken, say). */
int move_above(int fd, int floor);

/* A client address of either family as 16 bytes: an IPv6 address, or an
 * IPv4 one mapped into IPv6 (::ffff:a.b.c.d), in two halves. */
struct ClientKey {
    uint64_t hi = 0, lo = 0;
    bool operator==(const ClientKey &o) const { return hi == o.hi && lo == o.lo; }
};
ClientKey client_key_of(const struct in6_addr &a);
ClientKey client_key_of(struct in_addr a);

struct ClientKeyHash {
    size_t operator()(const ClientKey &k) const
    {
        return (size_t)(k.hi * 0x9e3779b97f4a7c15ULL ^ k.lo);
    }
};

/* Connections per client address of one server. */
class ClientTable
{
  public:
    /* Counts a new connection of addr, unless addr holds max already:
     * false then, and nothing is counted. */
    bool add(const ClientKey &addr, int max);
    /* Forgets one connection of addr. */
    void remove(const ClientKey &addr);

  private:
    std::unordered_map<ClientKey, int, ClientKeyHash> conns_;
};

/* Counts events of one kind and says when a log line is due: at the first
 * event, then at most once a second; events counted within the second after
 * a line are due for their own line at its end (due, flush), so that the
 * last burst is logged too. */
class RateLog
{
  public:
    /* Counts one event at now_ms (monotonic); when a line is due, the events
     * since the last line (this one included), otherwise 0. */
    unsigned long note(long long now_ms);
    /* When events wait for their line, the time it is due; 0 when none do. */
    long long due() const { return count_ ? last_ + 1000 : 0; }
    /* From due() on, the events that waited (the next line then follows at
     * most a second later); before it, or with none waiting, 0. */
    unsigned long flush(long long now_ms);

  private:
    long long last_ = 0;
    bool logged_ = false;
    unsigned long count_ = 0;
};

} // namespace https_conn

#endif
