// Stand-in for the radio test tool: makes the two pipes below $ROUTER_ROOT,
// reads commands from /var/art/art.in and answers on /var/art/art.out, the
// way the tool does, in the shapes the tests need. Every command received is
// appended to /var/log/radio_standin.log as "cmd[<bytes>]".
//
// Answers, by the command's first word:
//   split  "answer:<cmd>\nCONTROL " then, 100 ms later, "DONE\n"
//   long   3000 'x' in three writes, then "\nCONTROL DONE\n"
//   slow   nothing for 1.5 s, then "late:<cmd>\nCONTROL DONE\n"
//   sized N  an answer of exactly N characters: 'x's, then "\nCONTROL DONE\n"
//   silent nothing
//   other  "answer:<cmd>\n" then, 100 ms later, "CONTROL DONE\n"
// Prints "ready" once its end of art.in is open; ends when the agent closes
// its end, or on SIGTERM.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace
{

std::string g_root;

void put(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        done += (size_t)w;
    }
}

void pause_ms(int ms)
{
    usleep((useconds_t)ms * 1000);
}

void record(const std::string &cmd)
{
    FILE *f = fopen((g_root + "/var/log/radio_standin.log").c_str(), "a");
    if (f) {
        fprintf(f, "cmd[%s]\n", cmd.c_str());
        fclose(f);
    }
}

void answer(int out, const std::string &cmd)
{
    std::string first = cmd.substr(0, cmd.find(' '));
    if (first == "silent")
        return;
    if (first == "split") {
        put(out, "answer:" + cmd + "\nCONTROL ");
        pause_ms(100);
        put(out, "DONE\n");
    } else if (first == "long") {
        for (int i = 0; i < 3; i++) {
            put(out, std::string(1000, 'x'));
            pause_ms(50);
        }
        put(out, "\nCONTROL DONE\n");
    } else if (first == "sized") {
        const std::string marker = "\nCONTROL DONE\n";
        size_t n = (size_t)atol(cmd.c_str() + first.size());
        std::string body(n > marker.size() ? n - marker.size() : 0, 'x');
        put(out, body.substr(0, body.size() / 2));
        pause_ms(50);
        put(out, body.substr(body.size() / 2) + marker);
    } else if (first == "slow") {
        pause_ms(1500);
        put(out, "late:" + cmd + "\nCONTROL DONE\n");
    } else {
        put(out, "answer:" + cmd + "\n");
        pause_ms(100);
        put(out, "CONTROL DONE\n");
    }
}

} // namespace

int main()
{
    const char *root = getenv("ROUTER_ROOT");
    g_root = root ? root : "";
    std::string dir = g_root + "/var/art";
    mkdir((g_root + "/var").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::string in_path = dir + "/art.in", out_path = dir + "/art.out";
    if ((mkfifo(in_path.c_str(), 0600) != 0 && errno != EEXIST) ||
        (mkfifo(out_path.c_str(), 0600) != 0 && errno != EEXIST)) {
        perror("mkfifo");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    int in = open(in_path.c_str(), O_RDONLY | O_NONBLOCK);
    if (in < 0) {
        perror("open art.in");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    int out = open(out_path.c_str(), O_WRONLY); // waits for the agent's end
    if (out < 0) {
        perror("open art.out");
        return 1;
    }
    bool had_writer = false;
    for (;;) {
        struct pollfd pfd = {in, POLLIN, 0};
        if (poll(&pfd, 1, 200) < 0 && errno != EINTR)
            return 1;
        char buf[1024];
        ssize_t n = read(in, buf, sizeof(buf) - 1);
        if (n > 0) {
            had_writer = true;
            std::string cmd(buf, (size_t)n);
            record(cmd);
            answer(out, cmd);
        } else if (n == 0) {
            if (had_writer && (pfd.revents & POLLHUP))
                return 0; // the agent went away
            pause_ms(20);
        }
    }
}
