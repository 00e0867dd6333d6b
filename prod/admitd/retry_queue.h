/* Work that failed and is done again later: in the order it came, each
 * item once, at most a bound of items. Bus thread only. */
#ifndef ADMITD_RETRY_QUEUE_H
#define ADMITD_RETRY_QUEUE_H

#include <stddef.h>

#include <algorithm>
#include <set>
#include <vector>

template <class T>
class RetryQueue
{
  public:
    enum Keep { KEPT, ALREADY, FULL };

    explicit RetryQueue(size_t max) : max_(max) {}

    /* Keeps the item unless it waits already or the bound is reached. */
    Keep keep(const T &item)
    {
        if (waiting_.count(item))
            return ALREADY;
        if (order_.size() >= max_)
            return FULL;
        order_.push_back(item);
        waiting_.insert(item);
        return KEPT;
    }
    /* The item no longer waits (done otherwise). */
    void forget(const T &item)
    {
        if (waiting_.erase(item))
            order_.erase(std::find(order_.begin(), order_.end(), item));
    }
    /* Does the items again in their order until one fails (done(item)
     * false): the rest wait with it. Returns how many were done. */
    template <class Done>
    size_t retry(Done done)
    {
        size_t n = 0;
        while (n < order_.size()) {
            T item = order_[n]; // done may keep or forget others meanwhile
            if (!done(item))
                break;
            n++;
        }
        for (size_t i = 0; i < n; i++)
            waiting_.erase(order_[i]);
        order_.erase(order_.begin(), order_.begin() + (long)n);
        return n;
    }
    void clear()
    {
        order_.clear();
        waiting_.clear();
    }
    size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }

  private:
    size_t max_;
    std::vector<T> order_;
    std::set<T> waiting_;
};

#endif
