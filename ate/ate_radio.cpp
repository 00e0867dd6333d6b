/*
 * Relays radio commands to the test tool over two named pipes. At start-up qca_fifo looks at a
 * stored flag and lets fifo_init open the pipes, whose descriptors stay in fd_read and fd_write
 * for the later relays. qcaFun cuts the command out of the request, empties the answer pipe,
 * writes the command and collects the answer until the end marker or the deadline. While the pipes
 * are closed the write fails and the relay ends with an error. ateWlctrl uses no pipe and calls
 * set_channel.
 */
#include "ate_radio.h"

#include "ate_handlers.h"
#include "ate_log.h"
#include "ate_types.h"

#include "bounded_str.h"
#include "cfm.h"
#include "sys.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

int fd_write = -1;
int fd_read = -1;

namespace
{

constexpr size_t kChunk = 1023;
constexpr int kRetryMs = 20;
constexpr size_t kMarkerLen = sizeof(ATE_ART_MARKER) - 1;

int setting_ms(const char *key, int fallback)
{
    // A stored 0 or negative number also selects the fallback, so a wait cannot be switched off
    // this way.
    int v = prod_cfm_get_int_val(key);
    return v > 0 ? v : fallback;
}

void pause_ms(int ms)
{
    usleep((useconds_t)ms * 1000);
}

/* Bytes an earlier relay left behind (an answer that came too late). */
void drain_answer_pipe()
{
    char junk[kChunk];
    long dropped = 0;
    for (;;) {
        // fd_read is non-blocking: an empty pipe gives -1 and one without a writer gives 0, and
        // both end the loop.
        ssize_t r = read(fd_read, junk, sizeof(junk));
        if (r <= 0)
            break;
        dropped += r;
    }
    if (dropped > 0)
        ATE_LOG(ATE_COLOUR_RED, "dropped %ld bytes of an earlier radio answer", dropped);
}

} // namespace

