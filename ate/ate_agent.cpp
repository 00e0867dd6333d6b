#include "ate_agent.h"

#include "ate_cipher.h"
#include "ate_dispatch.h"
#include "ate_handlers.h"
#include "ate_log.h"
#include "ate_mask.h"
#include "ate_types.h"

#include "bounded_str.h"
#include "cfm.h"
#include "ravmsg.h"
#include "sys.h"
#include "systool.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr const char kTooLong[] = "Exceeded the maximum data length";

/* Echo state of the loop; owned by the agent's only thread. */
struct echo_state {
    // Requests and replies are tracked separately, so a repeated reply does not hide a new
    // request. The have flags tell "nothing echoed yet" from an empty text.
    char last_request[ATE_BUF_SIZE];
    int request_uptime;
    bool have_request;
    char last_reply[ATE_BUF_SIZE];
    int reply_uptime;
    bool have_reply;
};
echo_state g_echo;

/* Request, reply and work areas; fixed, so the loop allocates nothing. */
uint8_t g_cipher_in[ATE_BUF_SIZE];
uint8_t g_blocks[ATE_BUF_SIZE];   /* the ciphertext, zeros after it */
char g_request[ATE_BUF_SIZE + 1]; /* one zero beyond the decrypted data */
char g_output[ATE_BUF_SIZE];
char *g_words[ATE_MAX_WORDS];
char g_masked[ATE_BUF_SIZE];
// A writable array, because the word list holds plain char pointers, which a string literal does
// not convert to.
char g_qca_word[] = "qca";
char g_wpa_secret[ATE_SECRET_SIZE];
char g_mesh_secret[ATE_SECRET_SIZE];

/* The text as an echo line may show it: pass phrases masked by name and by
 * their stored values, read again for every echo (a request may have just
 * changed them). Into g_masked. */
const char *masked_echo(const char *text)
{
    GetValue(ATE_SECRET_KEY_WPA, g_wpa_secret);
    ApmibGetValue(ATE_SECRET_KEY_MESH, g_mesh_secret);
    const char *const stored[] = {g_wpa_secret, g_mesh_secret};
    ate_mask_with_values(text, stored, 2, g_masked, sizeof(g_masked));
    // The result is one static buffer that the next call overwrites, so it must be used up before
    // then.
    return g_masked;
}

/* True when the text is to be echoed now: it differs from the last echoed
 * one, or more than a second of uptime has passed since. */
bool echo_due(const char *text, const char *last, bool have_last, int last_uptime, int now)
{
    // For an unchanged text echoed at uptime 100, a repeat at 101 is held back and one at 102 is
    // shown.
    return !have_last || strcmp(text, last) != 0 || now - last_uptime > 1;
}

void echo_request(const char *text)
{
    int now = get_sys_uptime();
    if (!echo_due(text, g_echo.last_request, g_echo.have_request, g_echo.request_uptime, now))
        return;
    ATE_LOG(ATE_COLOUR_CYAN, "recv << [%s]", masked_echo(text));
    // The unmasked text is kept, so a change inside a masked secret still counts as a new request.
    str_copy(g_echo.last_request, text);
    g_echo.request_uptime = now;
    g_echo.have_request = true;
}

size_t round_up_block(size_t n)
{
    // 0 stays 0, 1 becomes 16, 16 stays 16 and 17 becomes 32. ATE_BUF_SIZE has to remain a
    // multiple of 16, or rounding a length close to it would run past the buffers.
    return (n + 15) / 16 * 16;
}

