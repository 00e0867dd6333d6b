/* Keyed queues between threads of one process, and the single-instance lock. */
#include "ravmsg.h"

#include "bounded_str.h"
#include "sys.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace
{

constexpr size_t kQueueDepth = 256;
constexpr size_t kMessageMax = 4096;

std::mutex g_mq_mu;
std::map<int, std::deque<std::vector<char>>> g_queues; // guarded by g_mq_mu

} // namespace

int mq_put(int key, const void *data, unsigned int len, int type)
{
    (void)type;
    // Null data is accepted with length 0: an empty message takes a place in the queue and mq_get
    // returns 1 for it.
    if ((!data && len) || len > kMessageMax)
        return 0;
    std::lock_guard<std::mutex> lock(g_mq_mu);
    auto &q = g_queues[key];
    if (q.size() >= kQueueDepth)
        return 0;
    const char *p = static_cast<const char *>(data);
    q.emplace_back(p, p + len);
    return 1;
}

int mq_get(int key, void *buffer, unsigned int size, int type)
{
    (void)type;
    std::lock_guard<std::mutex> lock(g_mq_mu);
    auto it = g_queues.find(key);
    // Never waits: an unknown key and an empty queue both give 0. find, unlike [], adds no queue
    // for a key that is only polled.
    if (it == g_queues.end() || it->second.empty())
        return 0;
    std::vector<char> &m = it->second.front();
    // A message longer than the buffer is cut and its rest is lost with the pop.
    size_t n = m.size() < size ? m.size() : size;
    if (n)
        memcpy(buffer, m.data(), n);
    it->second.pop_front();
    return 1;
}

int ipc_lock_nowait(const char *name)
{
    if (!name || !*name || strchr(name, '/'))
        return 0;
    std::string dir = root_path("/var/run");
    make_dirs(dir.c_str(), 0755);
    std::string path = dir + "/" + name + ".lock";
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and holding the
    // lock after this process ends.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    // The kernel drops the lock when the process dies, so a leftover file doesn't block the next
    // start.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return 0;
    }
    /* the descriptor stays open: the lock lasts as long as the process */
    return 1;
}