int fifo_init(int *read_fd, int *write_fd)
{
    char in_path[512], out_path[512];
    root_path(in_path, sizeof(in_path), ATE_ART_IN);
    root_path(out_path, sizeof(out_path), ATE_ART_OUT);

    // The reading end comes first: opening it without blocking succeeds even with no writer, and
    // the tool can then open its own end for writing.
    int rfd = open(out_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (rfd < 0) {
        ATE_LOG(ATE_COLOUR_CYAN, "fifo_init open art.out error");
        return -1;
    }
    /* Opening a pipe for writing needs the tool at its end: poll for it
     * within the bound instead of blocking the agent's start for ever. */
    long long deadline =
        get_now_ms() + setting_ms(ATE_ART_OPEN_WAIT_KEY, ATE_ART_OPEN_WAIT_DEFAULT);
    int wfd;
    for (;;) {
        wfd = open(in_path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // Only ENXIO, meaning no reader yet, leads to another try; a missing pipe fails at once.
        // The time is checked after the attempt, so at least one is made.
        if (wfd >= 0 || errno != ENXIO || get_now_ms() >= deadline)
            break;
        pause_ms(50);
    }
    if (wfd < 0) {
        // Kept because the log call and close may change errno, which qca_fifo reports.
        int err = errno;
        ATE_LOG(ATE_COLOUR_CYAN, "fifo_init open art.in error");
        close(rfd);
        errno = err;
        return -1;
    }
    // Stored only once both ends are open, so a failed call leaves the shared descriptors as they
    // were.
    fd_read = rfd;
    fd_write = wfd;
    if (read_fd)
        *read_fd = rfd;
    if (write_fd)
        *write_fd = wfd;
    return 0;
}

int qca_fifo(void)
{
    char flag[32];
    ApmibGetValue("KV_RF_TSFLAG", flag);
    ATE_LOG(ATE_COLOUR_CYAN, "KV_RF_TSFLAG=%s", flag);
    // An empty flag is stored as 0 and start-up goes on as for 0; a flag of 1 returns with the
    // pipes closed.
    if (flag[0] == '\0') {
        ApmibSetValue("KV_RF_TSFLAG", "0");
    } else if (strcmp(flag, "0") != 0) {
        ATE_LOG(ATE_COLOUR_CYAN, "KV_RF_TSFLAG=%s, qca wifi is not inited", flag);
        return 1;
    }
    /* A tool that goes away must turn a write into an error, not end us. */
    signal(SIGPIPE, SIG_IGN);
    int rfd, wfd;
    if (fifo_init(&rfd, &wfd) != 0) {
        int err = errno;
        ATE_LOG(ATE_COLOUR_RED, "Failed(%d) to fifo_init, %s.", err, strerror(err));
        return -1;
    }
    return 1;
}

int qca_extract_cmd(const char *text, char *command, size_t size)
{
    if (!command || size == 0)
        return -1;
    command[0] = '\0';
    if (!text || !*text)
        return -1;
    // Skips leading white space, the first word and the gap after it: "qca  tx 99" yields "tx 99",
    // while "qca" alone runs to the terminator and gives -1.
    const char *p = text;
    while (*p && isspace((unsigned char)*p))
        p++;
    while (*p && !isspace((unsigned char)*p))
        p++;
    while (*p && isspace((unsigned char)*p))
        p++;
    if (!*p)
        return -1;
    /* The command starts where the second word starts, not wherever that
     * word first occurs: "qca a 1" relays "a 1". */
    return str_copy(command, size, p) == 0 ? 0 : -2;
}

int qcaFun(int count, char **words, char *output, int size)
{
    char command[ATE_QCA_CMD_SIZE];
    const char *text = count >= 2 && words ? words[1] : nullptr;
    int extracted = qca_extract_cmd(text, command, sizeof(command));
    if (extracted != 0) {
        if (output && size > 0)
            str_copy(output, (size_t)size, extracted == -2 ? "cmd too long" : "cmd not find");
        return ATE_RESULT_ERROR;
    }
    // A late answer would bring its own end marker and finish this relay before the new answer
    // came.
    if (fd_read >= 0)
        drain_answer_pipe();
    size_t len = strlen(command);
    ssize_t written = write(fd_write, command, len);
    // A partly written command counts as a failure; errno is not set in that case, so EAGAIN
    // stands in for it.
    if (written <= 0 || (size_t)written != len) {
        int err = written < 0 ? errno : EAGAIN;
        ATE_LOG(ATE_COLOUR_RED, "Failed(%d) to write art.in error (fd=%d), %s.", err, fd_write,
                strerror(err));
        return ATE_RESULT_ERROR;
    }
    ATE_LOG(ATE_COLOUR_CYAN, "write[%s]", command);
    if (!output || size <= 0)
        return ATE_RESULT_ERROR;
    // The zeros terminate the answer: pieces are appended without a terminator, and capacity keeps
    // the last byte free.
    memset(output, 0, (size_t)size);
    printf("read:{\n");
    fflush(stdout);

    /* An answer is taken only when the whole reply, "success:" included,
     * fits: a longer one is refused, never sent cut. */
    size_t capacity = (size_t)size - 1;
    if (capacity > (size_t)ATE_OK_TEXT_MAX)
        capacity = (size_t)ATE_OK_TEXT_MAX;
    size_t have = 0;
    long total = 0;
    bool overflow = false;
    char tail[kMarkerLen + kChunk]; /* marker search once the output is full */
    size_t tail_len = 0;
    // One deadline covers the whole answer; arriving pieces do not extend it.
    long long deadline =
        get_now_ms() + setting_ms(ATE_ART_ANSWER_WAIT_KEY, ATE_ART_ANSWER_WAIT_DEFAULT);

    for (;;) {
        long long left = deadline - get_now_ms();
        if (left <= 0) {
            ATE_LOG(ATE_COLOUR_RED, "no \"%s\" from the radio test tool within %d ms",
                    ATE_ART_MARKER,
                    setting_ms(ATE_ART_ANSWER_WAIT_KEY, ATE_ART_ANSWER_WAIT_DEFAULT));
            return ATE_RESULT_ERROR;
        }
        struct pollfd pfd = {fd_read, POLLIN, 0};
        int ready = poll(&pfd, 1, (int)(left < 1000 ? left : 1000));
        if (ready < 0 && errno != EINTR) {
            int err = errno;
            ATE_LOG(ATE_COLOUR_RED, "Failed(%d) to read qca wifi error (fd=%d), %s.", err, fd_read,
                    strerror(err));
            return ATE_RESULT_ERROR;
        }
        if (ready <= 0)
            continue;
        char chunk[kChunk];
        ssize_t r = read(fd_read, chunk, sizeof(chunk));
        if (r < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (r < 0) {
            int err = errno;
            ATE_LOG(ATE_COLOUR_RED, "Failed(%d) to read qca wifi error (fd=%d), %s.", err, fd_read,
                    strerror(err));
            return ATE_RESULT_ERROR;
        }
        if (r == 0) {
            /* No writer on the pipe at the moment: look again shortly. */
            pause_ms(kRetryMs);
            continue;
        }
        total += r;
        bool done;
        if (!overflow && have + (size_t)r <= capacity) {
            memcpy(output + have, chunk, (size_t)r);
            have += (size_t)r;
            // Searching from the start of the output finds a marker split between two reads, such
            // as CONTR and OL DONE.
            done = memmem(output, have, ATE_ART_MARKER, kMarkerLen) != nullptr;
        } else {
            if (!overflow) {
                // The end of the output moves to tail, so a marker that began there is still
                // recognised.
                size_t keep = have < kMarkerLen ? have : kMarkerLen;
                memcpy(tail, output + have - keep, keep);
                tail_len = keep;
                overflow = true;
            }
            memcpy(tail + tail_len, chunk, (size_t)r);
            tail_len += (size_t)r;
            done = memmem(tail, tail_len, ATE_ART_MARKER, kMarkerLen) != nullptr;
            // The last 12 bytes are kept, enough for a marker begun but not finished, and tail
            // still has room for a full chunk of 1023.
            size_t keep = tail_len < kMarkerLen ? tail_len : kMarkerLen;
            memmove(tail, tail + tail_len - keep, keep);
            tail_len = keep;
        }
        if (!done)
            continue;
        if (overflow) {
            ATE_LOG(ATE_COLOUR_RED, "radio answer of %ld characters is longer than %zu", total,
                    capacity);
            memset(output, 0, (size_t)size);
            str_fmt(output, (size_t)size, "answer too long: %ld characters", total);
            return ATE_RESULT_ERROR;
        }
        printf("%s}\n", output);
        fflush(stdout);
        return ATE_RESULT_OK_TEXT;
    }
}

// Needs exactly three words; the second is compared without regard to case and the third goes to
// set_channel unchanged. Other forms leave the output untouched.
int ateWlctrl(int count, char **words, char *, int)
{
    if (count != 3 || !words)
        return ATE_RESULT_OK_TEXT;
    if (strcasecmp(words[1], "set_channel") == 0) {
        set_channel(words[2]);
        return ATE_RESULT_OK;
    }
    return ATE_RESULT_OK_TEXT;
}