// Returns a bound socket owned by the caller, or -1; every failure after the socket exists closes
// it first.
int open_listener(void)
{
    char lan_ip[20];
    GetValue("lan.ip", lan_ip);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ATE_PORT);
    bool address_ok = inet_pton(AF_INET, lan_ip, &addr.sin_addr) == 1;

    // Close-on-exec keeps the descriptor out of programs executed from this process.
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        int err = errno;
        ATE_LOG(ATE_COLOUR_RED, "Failed(%d) to create socket, %s.", err, strerror(err));
        return -1;
    }
    int one = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        // errno is saved before close and the logging, since either may change it.
        int err = errno;
        close(sock);
        ATE_LOG(ATE_COLOUR_RED, "Failed(%d) to setsockopt SO_REUSEADDR, %s.", err, strerror(err));
        return -1;
    }
    if (!address_ok) {
        /* Never fall back to some other address: the agent only listens on
         * the LAN address. */
        close(sock);
        ATE_LOG(ATE_COLOUR_RED, "lan.ip [%s] is not an IPv4 address", lan_ip);
        // Logged in the same form as a failed bind, although bind is not called for a bad address.
        ATE_LOG(ATE_COLOUR_RED, "Failed(%d) to bind socket, %s.", EADDRNOTAVAIL,
                strerror(EADDRNOTAVAIL));
        return -1;
    }
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        close(sock);
        ATE_LOG(ATE_COLOUR_RED, "Failed(%d) to bind socket, %s.", err, strerror(err));
        return -1;
    }
    return sock;
}

} // namespace

void ate_encrypt_and_send(int sock, const struct sockaddr_in *peer, const char *format, ...)
{
    char text[ATE_BUF_SIZE];
    uint8_t cipher[ATE_CIPHER_BUF_SIZE];
    // Up to 15 bytes after the text are encrypted with it, so they must be zero rather than
    // leftover stack contents.
    memset(text, 0, sizeof(text));
    va_list ap;
    va_start(ap, format);
    str_vfmt(text, sizeof(text), format, ap);
    va_end(ap);

    int now = get_sys_uptime();
    if (echo_due(text, g_echo.last_reply, g_echo.have_reply, g_echo.reply_uptime, now)) {
        ATE_LOG(ATE_COLOUR_CYAN, "send >> [%s]", masked_echo(text));
        g_echo.reply_uptime = now;
    }
    str_copy(g_echo.last_reply, text);
    g_echo.have_reply = true;

    /* The zero bytes after the text are its padding. */
    size_t length = round_up_block(strlen(text));
    // Without a usable key the reply is dropped; the text is not sent unencrypted.
    if (AesCbcEncrypt128(reinterpret_cast<const uint8_t *>(text), cipher, length) != 0) {
        ATE_LOG(ATE_COLOUR_RED, "no message key, reply not sent");
        return;
    }
    ssize_t sent = sendto(sock, cipher, length, 0, reinterpret_cast<const struct sockaddr *>(peer),
                          peer ? sizeof(*peer) : 0);
    if (sent < 0) {
        // Saved before masked_echo, which reads the stored settings and could change errno.
        int err = errno;
        ATE_LOG(ATE_COLOUR_RED, "Failed(%d) to send [%s], %s.", err, masked_echo(text),
                strerror(err));
    }
}

int init_platform(void)
{
    if (qca_fifo() < 0) {
        ATE_LOG(ATE_COLOUR_RED, "init_platform fail!");
        return 0;
    }
    ATE_LOG(ATE_COLOUR_CYAN, "init_platform success!");
    return 1;
}

void ate_serve_one(int sock)
{
    memset(g_cipher_in, 0, sizeof(g_cipher_in));

    struct sockaddr_in peer;
    socklen_t peer_len = sizeof(peer);
    memset(&peer, 0, sizeof(peer));
    /* MSG_TRUNC gives the datagram's real length, so an over-long one is
     * seen and refused instead of being served cut. */
    ssize_t got = recvfrom(sock, g_cipher_in, sizeof(g_cipher_in), MSG_TRUNC,
                           reinterpret_cast<struct sockaddr *>(&peer), &peer_len);
    if (got < 0) {
        ATE_LOG(ATE_COLOUR_RED, "recvfrom error : %s.", strerror(errno));
        return;
    }
    // A sender without a full IPv4 address cannot be answered, so its datagram is dropped without
    // a reply.
    if (peer_len != sizeof(peer) || peer.sin_family != AF_INET)
        return;
    // With MSG_TRUNC, got can be larger than g_cipher_in, so the callee must check the length
    // before it reads any data.
    ate_serve_datagram(sock, &peer, g_cipher_in, (size_t)got);
}

