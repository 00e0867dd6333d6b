/* A bound on the TCP connect of libESMTP's sessions.
 *
 * libESMTP opens its connection with a blocking connect() that none of its
 * time-outs covers: a server whose host drops the SYN would hold an e-mail
 * worker for the kernel's SYN retries (about two minutes). This program
 * therefore carries its own connect(), which the dynamic linker hands to
 * libESMTP (and to every other caller) in place of the C library's. It does
 * exactly what the C library's does, unless the calling thread is inside a
 * mail_connect_bound scope: then a blocking socket's connect waits at most
 * the scope's time and fails with ETIMEDOUT after it, and libESMTP ends the
 * session as it does for any failed connect. Sockets that are non-blocking
 * already are left to their owner. */
#ifndef ADMITD_MAIL_CONNECT_H
#define ADMITD_MAIL_CONNECT_H

/* Bounds the blocking connects of the calling thread to timeout_ms (> 0)
 * while it lives. One per thread at a time; not copied. */
class mail_connect_bound
{
  public:
    explicit mail_connect_bound(long timeout_ms);
    ~mail_connect_bound();
    mail_connect_bound(const mail_connect_bound &) = delete;
    mail_connect_bound &operator=(const mail_connect_bound &) = delete;
};

/* Whether a connect of the calling thread ran out of its bound since the
 * scope began (for the log line of the failed delivery). */
bool mail_connect_timed_out(void);

#endif
