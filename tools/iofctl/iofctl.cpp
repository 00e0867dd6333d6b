// iofctl: what a person or a test does to the simulated GPIO, MAC and port
// driver: press the reset button, set port link states, make driver calls
// fail, and show the LEDs, the button's registration and the ports.
#include "iof.h"
#include "sys.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

const int kLeds[] = {0, 7, 9};

int usage()
{
    fprintf(stderr, "usage: iofctl press              press the reset button\n"
                    "       iofctl button             the button's signal, process and state\n"
                    "       iofctl leds               the LEDs and their values\n"
                    "       iofctl port N wan|lan up|down [10|100|1000|CODE] [full|half|CODE]\n"
                    "       iofctl port N error|remove\n"
                    "       iofctl ports              every port\n"
                    "       iofctl mac                the hardware base address\n"
                    "       iofctl fail|heal OPERATION   make a driver call fail, or work again\n"
                    "       iofctl calls              every GPIO call the driver was given\n"
                    "       iofctl show               button, LEDs, address and ports\n");
    return 2;
}

// The value as text, or "-" when the driver gives none, so that callers can print it without a
// check of their own.
std::string gpio_value(int gpio, const char *what)
{
    int v;
    if (iof_gpio_get(gpio, what, &v) != IOF_OK)
        return "-";
    return std::to_string(v);
}

int show_button()
{
    int signo = 0, pid = 0;
    bool have_signal = iof_gpio_get(IOF_BTN_RST, "signal", &signo) == IOF_OK;
    bool have_pid = iof_gpio_get(IOF_BTN_RST, "pid", &pid) == IOF_OK;
    // The name is added only for a number within the signal range: 15 prints as "signal=15
    // SIGTERM", a missing signal as "signal=-".
    printf("button %d: start=%s freq=%s signal=%s%s%s pid=%s\n", IOF_BTN_RST,
           gpio_value(IOF_BTN_RST, "start").c_str(), gpio_value(IOF_BTN_RST, "freq").c_str(),
           have_signal ? std::to_string(signo).c_str() : "-",
           have_signal && signo > 0 && signo < NSIG ? " SIG" : "",
           have_signal && signo > 0 && signo < NSIG ? sigabbrev_np(signo) : "",
           have_pid ? std::to_string(pid).c_str() : "-");
    return 0;
}

int show_leds()
{
    for (int led : kLeds) {
        int v = 0;
        // Remains when the driver has no value for the LED. A value of 16 counts as on and 17 as
        // off; others print as "other" beside the number.
        const char *state = "unset";
        if (iof_gpio_get(led, "value", &v) == IOF_OK)
            state = v == 16 ? "on" : v == 17 ? "off" : "other";
        printf("led %d: %s value=%s shared_timer=%s start=%s\n", led, state,
               gpio_value(led, "value").c_str(), gpio_value(led, "shared_timer").c_str(),
               gpio_value(led, "start").c_str());
    }
    return 0;
}

// Each port has one file, named by its number. set_port writes or removes it, and show_ports finds
// the ports by listing these names.
std::string port_file(int port)
{
    return std::string(iof_state_dir()) + "/port/" + std::to_string(port);
}

int show_ports()
{
    std::string dir = std::string(iof_state_dir()) + "/port";
    std::vector<int> ports;
    // Without the directory the list stays empty: nothing is printed and the status is still 0.
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            char *end = nullptr;
            long n = strtol(e->d_name, &end, 10);
            // Only names that are numbers to their last character count, which also drops "." and
            // "..".
            if (end != e->d_name && *end == '\0')
                ports.push_back((int)n);
        }
        closedir(d);
    }
    // readdir gives no useful order. Sorting the numbers rather than the names puts 2 before 10.
    std::sort(ports.begin(), ports.end());
    for (int p : ports) {
        iof_port_status_t st;
        const char *role = phyid_is_wan(p) ? "wan" : phyid_is_lan(p) ? "lan" : "none";
        if (iof_port_status_get(p, &st) != IOF_OK)
            printf("port %d: %s status error\n", p, role);
        else
            printf("port %d: %s link=%d speed=%d duplex=%d\n", p, role, st.link, st.speed,
                   st.duplex);
    }
    return 0;
}

// Returns 1 when no address is set, so that "iofctl mac" can be used as a test in a script.
int show_mac()
{
    unsigned char mac[6];
    if (iof_mac_addr_get(mac) != IOF_OK) {
        printf("mac: unset\n");
        return 1;
    }
    printf("mac: %02X:%02X:%02X:%02X:%02X:%02X\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return 0;
}

// The registered process gets the registered signal, while the driver
// handles the button (start=1), as the hardware would deliver it.
int press()
{
    int start = 0, signo = 0, pid = 0;
    if (iof_gpio_get(IOF_BTN_RST, "start", &start) != IOF_OK || start != 1) {
        printf("reset button not handled by the driver (start=%s): press ignored\n",
               gpio_value(IOF_BTN_RST, "start").c_str());
        return 1;
    }
    // kill treats a pid of 0 or below as a process group or as many processes, and signal 0
    // delivers nothing, so both must be positive before the call.
    if (iof_gpio_get(IOF_BTN_RST, "signal", &signo) != IOF_OK || signo <= 0 || signo >= NSIG ||
        iof_gpio_get(IOF_BTN_RST, "pid", &pid) != IOF_OK || pid <= 0) {
        printf("reset button has no signal or process registered: press ignored\n");
        return 1;
    }
    if (kill(pid, signo) != 0) {
        printf("press: signal %d to pid %d failed: %s\n", signo, pid, strerror(errno));
        return 1;
    }
    printf("pressed: signal %d to pid %d\n", signo, pid);
    return 0;
}

// A name, in any letter case, gives its position counted from 1; other text must be a whole
// decimal number and is taken as the code itself. Names are tried first: among the speeds "10" is
// code 1, "100" is code 2, and "7" passes through as 7. *code is unchanged on failure.
bool parse_code(const char *text, const char *const *names, int nnames, int *code)
{
    for (int i = 0; i < nnames; i++) {
        if (strcasecmp(text, names[i]) == 0) {
            *code = i + 1;
            return true;
        }
    }
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end)
        return false;
    *code = (int)v;
    return true;
}