void ate_serve_datagram(int sock, const struct sockaddr_in *peer, const void *data, size_t length)
{
    memset(g_blocks, 0, sizeof(g_blocks));
    memset(g_request, 0, sizeof(g_request));
    memset(g_output, 0, sizeof(g_output));
    memset(g_words, 0, sizeof(g_words));

    if (length > sizeof(g_blocks)) {
        ATE_LOG(ATE_COLOUR_RED, "%s", kTooLong);
        ate_encrypt_and_send(sock, peer, "error:%s", kTooLong);
        return;
    }

    /* A trailing partial block is completed with zeros. */
    if (length > 0)
        memcpy(g_blocks, data, length);
    AesCbcDecrypt128(g_blocks, reinterpret_cast<uint8_t *>(g_request), round_up_block(length));
    echo_request(g_request);

    int count;
    if (strncmp(g_request, "qca", 3) == 0) {
        g_words[0] = g_qca_word;
        g_words[1] = g_request;
        count = 2;
    } else {
        count = getArgv(g_request, g_words);
    }

    int result = ateProcess(count, g_words, g_output, (int)sizeof(g_output));
    g_output[sizeof(g_output) - 1] = '\0';
    /* every "success:" reply whole or not at all: a cut one could read as
     * another, shorter answer */
    if (result == ATE_RESULT_OK_TEXT && strlen(g_output) > (size_t)ATE_OK_TEXT_MAX) {
        ATE_LOG(ATE_COLOUR_RED, "answer of %zu characters is longer than %d, not sent",
                strlen(g_output), ATE_OK_TEXT_MAX);
        ate_encrypt_and_send(sock, peer, "error:answer too long: more than %d characters",
                             ATE_OK_TEXT_MAX);
    } else if (result == ATE_RESULT_OK) {
        ate_encrypt_and_send(sock, peer, "success");
    } else if (result == ATE_RESULT_OK_TEXT) {
        ate_encrypt_and_send(sock, peer, ATE_REPLY_OK_TEXT "%s", g_output);
    } else {
        ate_encrypt_and_send(sock, peer, "error:%s", g_output);
    }
}

int ate_main(void)
{
    // Taken first, so a second instance leaves before it touches the key, the pid file or the
    // port.
    if (!ipc_lock_nowait("ate")) {
        ATE_LOG(ATE_COLOUR_RED, "ignore reset msg, because ate is running already.");
        return ATE_EXIT_ALREADY_RUNNING;
    }

    char key_path[512];
    root_path(key_path, sizeof(key_path), ATE_MESSAGE_KEY_FILE);
    ate_key_result_t key_rc = ate_message_key_load(key_path);
    if (key_rc != ATE_KEY_OK) {
        ATE_LOG(ATE_COLOUR_RED, "no usable message key in %s: %s; not starting", key_path,
                ate_key_result_str(key_rc));
        return ATE_EXIT_START_FAILED;
    }

    ATE_LOG(ATE_COLOUR_CYAN, "ate start");
    char pid_path[512];
    // A missing pid file is only logged; the agent runs without it.
    if (root_path(pid_path, sizeof(pid_path), "/var/ate.pid") != 0 ||
        do_file_cmd(pid_path, DO_FILE_REPLACE, "%d", (int)getpid()) != SYSTOOL_OK)
        ATE_LOG(ATE_COLOUR_RED, "Failed to write %s", pid_path);

    // Also not fatal: requests are still served when the bridge is not ready.
    if (init_platform() == 0)
        ATE_LOG(ATE_COLOUR_RED, "init platform error");

    int sock = open_listener();
    if (sock < 0)
        return ATE_EXIT_START_FAILED;

    // Done after the socket is bound, because the script is deleted once run and a failed start
    // should not use it up.
    run_gpio_conf();
    init_reset_button();

    ATE_LOG(ATE_COLOUR_CYAN, "ATE start loop.");
    for (;;)
        ate_serve_one(sock);
}
