#include "callback.h"

#include "loopback.h"
#include "sys.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace ctl
{

namespace
{

/* The value of a query parameter, still encoded; "" when absent. */
std::string query_param(const std::string &query, const std::string &name)
{
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos)
            end = query.size();
        std::string pair = query.substr(pos, end - pos);
        // The "=" is part of the comparison, so "msg" does not match a pair such as "msgid=1". The
        // first matching pair wins.
        if (pair.compare(0, name.size() + 1, name + "=") == 0)
            return pair.substr(name.size() + 1);
        pos = end + 1;
    }
    return "";
}

} // namespace

int callback_result(const std::string &target, const std::string &extra)
{
    const std::string path = "/goform/localMsg?";
    if (target.compare(0, path.size(), path) != 0)
        return -1;
    std::string query = target.substr(path.size());
    if (url_decode(query_param(query, "msg")) != "portal.auth.result")
        return -1;
    std::string data = url_decode(query_param(query, "data"));
    // Cutting at the first and the last "~" leaves the extra text whole even if it holds one
    // itself: "0~tag~5" gives code 0 and extra "tag". A single "~" makes both positions equal and
    // is refused.
    size_t first = data.find('~'), last = data.rfind('~');
    if (first == std::string::npos || last == first ||
        data.substr(first + 1, last - first - 1) != extra)
        return -1;
    std::string code = data.substr(0, first);
    // One to three digits keep atoi in range and the result at 0 or above, so -1 can only mean "no
    // match".
    if (code.empty() || code.size() > 3 ||
        code.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return atoi(code.c_str());
}

CallbackServer::~CallbackServer()
{
    if (fd_ >= 0)
        close(fd_);
}

bool CallbackServer::open(std::string *err)
{
    fd_ = loopback_listen(80, 16, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd_ < 0) {
        *err = std::string("cannot serve the result callback on 127.0.0.1:80: ") + strerror(errno) +
               (errno == EADDRINUSE ? " (the web server holds it; leave out --callback)" : "");
        return false;
    }
    return true;
}

void CallbackServer::serve(const std::string &extra)
{
    for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        answer(c, extra);
        close(c);
    }
}

void CallbackServer::wait_result(const std::string &extra,
                                 std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        serve(extra);
        if (result_ >= 0)
            return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        struct pollfd p = {fd_, POLLIN, 0};
        poll(&p, 1, (int)left.count());
    }
}

void CallbackServer::answer(int fd, const std::string &extra)
{
    /* the client writes its request at once; a second is plenty */
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::string head;
    char buf[2048];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
        // The time left is computed anew for each read, so a client that sends in small pieces
        // still gets one second in total.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd p = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, (int)left.count()) <= 0)
            return;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            return;
        head.append(buf, (size_t)n);
    }
    size_t sp1 = head.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) {
        int code = callback_result(head.substr(sp1 + 1, sp2 - sp1 - 1), extra);
        if (code >= 0)
            result_ = code;
    }
    // A request with any other target gets the same answer; sizeof - 1 leaves out the literal's
    // NUL.
    const char rsp[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ssize_t ignored = write(fd, rsp, sizeof(rsp) - 1);
    (void)ignored;
}

} // namespace ctl