// Relies on main for at least four arguments, so argv[2] and argv[3] exist; the later words are
// checked here before use.
int set_port(int argc, char **argv)
{
    char *end = nullptr;
    long port = strtol(argv[2], &end, 10);
    if (end == argv[2] || *end || port < 0 || port > 9)
        return usage();
    std::string path = port_file((int)port);
    std::string dir = std::string(iof_state_dir()) + "/port";
    // The results are ignored because the directories usually exist already. If one cannot be
    // made, writing the file below fails and is reported.
    mkdir(iof_state_dir(), 0755);
    mkdir(dir.c_str(), 0755);
    std::string what = argv[3];
    std::string line;
    if (what == "remove") {
        // Removing a port that has no file counts as success too.
        unlink(path.c_str());
        return 0;
    }
    if (what == "error") {
        // The line keeps the role the port has now, since the command does not name one. A port
        // that is neither wan nor lan is refused with the usage text.
        std::string role = phyid_is_wan((int)port) ? "wan" : phyid_is_lan((int)port) ? "lan" : "";
        if (role.empty())
            return usage();
        line = "role=" + role + " error\n";
    } else {
        if ((what != "wan" && what != "lan") || argc < 5)
            return usage();
        std::string state = argv[4];
        int link;
        if (state == "up")
            link = IOF_LINK_UP;
        else if (state == "down")
            link = IOF_LINK_DOWN;
        else
            return usage();
        static const char *const speeds[] = {"10", "100", "1000"};
        static const char *const duplexes[] = {"half", "full"};
        // Used when the words are left out: speed code 0 and full duplex.
        int speed = 0, duplex = IOF_DUPLEX_FULL;
        if (argc > 5 && !parse_code(argv[5], speeds, 3, &speed))
            return usage();
        if (argc > 6 && !parse_code(argv[6], duplexes, 2, &duplex))
            return usage();
        // "port 1 wan up 100 half" writes role=wan, the link code for up, speed=2 and duplex=1.
        line = "role=" + what + " link=" + std::to_string(link) +
               " speed=" + std::to_string(speed) + " duplex=" + std::to_string(duplex) + "\n";
    }
    if (file_replace(path.c_str(), line.data(), line.size(), 0644, 0) != 0) {
        fprintf(stderr, "iofctl: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}

// An operation is marked as failing by an empty file with its name in the "fail" directory;
// healing removes that file.
int fail_heal(bool fail, const char *operation)
{
    // The name becomes part of a path, so a slash or a leading dot, as in "..", could point
    // outside the directory.
    if (!*operation || strchr(operation, '/') || operation[0] == '.')
        return usage();
    std::string dir = std::string(iof_state_dir()) + "/fail";
    mkdir(iof_state_dir(), 0755);
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + operation;
    // Healing an operation that was not failing is a success, so a missing file is no error.
    if (!fail)
        return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : 1;
    FILE *f = fopen(path.c_str(), "w");
    return f && fclose(f) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Runs before any command, as they all work on the driver's state.
    iof_init();
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "press" && argc == 2)
        return press();
    if (cmd == "button" && argc == 2)
        return show_button();
    if (cmd == "leds" && argc == 2)
        return show_leds();
    if (cmd == "ports" && argc == 2)
        return show_ports();
    if (cmd == "mac" && argc == 2)
        return show_mac();
    if (cmd == "port" && argc >= 4 && argc <= 7)
        return set_port(argc, argv);
    if ((cmd == "fail" || cmd == "heal") && argc == 3)
        return fail_heal(cmd == "fail", argv[2]);
    if (cmd == "calls" && argc == 2) {
        std::string path = std::string(iof_state_dir()) + "/calls";
        FILE *f = fopen(path.c_str(), "r");
        // No file means there is nothing to list, which is not an error.
        if (!f)
            return 0;
        char line[256];
        // A line longer than the buffer arrives in pieces. fputs adds no newline, so the pieces
        // join up again in the output.
        while (fgets(line, sizeof(line), f))
            fputs(line, stdout);
        fclose(f);
        return 0;
    }
    // The status comes from show_ports alone, so an unset address does not make "show" fail.
    if (cmd == "show" && argc == 2) {
        show_button();
        show_leds();
        show_mac();
        return show_ports();
    }
    return usage();
}
