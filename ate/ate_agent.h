/* The test agent's start-up, receive loop and encrypted replies.
 *
 * One process, one thread: requests are served one after the other. Every
 * request datagram (at most ATE_BUF_SIZE bytes; a longer one is refused with
 * "error:Exceeded the maximum data length") gets exactly one encrypted reply
 * from the listening socket to its sender. Echo lines of requests and replies
 * are written at most once a second for a text that repeats, with secrets
 * masked (ate_mask.h). */
#ifndef ATE_AGENT_H
#define ATE_AGENT_H

#include <netinet/in.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Formats the reply text (cut at ATE_BUF_SIZE - 1 characters), pads it with
 * zero bytes to a multiple of 16 (none when it already is one), encrypts it
 * under the message key and sends it to peer on sock. A send failure is
 * logged only. */
void ate_encrypt_and_send(int sock, const struct sockaddr_in *peer, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Prepares the radio test bridge; 1 on success, 0 when it is not ready. */
int init_platform(void);

/* Receives one datagram on sock and answers it (ate_serve_datagram). */
void ate_serve_one(int sock);

/* Answers one request datagram of length bytes from peer on sock: refuses one
 * longer than ATE_BUF_SIZE, otherwise decrypts it (a partial last block
 * completed with zeros), splits it into words, dispatches it and sends the
 * one encrypted reply. */
void ate_serve_datagram(int sock, const struct sockaddr_in *peer, const void *data, size_t length);

/* The whole agent: start-up, then the receive loop. Returns only when
 * start-up fails, with an ATE_EXIT_* status. */
int ate_main(void);

#ifdef __cplusplus
}
#endif

#endif
