/* form_standin PORT LOG [silent]: stands in for the web server's local form
 * handler on 127.0.0.1:PORT. Every request's target is appended to LOG as
 * one line; the answer is a small 200, or none at all with "silent" (the
 * connection is held open, as by a web server that hangs). */
#include "loopback.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

static FILE *g_log;
static bool g_silent;

static void serve(int fd)
{
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            close(fd);
            return;
        }
        head.append(buf, (size_t)n);
    }
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
        fprintf(g_log, "%s\n", head.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
        fflush(g_log);
    }
    if (g_silent) {
        while (read(fd, buf, sizeof(buf)) > 0) {
        }
        close(fd);
        return;
    }
    const char rsp[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ssize_t ignored = write(fd, rsp, sizeof(rsp) - 1);
    (void)ignored;
    close(fd);
}

int main(int argc, char **argv)
{
    if (argc != 3 && !(argc == 4 && strcmp(argv[3], "silent") == 0))
        return 2;
    g_silent = argc == 4;
    g_log = fopen(argv[2], "a");
    int s = g_log ? loopback_listen(atoi(argv[1]), 512, 0) : -1;
    if (s < 0) {
        perror("form_standin");
        return 1;
    }
    for (;;) {
        int c = accept(s, nullptr, nullptr);
        if (c >= 0)
            std::thread(serve, c).detach();
    }
}
