// ate_bench: how fast the agent's message cipher is next to OpenSSL's
// AES-128-CBC, measured in the same run, once with OpenSSL's own choice of
// code and once with its hardware acceleration switched off
// (OPENSSL_ia32cap, read when the library starts, so this program runs
// itself again with the variable set); then the round trip of one command
// through the agent's receive loop over loopback UDP.
//
//   ate_bench [-n ROUND_TRIPS]
#include "ate_agent.h"
#include "ate_cipher.h"
#include "ate_types.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Capability masks for OPENSSL_ia32cap: AES-NI and the carry-less multiply
// used beside it off; and, for a plain integer baseline like ours, the SSSE3
// vector-permute AES off as well.
struct accel_off {
    const char *mask;
    const char *label;
};
const accel_off kAccelOff[] = {
    {"~0x200000200000000",
     "hardware acceleration off: OPENSSL_ia32cap=~0x200000200000000 (AES-NI)"},
    {"~0x200020200000000",
     "hardware acceleration off: OPENSSL_ia32cap=~0x200020200000000 (AES-NI and SSSE3)"},
};
const char kChildEnv[] = "ATE_BENCH_ACCEL_OFF_CHILD";

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

const uint8_t kKey[16] = {'A', 'T', 'E', '-', 'b', 'e', 'n', 'c',
                          'h', '-', 'k', 'e', 'y', '-', '1', '6'};

// Runs fn until at least min_s seconds passed; bytes per second.
template <typename F>
double throughput(size_t bytes_per_call, F fn, double min_s = 0.3)
{
    fn(); // warm
    size_t calls = 0;
    double start = now_s(), elapsed;
    do {
        for (int i = 0; i < 16; i++)
            fn();
        calls += 16;
        elapsed = now_s() - start;
    } while (elapsed < min_s);
    return (double)calls * bytes_per_call / elapsed;
}

struct openssl_cbc {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~openssl_cbc() { EVP_CIPHER_CTX_free(ctx); }
    void run(bool encrypt, const uint8_t *in, uint8_t *out, size_t len)
    {
        static const uint8_t iv[16] = {0};
        int n = 0, m = 0;
        EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, iv, encrypt ? 1 : 0);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_CipherUpdate(ctx, out, &n, in, (int)len);
        EVP_CipherFinal_ex(ctx, out + n, &m);
    }
};

void aes_section(const char *label)
{
    ate_message_key_set(kKey);
    printf("\nAES-128-CBC, OpenSSL %s (%s)\n", OpenSSL_version(OPENSSL_VERSION), label);
    printf("  %-34s %12s %12s %8s\n", "case", "ours MB/s", "OpenSSL MB/s", "ours/OSSL");
    struct {
        const char *name;
        size_t len;
        bool encrypt;
    } cases[] = {
        {"one 2096-byte message, encrypt", ATE_BUF_SIZE, true},
        {"one 2096-byte message, decrypt", ATE_BUF_SIZE, false},
        {"one 32-byte message, encrypt", 32, true},
        {"1 MiB bulk, encrypt", 1 << 20, true},
        {"1 MiB bulk, decrypt", 1 << 20, false},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> in(c.len, 0x5A), out(c.len);
        openssl_cbc ossl;
        // Both sides set the key up for every call, as the agent does per message.
        double ours = throughput(c.len, [&] {
            if (c.encrypt)
                AesCbcEncrypt128(in.data(), out.data(), c.len);
            else
                AesCbcDecrypt128(in.data(), out.data(), c.len);
        });
        double theirs =
            throughput(c.len, [&] { ossl.run(c.encrypt, in.data(), out.data(), c.len); });
        printf("  %-34s %12.1f %12.1f %8.3f\n", c.name, ours / 1e6, theirs / 1e6, ours / theirs);
    }
    fflush(stdout);
}

int run_accel_off_child(const char *self, int which)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        setenv("OPENSSL_ia32cap", kAccelOff[which].mask, 1);
        setenv(kChildEnv, which == 0 ? "0" : "1", 1);
        execl(self, self, (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void round_trip_section(int count)
{
    ate_message_key_set(kKey);
    int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(addr);
    if (server < 0 || bind(server, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
        getsockname(server, reinterpret_cast<struct sockaddr *>(&addr), &alen) != 0) {
        perror("ate_bench: server socket");
        return;
    }
    int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    connect(client, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));

    // The agent's echo lines would drown the numbers: they go to /dev/null.
    fflush(stdout);
    int saved = dup(1);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null_fd, 1);

    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop.load())
            ate_serve_one(server);
    });

    const char command[] = "envram round-trip";
    uint8_t plain[32] = {0}, cipher[32], reply[ATE_CIPHER_BUF_SIZE];
    memcpy(plain, command, sizeof(command) - 1);
    AesCbcEncrypt128(plain, cipher, sizeof(cipher));

    std::vector<double> us;
    int lost = 0;
    for (int i = 0; i < count; i++) {
        double t0 = now_s();
        // The client encrypts per command as a station does.
        AesCbcEncrypt128(plain, cipher, sizeof(cipher));
        send(client, cipher, sizeof(cipher), 0);
        struct pollfd pfd = {client, POLLIN, 0};
        if (poll(&pfd, 1, 1000) != 1) {
            lost++;
            continue;
        }
        ssize_t n = recv(client, reply, sizeof(reply), 0);
        if (n > 0)
            AesCbcDecrypt128(reply, reply, (size_t)n);
        us.push_back((now_s() - t0) * 1e6);
    }
    stop.store(true);
    send(client, cipher, sizeof(cipher), 0); // lets the loop see stop
    loop.join();

    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null_fd);
    close(client);
    close(server);

    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us.empty() ? 0.0 : us[(size_t)(p * (us.size() - 1))]; };
    printf("\nRound trip of \"%s\" over loopback UDP (%d commands, %d lost)\n", command, count,
           lost);
    printf("  p50 %.1f us   p99 %.1f us   max %.1f us\n", pct(0.50), pct(0.99),
           us.empty() ? 0.0 : us.back());
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (const char *which = getenv(kChildEnv)) {
        aes_section(kAccelOff[strcmp(which, "1") == 0 ? 1 : 0].label);
        return 0;
    }
    int count = 5000;
    if (argc == 3 && strcmp(argv[1], "-n") == 0)
        count = std::max(1, atoi(argv[2]));
    aes_section("OpenSSL's own choice");
    for (int which = 0; which < 2; which++)
        if (run_accel_off_child("/proc/self/exe", which) != 0)
            fprintf(stderr, "ate_bench: the run without acceleration failed\n");
    round_trip_section(count);
    return 0;
}
