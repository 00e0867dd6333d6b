/* smsgw PORT LOG [ANSWER [CERT KEY]]: stands in for an SMS gateway on
 * 127.0.0.1:PORT, plain HTTP, or TLS with the certificate chain and key
 * given (PEM files). Every request's target is appended to LOG ("-":
 * standard output) as one line. The answer is read from the file ANSWER for
 * each request: its first line is the status line ("HTTP/1.1 200 OK"), the
 * rest the body, sent with its Content-Length and "Connection: close"; an
 * empty or missing file means no answer at all (the connection is closed
 * unanswered). Without ANSWER every request gets "HTTP/1.1 200 OK" and the
 * body "ok". See docs/sms.md. */
#include "loopback.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace
{

const char *g_log_path;
const char *g_answer_path;
SSL_CTX *g_ctx;
std::mutex g_log_mu;

/* The answer to send: status line, newline, body; empty for none. */
std::string read_answer()
{
    if (!g_answer_path)
        return "HTTP/1.1 200 OK\nok";
    std::ifstream in(g_answer_path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void log_target(const std::string &target)
{
    std::lock_guard<std::mutex> lock(g_log_mu);
    bool to_stdout = strcmp(g_log_path, "-") == 0;
    FILE *f = to_stdout ? stdout : fopen(g_log_path, "a");
    if (!f)
        return;
    fprintf(f, "%s\n", target.c_str());
    if (to_stdout)
        fflush(f);
    else
        fclose(f);
}

struct Conn {
    int fd;
    SSL *ssl = nullptr;
    long rd(char *buf, size_t n) { return ssl ? SSL_read(ssl, buf, (int)n) : read(fd, buf, n); }
    void wr(const std::string &s)
    {
        if (ssl)
            SSL_write(ssl, s.data(), (int)s.size());
        else if (write(fd, s.data(), s.size()) < 0)
            perror("smsgw: write");
    }
};

void serve(int fd)
{
    Conn c{fd};
    if (g_ctx) {
        c.ssl = SSL_new(g_ctx);
        SSL_set_fd(c.ssl, fd);
        if (SSL_accept(c.ssl) != 1) {
            SSL_free(c.ssl);
            close(fd);
            return;
        }
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        long n = c.rd(buf, sizeof(buf));
        if (n <= 0)
            break;
        head.append(buf, (size_t)n);
    }
    size_t sp1 = head.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    if (sp2 != std::string::npos)
        log_target(head.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string answer = read_answer();
    if (!answer.empty()) {
        size_t nl = answer.find('\n');
        std::string status = answer.substr(0, nl);
        std::string body = nl == std::string::npos ? "" : answer.substr(nl + 1);
        c.wr(status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
    if (c.ssl) {
        SSL_shutdown(c.ssl);
        SSL_free(c.ssl);
    }
    close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4 && argc != 6) {
        fprintf(stderr, "usage: smsgw PORT LOG [ANSWER [CERT KEY]]\n");
        return 2;
    }
    g_log_path = argv[2];
    g_answer_path = argc > 3 ? argv[3] : nullptr;
    if (argc == 6) {
        g_ctx = SSL_CTX_new(TLS_server_method());
        if (!g_ctx || SSL_CTX_use_certificate_chain_file(g_ctx, argv[4]) != 1 ||
            SSL_CTX_use_PrivateKey_file(g_ctx, argv[5], SSL_FILETYPE_PEM) != 1) {
            ERR_print_errors_fp(stderr);
            return 1;
        }
    }
    int s = loopback_listen(atoi(argv[1]), 1024, 0);
    if (s < 0) {
        perror("smsgw");
        return 1;
    }
    printf("smsgw: ready\n");
    fflush(stdout);
    for (;;) {
        int c = accept(s, nullptr, nullptr);
        if (c >= 0)
            std::thread(serve, c).detach();
    }
}
