// atecli: the test station's side of the factory test protocol.
//
//   atecli (-k KEYFILE | -K HEX) [-a ADDRESS] [-p PORT] [-t MILLISECONDS] [-v] COMMAND...
//   atecli run (-k KEYFILE | -K HEX) -s SCRIPT [OPTIONS] [UNIT...]   (line_batch.h)
//
// Joins the command words with spaces, pads the text with zero bytes to a
// multiple of 16, encrypts it (AES-128-CBC, zero IV) under the key, sends it
// as one datagram to the agent, waits for the reply and prints its text (up
// to its first zero byte) on standard output. -v also prints the reply's
// datagram length and its decrypted bytes in hex on standard error.
//
// Exit status: 0 for a "success" reply, 1 for "error:", 2 when no reply came
// in time, 3 for bad arguments or key, 4 for a reply that is neither.
#include "ate_cipher.h"
#include "ate_types.h"
#include "line_batch.h"
#include "station_key.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

enum {
    ATECLI_SUCCESS = 0,
    ATECLI_ERROR_REPLY = 1,
    ATECLI_NO_REPLY = 2,
    ATECLI_USAGE = 3,
    ATECLI_ODD_REPLY = 4,
};

void usage()
{
    fprintf(stderr, "usage: atecli (-k KEYFILE | -K HEX) [-a ADDRESS] [-p PORT] [-t MILLISECONDS] "
                    "[-v] COMMAND...\n"
                    "       atecli run (-k KEYFILE | -K HEX) -s SCRIPT [-d DATA.csv] [-o FOLDER] "
                    "[-r RUN] [-j IN_FLIGHT] [-T DEADLINE] [UNIT...]\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "run") == 0)
        return line_batch_main(argc - 1, argv + 1);
    const char *key_file = nullptr;
    const char *key_hex = nullptr;
    const char *address = "127.0.0.1";
    long port = ATE_PORT;
    long timeout_ms = 3000;
    bool verbose = false;
    int opt;
    while ((opt = getopt(argc, argv, "+k:K:a:p:t:vh")) != -1) {
        switch (opt) {
        case 'k':
            key_file = optarg;
            break;
        case 'K':
            key_hex = optarg;
            break;
        case 'a':
            address = optarg;
            break;
        case 'p':
            port = strtol(optarg, nullptr, 10);
            break;
        case 't':
            timeout_ms = strtol(optarg, nullptr, 10);
            break;
        case 'v':
            verbose = true;
            break;
        default:
            usage();
            return ATECLI_USAGE;
        }
    }
    if ((key_file == nullptr) == (key_hex == nullptr) || optind >= argc || port <= 0 ||
        port > 65535 || timeout_ms <= 0) {
        usage();
        return ATECLI_USAGE;
    }

    std::string key_error;
    if (!station_key_load(key_file, key_hex, &key_error)) {
        fprintf(stderr, "atecli: %s\n", key_error.c_str());
        return ATECLI_USAGE;
    }

    std::string command;
    for (int i = optind; i < argc; i++) {
        if (i > optind)
            command += ' ';
        command += argv[i];
    }
    if (command.size() > ATE_BUF_SIZE) {
        fprintf(stderr, "atecli: command longer than %d bytes\n", ATE_BUF_SIZE);
        return ATECLI_USAGE;
    }

    struct sockaddr_in peer;
    memset(&peer, 0, sizeof(peer));
    peer.sin_family = AF_INET;
    peer.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, address, &peer.sin_addr) != 1) {
        fprintf(stderr, "atecli: %s is not an IPv4 address\n", address);
        return ATECLI_USAGE;
    }

    size_t length = (command.size() + 15) / 16 * 16;
    std::vector<uint8_t> plain(length + 16, 0), cipher(length + 16, 0);
    memcpy(plain.data(), command.data(), command.size());
    AesCbcEncrypt128(plain.data(), cipher.data(), length);

    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    /* connect: only datagrams from the agent's address and port come in. */
    if (sock < 0 || connect(sock, reinterpret_cast<struct sockaddr *>(&peer), sizeof(peer)) != 0) {
        fprintf(stderr, "atecli: socket: %s\n", strerror(errno));
        if (sock >= 0)
            close(sock);
        return ATECLI_NO_REPLY;
    }
    if (send(sock, cipher.data(), length, 0) != (ssize_t)length) {
        fprintf(stderr, "atecli: send: %s\n", strerror(errno));
        close(sock);
        return ATECLI_NO_REPLY;
    }

    struct pollfd pfd = {sock, POLLIN, 0};
    int ready;
    do {
        ready = poll(&pfd, 1, (int)timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        fprintf(stderr, "atecli: no reply from %s:%ld within %ld ms\n", address, port, timeout_ms);
        close(sock);
        return ATECLI_NO_REPLY;
    }
    std::vector<uint8_t> reply(ATE_CIPHER_BUF_SIZE + 16, 0), text(ATE_CIPHER_BUF_SIZE + 17, 0);
    ssize_t got = recv(sock, reply.data(), ATE_CIPHER_BUF_SIZE, 0);
    close(sock);
    if (got < 0) {
        fprintf(stderr, "atecli: no reply: %s\n", strerror(errno));
        return ATECLI_NO_REPLY;
    }
    size_t rounded = ((size_t)got + 15) / 16 * 16;
    AesCbcDecrypt128(reply.data(), text.data(), rounded);

    if (verbose) {
        fprintf(stderr, "reply %zd bytes:", got);
        for (size_t i = 0; i < rounded; i++)
            fprintf(stderr, " %02x", text[i]);
        fprintf(stderr, "\n");
    }
    const char *reply_text = reinterpret_cast<const char *>(text.data());
    printf("%s\n", reply_text);
    fflush(stdout);
    if (strncmp(reply_text, "error:", 6) == 0)
        return ATECLI_ERROR_REPLY;
    if (strncmp(reply_text, "success", 7) == 0)
        return ATECLI_SUCCESS;
    return ATECLI_ODD_REPLY;
}
