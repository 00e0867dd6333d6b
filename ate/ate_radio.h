/* Radio test bridge: request texts beginning "qca" go to the Wi-Fi chip's
 * radio test tool through its command pipe /var/art/art.in, and its answer,
 * up to and with the end marker "CONTROL DONE", comes back from the answer
 * pipe /var/art/art.out (both below the root).
 *
 * Bounds (configuration store, milliseconds):
 * - ATE_ART_OPEN_WAIT_KEY (default 5000): how long start-up waits for the
 *   tool to open its end of art.in; then the bridge stays closed and radio
 *   commands answer "error:".
 * - ATE_ART_ANSWER_WAIT_KEY (default 20000): how long a relay waits for the
 *   end marker; then "error:" with what came so far. Bytes left in the
 *   answer pipe by an earlier relay are discarded before each command.
 * An answer longer than 2095 characters is read to its end marker (so the
 * next relay starts clean) and answered "error:answer too long: N
 * characters". Runs on the agent's thread. */
#ifndef ATE_RADIO_H
#define ATE_RADIO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ATE_ART_IN "/var/art/art.in"
#define ATE_ART_OUT "/var/art/art.out"
#define ATE_ART_MARKER "CONTROL DONE"
#define ATE_ART_OPEN_WAIT_KEY "ate.art.open_wait_ms"
#define ATE_ART_ANSWER_WAIT_KEY "ate.art.answer_wait_ms"
enum {
    ATE_ART_OPEN_WAIT_DEFAULT = 5000,
    ATE_ART_ANSWER_WAIT_DEFAULT = 20000,
    ATE_QCA_CMD_SIZE = 1024, /* a radio command is at most 1023 characters */
};

/* Descriptors of the two pipes, -1 while closed. */
extern int fd_write;
extern int fd_read;

/* Opens the pipes unless the RF test has been passed ("KV_RF_TSFLAG" set and
 * not "0"); 1 when opened or left closed by the flag, -1 when opening
 * failed. */
int qca_fifo(void);
/* Opens art.out (read, non-blocking) and art.in (write, waiting for the tool
 * within the bound); 0 with both descriptors stored, -1 otherwise. */
int fifo_init(int *read_fd, int *write_fd);
/* The radio command of a "qca ..." text: from its second word (white space
 * separated) to the end, into command (size bytes). 0 on success, -1 when
 * there is no second word, -2 when the command does not fit. */
int qca_extract_cmd(const char *text, char *command, size_t size);
/* Relay handler: words are "qca" and the whole request text. */
int qcaFun(int count, char **words, char *output, int size);
/* "wlctrl set_channel V" sets the channel (0); other forms do nothing (-1). */
int ateWlctrl(int count, char **words, char *output, int size);

#ifdef __cplusplus
}
#endif

#endif
