// Fuzz target "ate_datagram": the factory agent's datagram path, from the
// received bytes through decryption, word splitting and dispatch to the one
// encrypted reply. Hardware, the Wi-Fi notice, reboot and restore are stood
// in (ate_stubs.cpp); the settings stores are real, in a scratch root; the
// radio bridge runs without its pipes, as when the tool is not there.
//
// Input: byte 0 says how the rest becomes the datagram: bit 0 clear, it is
// the request text, zero-padded and encrypted under the fixture key as the
// test station does (so that the fuzzer steers the plaintext); bit 0 set, it
// is sent as it is (partial blocks, over-long datagrams, noise).
//
// In the request text every "@@" stands for a pass phrase that appears
// nowhere else (kSecret below).
//
// Checks: exactly one reply comes back to the sender, whole blocks, no longer
// than the agent's reply buffer, and it decrypts to a text that begins with
// "success" or "error:", zero bytes after it. A pass phrase that was given to
// the Wi-Fi or mesh pass-phrase setter appears in no line the agent wrote
// (its standard output, captured for the input), unless the request also
// holds it somewhere else.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "ate_agent.h"
#include "ate_cipher.h"
#include "ate_stubs.h"
#include "ate_types.h"
#include "fuzz_check.h"
#include "fuzz_root.h"

namespace
{

const uint8_t kKey[ATE_KEY_SIZE] = {0x6b, 0x65, 0x79, 0x2d, 0x66, 0x6f, 0x72, 0x2d,
                                    0x66, 0x75, 0x7a, 0x7a, 0x69, 0x6e, 0x67, 0x21};

const char kSecret[] = "Zq7XpassphraseX7qZ";

int g_agent = -1;   /* the agent's socket */
int g_station = -1; /* the test station's */
struct sockaddr_in g_station_addr;

int bound_socket(struct sockaddr_in *addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(bind(fd, (struct sockaddr *)addr, sizeof(*addr)) == 0);
    socklen_t len = sizeof(*addr);
    FUZZ_CHECK(getsockname(fd, (struct sockaddr *)addr, &len) == 0);
    /* room for the largest reply many times over */
    int buf = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    return fd;
}

bool starts(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

/* The agent's standard output during one input, in a memory file. */
struct LogCapture {
    int file = -1;
    int saved = -1;
    void begin()
    {
        if (file < 0)
            file = memfd_create("ate-log", MFD_CLOEXEC);
        FUZZ_CHECK(file >= 0);
        fflush(stdout);
        saved = dup(STDOUT_FILENO);
        FUZZ_CHECK(saved >= 0 && ftruncate(file, 0) == 0 && lseek(file, 0, SEEK_SET) == 0);
        FUZZ_CHECK(dup2(file, STDOUT_FILENO) == STDOUT_FILENO);
    }
    std::string end()
    {
        fflush(stdout);
        FUZZ_CHECK(dup2(saved, STDOUT_FILENO) == STDOUT_FILENO);
        close(saved);
        std::string text;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(file, buf, sizeof(buf), at)) > 0; at += n)
            text.append(buf, (size_t)n);
        return text;
    }
};
LogCapture g_log;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::scratch_root("fuzz-ate");
    ate_message_key_set(kKey);
    struct sockaddr_in agent_addr;
    g_agent = bound_socket(&agent_addr);
    g_station = bound_socket(&g_station_addr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool raw = data[0] & 1;
    std::string request((const char *)data + 1, size - 1);
    std::vector<uint8_t> datagram;
    if (raw) {
        datagram.assign(data + 1, data + size);
    } else {
        for (size_t at; (at = request.find("@@")) != std::string::npos;)
            request.replace(at, 2, kSecret);
        datagram.assign(request.begin(), request.end());
        datagram.resize((datagram.size() + 15) / 16 * 16, 0);
        FUZZ_CHECK(AesCbcEncrypt128(datagram.data(), datagram.data(), datagram.size()) == 0);
    }
    fuzz_ate_secrets.clear();
    g_log.begin();
    fuzz_ate_serving = true;
    ate_serve_datagram(g_agent, &g_station_addr, datagram.data(), datagram.size());
    fuzz_ate_serving = false;
    std::string log = g_log.end();

    /* The request as the agent read it: up to its first NUL. */
    request = request.substr(0, strnlen(request.c_str(), request.size()));
    bool secret_given = false;
    for (const std::string &value : fuzz_ate_secrets)
        secret_given = secret_given || value.find(kSecret) != std::string::npos;
    if (!raw && secret_given && count_of(request, kSecret) == 1)
        FUZZ_CHECK(log.find(kSecret) == std::string::npos);

    uint8_t reply[ATE_CIPHER_BUF_SIZE + 64];
    struct sockaddr_in from;
    socklen_t from_len = sizeof(from);
    ssize_t got = recvfrom(g_station, reply, sizeof(reply), MSG_DONTWAIT | MSG_TRUNC,
                           (struct sockaddr *)&from, &from_len);
    FUZZ_CHECK(got > 0);
    FUZZ_CHECK(recv(g_station, reply + ATE_CIPHER_BUF_SIZE, 1, MSG_DONTWAIT) < 0); /* just one */
    FUZZ_CHECK((size_t)got % 16 == 0 && (size_t)got <= ATE_BUF_SIZE);

    char text[ATE_CIPHER_BUF_SIZE + 1];
    FUZZ_CHECK(AesCbcDecrypt128(reply, (uint8_t *)text, (size_t)got) == 0);
    text[got] = '\0';
    size_t len = strlen(text);
    FUZZ_CHECK(len < ATE_BUF_SIZE && (size_t)got - len < 16);
    for (size_t i = len; i < (size_t)got; i++)
        FUZZ_CHECK(text[i] == '\0');
    FUZZ_CHECK(strcmp(text, "success") == 0 || starts(text, "success:") || starts(text, "error:"));
    return 0;
}
