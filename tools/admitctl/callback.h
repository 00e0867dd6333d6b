/* A stand-in for the web server's form handler at
 * http://127.0.0.1/goform/localMsg, served by `admitctl auth --callback` to
 * learn admitd's own result code of its login. It holds port 80 of the
 * loopback address while the command runs, so it is only for a machine (or
 * network namespace) where no web server does. */
#ifndef ADMITCTL_CALLBACK_H
#define ADMITCTL_CALLBACK_H

#include <chrono>
#include <string>

namespace ctl
{

class CallbackServer
{
  public:
    CallbackServer() = default;
    ~CallbackServer();
    CallbackServer(const CallbackServer &) = delete;
    CallbackServer &operator=(const CallbackServer &) = delete;

    /* Listens on 127.0.0.1:80; false with the reason in *err. */
    bool open(std::string *err);
    /* Answers the requests that are waiting (never blocking for long). A
     * "portal.auth.result" callback whose extra text is `extra` sets
     * result(). */
    void serve(const std::string &extra);
    /* Serves until the callback whose extra text is `extra` came or the
     * deadline passed (admitd sends it from a thread of its own, so it may
     * come after the login's later messages). */
    void wait_result(const std::string &extra, std::chrono::steady_clock::time_point deadline);
    /* admitd's result code, or -1 while none came. */
    int result() const { return result_; }

  private:
    void answer(int fd, const std::string &extra);
    int fd_ = -1;
    int result_ = -1;
};

/* The result code of a callback target ("/goform/localMsg?msg=
 * portal.auth.result&data=RES~EXTRA~ID") whose decoded extra text is
 * `extra`, or -1. */
int callback_result(const std::string &target, const std::string &extra);

} // namespace ctl

#endif
