// The redirect servers as a process (rdserver) in a private network
// namespace, with the tables arranged by sqlite3 as the mesh management and
// the web interface would, and real clients: curl, openssl s_client and raw
// sockets for what no polite client sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "harness.h"
#include "https.h"

namespace
{

using harness::Process;
using harness::sh;
using harness::TempRoot;

const char *kPage = "<html><body>continue over http</body></html>\n";
const char *kExampleLocation = "http://192.168.244.244/authManage/webpage_showpic.html?ID=3?data="
                               "http%3A%2F%2F10.0.0.5%3A80%2Fa%3Fb%3Dc&rd=";

using harness::shq;

// An IPv4 or IPv6 socket address of text and port; its length, 0 when the
// text is neither.
socklen_t sockaddr_of(const char *ip, int port, struct sockaddr_storage *ss)
{
    memset(ss, 0, sizeof(*ss));
    auto *v4 = (struct sockaddr_in *)ss;
    auto *v6 = (struct sockaddr_in6 *)ss;
    if (inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons((uint16_t)port);
        return sizeof(*v4);
    }
    if (inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons((uint16_t)port);
        return sizeof(*v6);
    }
    return 0;
}

// rcvbuf: the client's receive buffer in bytes, 0 for the kernel's. src and
// dst are of one family, IPv4 or IPv6.
int connect_from(int port, const char *src, const char *dst = "127.0.0.1", int rcvbuf = 0)
{
    struct sockaddr_storage from, to;
    socklen_t flen = sockaddr_of(src, 0, &from), tlen = sockaddr_of(dst, port, &to);
    if (!flen || !tlen)
        return -1;
    int fd = socket(from.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    if (bind(fd, (struct sockaddr *)&from, flen) != 0 ||
        connect(fd, (struct sockaddr *)&to, tlen) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connection from src that stays idle: connected without waiting for the
// server to accept it (the kernel completes the handshake), for at most
// wait_ms. -1 only when no socket could be made. An IPv6 src connects to
// ::1, an IPv4 one to 127.0.0.1.
int connect_idle(int port, const std::string &src, int wait_ms = 2000)
{
    struct sockaddr_storage from, to;
    socklen_t flen = sockaddr_of(src.c_str(), 0, &from);
    if (!flen)
        return -1;
    socklen_t tlen = sockaddr_of(from.ss_family == AF_INET6 ? "::1" : "127.0.0.1", port, &to);
    int fd = socket(from.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, (struct sockaddr *)&from, flen) != 0) {
        close(fd);
        return -1;
    }
    if (connect(fd, (struct sockaddr *)&to, tlen) != 0 && errno == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, wait_ms);
    }
    return fd;
}

// "soft hard" of the descriptor limit of a process.
std::string fd_limits(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream words(line.substr(14));
            std::string soft, hard;
            words >> soft >> hard;
            return soft + " " + hard;
        }
    }
    return "";
}

// Log lines that tell of refused connections or of a lack of descriptors.
int shortage_lines(const std::string &log)
{
    int n = 0;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.find("out of descriptors") != std::string::npos ||
            line.find("refus") != std::string::npos)
            n++;
    return n;
}

struct Exchange {
    std::string bytes;
    bool closed = false; // the server closed (or reset) the connection
};

// Reads until the server closes or wait_ms pass.
Exchange read_all(int fd, int wait_ms)
{
    Exchange ex;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            break;
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            ex.closed = true;
            break;
        }
        ex.bytes.append(buf, (size_t)n);
    }
    return ex;
}

// An IPv6 src connects to ::1.
Exchange exchange(int port, const std::string &request, const char *src = "127.0.0.1",
                  int wait_ms = 5000)
{
    int fd = connect_from(port, src, strchr(src, ':') ? "::1" : "127.0.0.1");
    if (fd < 0)
        return {};
    if (!request.empty())
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    Exchange ex = read_all(fd, wait_ms);
    close(fd);
    return ex;
}

// One client connection, plain or TLS, whose bytes cross the socket only
// when the test says: a TLS session here reads and writes memory, and the
// test moves its bytes, in pieces of `piece` bytes (0: all at once) with a
// millisecond between them.
class HandClient
{
  public:
    HandClient(int port, bool tls, size_t piece = 0, int rcvbuf = 0)
        : fd_(connect_from(port, "127.0.0.1", "127.0.0.1", rcvbuf)), piece_(piece)
    {
        if (!tls)
            return;
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(ctx_);
        rbio_ = BIO_new(BIO_s_mem());
        wbio_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, rbio_, wbio_);
        SSL_set_connect_state(ssl_);
    }
    ~HandClient()
    {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        if (fd_ >= 0)
            close(fd_);
    }
    HandClient(const HandClient &) = delete;
    HandClient &operator=(const HandClient &) = delete;

    int fd() const { return fd_; }
    // Connected, and over TLS the handshake done.
    bool ready()
    {
        if (fd_ < 0)
            return false;
        for (int turn = 0; ssl_ && turn < 100; turn++) {
            int r = SSL_do_handshake(ssl_);
            push();
            if (r == 1)
                return true;
            if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || pull(5000) <= 0)
                return false;
        }
        return !ssl_;
    }
    void send_text(const std::string &text)
    {
        if (!ssl_) {
            send_raw(text);
            return;
        }
        SSL_write(ssl_, text.data(), (int)text.size());
        push();
    }
    // The answers' text until the server closes or wait_ms pass.
    Exchange read_all(int wait_ms)
    {
        if (!ssl_)
            return ::read_all(fd_, wait_ms);
        Exchange ex;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (!ex.closed) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           end - std::chrono::steady_clock::now())
                           .count();
            if (left <= 0)
                break;
            int got = pull(left);
            if (got == 0)
                break;
            ex.closed = got < 0;
            char buf[16384];
            for (int n; (n = SSL_read(ssl_, buf, sizeof(buf))) > 0;)
                ex.bytes.append(buf, (size_t)n);
            push(); /* what reading made the session say */
        }
        return ex;
    }

  private:
    void send_raw(const std::string &bytes)
    {
        size_t step = piece_ ? piece_ : bytes.size();
        for (size_t at = 0; at < bytes.size(); at += step) {
            send(fd_, bytes.data() + at, std::min(step, bytes.size() - at), MSG_NOSIGNAL);
            if (piece_)
                usleep(1000);
        }
    }
    void push()
    {
        std::string out;
        char buf[16384];
        for (int n; (n = BIO_read(wbio_, buf, sizeof(buf))) > 0;)
            out.append(buf, (size_t)n);
        send_raw(out);
    }
    // Socket bytes into the session: 1 some came, 0 none within wait_ms,
    // -1 the server closed.
    int pull(int wait_ms)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return 0;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0)
            return -1;
        BIO_write(rbio_, buf, (int)n);
        return 1;
    }

    int fd_;
    size_t piece_;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    BIO *rbio_ = nullptr, *wbio_ = nullptr;
};

std::string header_of(const std::string &resp, const std::string &name)
{
    std::string key = "\r\n" + name + ": ";
    size_t at = resp.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    return resp.substr(at, resp.find("\r\n", at) - at);
}

std::string body_of(const std::string &resp)
{
    size_t sep = resp.find("\r\n\r\n");
    return sep == std::string::npos ? "" : resp.substr(sep + 4);
}

bool digits(const std::string &s, size_t at, size_t n)
{
    if (at + n > s.size())
        return false;
    for (size_t i = at; i < at + n; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// One console trace of portal_find_auth_id in its exact form: the stamp
// "\e[0m[MM-DD hh:mm:ss] \e[0m", then "\e[1;40;35m" with a four-digit line,
// the function padded to 20, the process name between arrows.
bool has_trace(const std::string &out, const std::string &msg)
{
    const std::string tail = " portal_find_auth_id : [rdserver] >>>> " + msg + " <<<<\n\x1b[0m";
    const std::string color = "\x1b[1;40;35m";
    const std::string stamp_end = "] \x1b[0m";
    for (size_t at = out.find(tail); at != std::string::npos; at = out.find(tail, at + 1)) {
        size_t line = at - 4;
        if (at < 4 + color.size() + stamp_end.size() + 14 + 4 || !digits(out, line, 4))
            continue;
        size_t col = line - color.size();
        if (out.compare(col, color.size(), color) != 0)
            continue;
        size_t se = col - stamp_end.size();
        if (out.compare(se, stamp_end.size(), stamp_end) != 0)
            continue;
        size_t st = se - 14; // MM-DD hh:mm:ss
        if (digits(out, st, 2) && out[st + 2] == '-' && digits(out, st + 3, 2) &&
            out[st + 5] == ' ' && digits(out, st + 6, 2) && out[st + 8] == ':' &&
            digits(out, st + 9, 2) && out[st + 11] == ':' && digits(out, st + 12, 2) &&
            out.compare(st - 5, 5, "\x1b[0m[") == 0)
            return true;
    }
    return false;
}

// The kernel's view of the wired stations, in this test's namespace: vlan10
// and br0 know stations by ARP, br1 only by its forwarding database.
void arrange_kernel()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    ASSERT_EQ(sh("ip link add vlan10 type bridge && ip link set vlan10 up && "
                 "ip link add br0 type bridge && ip link set br0 up && "
                 "ip link add br1 type bridge && ip link add v1a type veth peer name v1b && "
                 "ip link set v1a master br1 && "
                 "ip neigh replace 10.10.0.15 lladdr 02:00:00:00:00:15 dev vlan10 nud permanent && "
                 "ip neigh replace 10.20.0.14 lladdr 02:00:00:00:00:14 dev br0 nud permanent && "
                 "bridge fdb add 02:00:00:00:00:16 dev v1a master static"),
              0);
}

class RdServer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root_ = std::make_unique<TempRoot>();
        root_->write("/webroot/portal_https2http.html", kPage);
        start();
    }
    void TearDown() override
    {
        stop_checked();
        root_.reset();
    }

    // Ends the server; a sanitizer build's leak check must find nothing.
    void stop_checked()
    {
        if (!proc_)
            return;
        proc_->signal(SIGTERM);
        EXPECT_EQ(proc_->wait(10000), 0) << proc_->err();
        proc_.reset();
    }

    // wrap: a program that runs rdserver (prlimit with its options, say).
    void start(const std::vector<std::string> &args = {"--idle-ms", "700"},
               const std::string &levels = "portal=3", const std::vector<std::string> &wrap = {})
    {
        std::vector<std::string> argv = wrap;
        argv.push_back(harness::bin("rdserver"));
        argv.insert(argv.end(), args.begin(), args.end());
        proc_ = std::make_unique<Process>(
            argv, root_->path(), std::map<std::string, std::string>{{"PROD_DBG_LEVEL", levels}});
        ASSERT_TRUE(proc_->wait_output("rdserver: ready", 10000)) << proc_->err();
    }
    void restart(const std::vector<std::string> &args = {"--idle-ms", "700"})
    {
        stop_checked();
        start(args);
    }

    void sql(const std::string &db, const std::string &stmt)
    {
        ASSERT_EQ(sh("sqlite3 " + shq(root_->file(db)) + " " + shq(stmt)), 0) << stmt;
    }
    void policy(int id, int type)
    {
        sql("/cfg/db/default.db", "INSERT INTO \"portal-auth\"(\"id\",\"name\",\"portal-type\") "
                                  "VALUES(" +
                                      std::to_string(id) + ",'p" + std::to_string(id) + "'," +
                                      std::to_string(type) + ")");
    }
    void binding(const std::string &inf, int wireless, int authid)
    {
        sql("/cfg/db/default.db",
            "INSERT INTO \"portal-interface\"(\"interface\",\"wireless\",\"authid\") VALUES('" +
                inf + "'," + std::to_string(wireless) + "," + std::to_string(authid) + ")");
    }
    void station(const std::string &mac, const std::string &ip, int band, const std::string &ssid)
    {
        sql("/var/mesh.db", "INSERT INTO \"mesh-sta\"(\"mac\",\"ip\",\"freq band\",\"ssid\") "
                            "VALUES('" +
                                mac + "','" + ip + "'," + std::to_string(band) + ",'" + ssid +
                                "')");
    }
    // The example client: auth id 3 of type 1, bound to its SSID.
    void arrange_example(const std::string &ip = "127.0.0.1")
    {
        policy(3, 1);
        binding("guest", 1, 3);
        station("02:00:00:00:00:01", ip, 1, "guest");
    }

    // curl with the answer's head and body in files; the head text.
    std::string curl(const std::string &args, std::string *body)
    {
        std::string h = root_->file("/curl.head"), b = root_->file("/curl.body");
        unlink(h.c_str());
        unlink(b.c_str());
        sh("curl -s -m 10 -D " + shq(h) + " -o " + shq(b) + " " + args);
        if (body)
            *body = root_->exists("/curl.body") ? root_->read("/curl.body") : "";
        return root_->exists("/curl.head") ? root_->read("/curl.head") : "";
    }

    std::unique_ptr<TempRoot> root_;
    std::unique_ptr<Process> proc_;
};

TEST_F(RdServer, ExampleLocationCountsFromOne)
{
    arrange_example();
    const std::string plain = "--connect-to 10.0.0.5:80:127.0.0.1:4433 'http://10.0.0.5/a?b=c'";
    for (int rd = 1; rd <= 2; rd++) {
        std::string body;
        std::string head = curl(plain, &body);
        EXPECT_EQ(head.rfind("HTTP/1.1 302 Redirect\r\n", 0), 0u) << head;
        EXPECT_EQ(header_of(head, "Server"), "portal-auth");
        EXPECT_EQ(header_of(head, "Location"), kExampleLocation + std::to_string(rd));
        EXPECT_EQ(header_of(head, "Content-Length"), std::to_string(body.size()));
        EXPECT_EQ(body, "<html><head></head><body>This document has moved to <a href=\"" +
                            std::string(kExampleLocation) + std::to_string(rd) +
                            "\">here</a>.</body></html>");
    }
    // Over TLS on the same port: the scheme and default port of https.
    std::string body;
    std::string head =
        curl("-k --connect-to 10.0.0.5:443:127.0.0.1:4433 'https://10.0.0.5/a?b=c'", &body);
    EXPECT_EQ(header_of(head, "Location"),
              "http://192.168.244.244/authManage/webpage_showpic.html?ID=3?data="
              "https%3A%2F%2F10.0.0.5%3A443%2Fa%3Fb%3Dc&rd=3");
    EXPECT_EQ(header_of(head, "Content-Length"), std::to_string(body.size()));
    // A Host with a port names that port.
    head = curl("-H 'Host: 10.0.0.5:8080' 'http://127.0.0.1:4433/a?b=c'", nullptr);
    EXPECT_EQ(header_of(head, "Location"),
              "http://192.168.244.244/authManage/webpage_showpic.html?ID=3?data="
              "http%3A%2F%2F10.0.0.5%3A8080%2Fa%3Fb%3Dc&rd=4");
}

TEST_F(RdServer, PortalAddressAndPolicyType)
{
    struct {
        int type;
        const char *portal_ip; // null: unset
        const char *location_prefix;
    } cases[] = {
        {2, "10.1.1.1", "http://10.1.1.1/authManage/webpage_showpic.html?ID=5?data="},
        {4, nullptr, "http://192.168.244.244/authManage/webpage_showpic.html?ID=5?data="},
        {0, nullptr, "http://192.168.244.244/?ID=5?data="},
        {7, "172.16.0.1", "http://172.16.0.1/?ID=5?data="},
        // read whole, not cut to 192.168.100.200; what is no address is not used
        {2, "192.168.100.2001", "http://192.168.244.244/authManage/webpage_showpic.html?ID=5?data="},
        {2, "portal", "http://192.168.244.244/authManage/webpage_showpic.html?ID=5?data="},
    };
    policy(5, 1);
    binding("guest", 1, 5);
    station("02:00:00:00:00:01", "127.0.0.1", 2, "guest");
    int rd = 0;
    for (const auto &c : cases) {
        sql("/cfg/db/default.db",
            "UPDATE \"portal-auth\" SET \"portal-type\"=" + std::to_string(c.type));
        std::string set = c.portal_ip ? std::string("set lan.portal_ip ") + c.portal_ip
                                      : std::string("unset lan.portal_ip");
        ASSERT_EQ(sh(harness::bin("cfm") + " " + set, nullptr, root_->path()), 0);
        std::string head = curl("'http://127.0.0.1:4433/'", nullptr);
        EXPECT_EQ(header_of(head, "Location"),
                  c.location_prefix + std::string("http%3A%2F%2F127.0.0.1%3A4433%2F&rd=") +
                      std::to_string(++rd))
            << "type " << c.type;
    }
}

// Each way the lookup can end, told by the answer and by its console trace.
TEST_F(RdServer, LookupOfWirelessAndWiredClients)
{
    arrange_kernel();
    policy(3, 1);
    policy(4, 2);
    binding("guest", 1, 3);
    binding("vlan10", 0, 4); // the lookup does not go by the interface name
    binding("ghost", 1, 9);  // no such policy
    station("02:00:00:00:00:11", "127.0.0.11", 1, "lonely");
    station("02:00:00:00:00:12", "127.0.0.12", 2, "guest");
    station("02:00:00:00:00:13", "127.0.0.13", 0, "");
    station("02:00:00:00:00:14", "127.0.0.14", 0, "");
    station("02:00:00:00:00:15", "127.0.0.15", 0, "");
    station("02:00:00:00:00:16", "127.0.0.16", 0, "");
    station("02:00:00:00:00:17", "127.0.0.17", 1, "ghost");

    struct {
        const char *src;
        const char *trace; // null: none expected
        int auth_id;       // 0: no bytes at all
    } cases[] = {
        {"127.0.0.10", "no sta found", 0},
        {"127.0.0.11", "not find authinf for 'lonely'", 0},
        {"127.0.0.12", nullptr, 3},
        {"127.0.0.13", "not find mac 02:00:00:00:00:13", 0},
        {"127.0.0.14", "not find vlanid from 'br0'", 0},
        {"127.0.0.15", "not find authinf for ''", 0},
        {"127.0.0.16", "not find vlanid from 'br1'", 0},
        {"127.0.0.17", nullptr, 0},
    };
    const std::string req = "GET /x HTTP/1.1\r\nHost: example.org\r\nConnection: close\r\n\r\n";
    for (const auto &c : cases) {
        size_t before = proc_->out().size();
        Exchange ex = exchange(4433, req, c.src);
        EXPECT_TRUE(ex.closed) << c.src;
        if (c.auth_id) {
            EXPECT_NE(header_of(ex.bytes, "Location")
                          .find("webpage_showpic.html?ID=" + std::to_string(c.auth_id) + "?data="),
                      std::string::npos)
                << c.src << ": " << ex.bytes;
        } else {
            EXPECT_EQ(ex.bytes, "") << c.src;
        }
        if (c.trace) {
            EXPECT_TRUE(harness::wait_until(
                [&] { return has_trace(proc_->out().substr(before), c.trace); }, 3000))
                << c.src << " wants '" << c.trace << "' in:\n"
                << proc_->out().substr(before);
        }
    }
    // A binding under the empty name catches the wired client behind vlan10.
    binding("", 0, 4);
    Exchange ex = exchange(4433, req, "127.0.0.15");
    EXPECT_NE(header_of(ex.bytes, "Location").find("?ID=4?data="), std::string::npos) << ex.bytes;
    // Addresses compare as text.
    station("02:00:00:00:00:21", "127.000.000.021", 1, "guest");
    EXPECT_EQ(exchange(4433, req, "127.0.0.21").bytes, "");
}

// Sends a request on a kept connection and reads its answer up to the end of
// the page; false when the connection closed first (what came is in *got).
bool ask_page(int fd, const std::string &req, std::string *got)
{
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    while (got->find("</html>") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return false;
        got->append(buf, (size_t)n);
    }
    return true;
}

// The servers keep what they read; a change made by another process (here
// sqlite3 and a plain file write) is in the very next answer, for the same
// client on the same connection.
TEST_F(RdServer, EveryChangeIsSeenByTheNextAnswer)
{
    arrange_example();
    policy(4, 2);
    binding("staff", 1, 4);
    int fd = connect_from(4433, "127.0.0.1");
    ASSERT_GE(fd, 0);
    auto next_location = [&] {
        const std::string req = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
        std::string got;
        if (!ask_page(fd, req, &got))
            return std::string("closed");
        std::string loc = header_of(got, "Location");
        return loc.substr(0, loc.find("?data="));
    };
    const std::string page = "http://192.168.244.244/authManage/webpage_showpic.html";
    struct {
        const char *db;
        const char *change; // null: none
        std::string location;
    } steps[] = {
        {nullptr, nullptr, page + "?ID=3"},
        {nullptr, nullptr, page + "?ID=3"},
        {"/var/mesh.db", "UPDATE \"mesh-sta\" SET \"ssid\"='staff'", page + "?ID=4"},
        {"/cfg/db/default.db", "UPDATE \"portal-interface\" SET \"authid\"=3", page + "?ID=3"},
        {"/cfg/db/default.db", "UPDATE \"portal-auth\" SET \"portal-type\"=9",
         "http://192.168.244.244/?ID=3"},
        {nullptr, nullptr, "http://192.168.244.244/?ID=3"},
    };
    for (const auto &st : steps) {
        if (st.change)
            sql(st.db, st.change);
        EXPECT_EQ(next_location(), st.location) << (st.change ? st.change : "again");
    }
    ASSERT_EQ(sh(harness::bin("cfm") + " set lan.portal_ip 10.9.9.9", nullptr, root_->path()), 0);
    EXPECT_EQ(next_location(), "http://10.9.9.9/?ID=3");
    // A client without a policy gets nothing, and its trace every time.
    close(fd);
    sql("/cfg/db/default.db", "DELETE FROM \"portal-auth\"");
    EXPECT_EQ(exchange(4433, "GET / HTTP/1.1\r\nHost: h\r\n\r\n").bytes, "");
    sql("/var/mesh.db", "DELETE FROM \"mesh-sta\"");
    for (int i = 0; i < 2; i++) {
        size_t before = proc_->out().size();
        EXPECT_EQ(exchange(4433, "GET / HTTP/1.1\r\nHost: h\r\n\r\n").bytes, "");
        EXPECT_TRUE(harness::wait_until([&] {
            return has_trace(proc_->out().substr(before), "no sta found");
        })) << i;
    }

    // The fixed page: rewritten in place with the same length, replaced by a
    // rename, and written through another name of the same file.
    const std::string file = root_->file("/webroot/portal_https2http.html");
    auto page_body = [&] {
        return body_of(exchange(443, "GET / HTTP/1.1\r\nHost: a\r\n\r\n").bytes);
    };
    EXPECT_EQ(page_body(), kPage);
    std::string same_size(strlen(kPage), 'x');
    root_->write("/webroot/portal_https2http.html", same_size);
    EXPECT_EQ(page_body(), same_size);
    root_->write("/webroot/new.html", "<p>renamed</p>");
    ASSERT_EQ(rename(root_->file("/webroot/new.html").c_str(), file.c_str()), 0);
    EXPECT_EQ(page_body(), "<p>renamed</p>");
    ASSERT_EQ(link(file.c_str(), root_->file("/other-name.html").c_str()), 0);
    root_->write("/other-name.html", "<p>linked</p>");
    EXPECT_EQ(page_body(), "<p>linked</p>");

    // On a connection kept open across the changes, and for requests
    // pipelined behind another.
    int kept = connect_from(443, "127.0.0.1");
    ASSERT_GE(kept, 0);
    struct timeval tv = {5, 0};
    setsockopt(kept, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    auto kept_bodies = [&](size_t n) {
        std::string req;
        for (size_t i = 0; i < n; i++)
            req += "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
        send(kept, req.data(), req.size(), MSG_NOSIGNAL);
        std::vector<std::string> bodies;
        std::string got;
        while (bodies.size() < n) {
            size_t sep = got.find("\r\n\r\n");
            if (sep != std::string::npos) {
                size_t len = strtoul(header_of(got, "Content-Length").c_str(), nullptr, 10);
                if (got.size() >= sep + 4 + len) {
                    bodies.push_back(got.substr(sep + 4, len));
                    got.erase(0, sep + 4 + len);
                    continue;
                }
            }
            char buf[4096];
            ssize_t r = recv(kept, buf, sizeof(buf), 0);
            if (r <= 0) {
                bodies.push_back("closed");
                break;
            }
            got.append(buf, (size_t)r);
        }
        return bodies;
    };
    using Bodies = std::vector<std::string>;
    EXPECT_EQ(kept_bodies(1), Bodies{"<p>linked</p>"});
    root_->write("/webroot/portal_https2http.html", "<p>kept</p>");
    EXPECT_EQ(kept_bodies(1), Bodies{"<p>kept</p>"});
    root_->write("/webroot/portal_https2http.html", "<p>pipelined</p>");
    EXPECT_EQ(kept_bodies(3), Bodies(3, "<p>pipelined</p>"));
    close(kept);
}

// On one kept connection every answer is made for its own request: the
// target, the host and its port, the policy and the portal address of each
// request are in its Location, and the length follows the rd number's digits.
TEST_F(RdServer, KeptConnectionAnswersEachRequestForItself)
{
    arrange_example();
    policy(4, 2);
    int fd = connect_from(4433, "127.0.0.1");
    ASSERT_GE(fd, 0);
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    auto answer = [&](const std::string &host, const std::string &target) {
        const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        std::string got;
        ask_page(fd, req, &got);
        return got;
    };
    const std::string page = "http://192.168.244.244/authManage/webpage_showpic.html?ID=";
    struct {
        const char *db; // with change: an SQL statement on it; "cfm": a cfm command
        const char *change;
        const char *host, *target;
        std::string location;
    } steps[] = {
        {nullptr, nullptr, "a", "/x", page + "3?data=http%3A%2F%2Fa%3A80%2Fx&rd=1"},
        {nullptr, nullptr, "a", "/x", page + "3?data=http%3A%2F%2Fa%3A80%2Fx&rd=2"},
        {nullptr, nullptr, "b", "/x", page + "3?data=http%3A%2F%2Fb%3A80%2Fx&rd=3"},
        {nullptr, nullptr, "b", "/y", page + "3?data=http%3A%2F%2Fb%3A80%2Fy&rd=4"},
        {nullptr, nullptr, "b:8080", "/y", page + "3?data=http%3A%2F%2Fb%3A8080%2Fy&rd=5"},
        {nullptr, nullptr, "b", "/y?q=1", page + "3?data=http%3A%2F%2Fb%3A80%2Fy%3Fq%3D1&rd=6"},
        {"/cfg/db/default.db", "UPDATE \"portal-interface\" SET \"authid\"=4", "b", "/y?q=1",
         page + "4?data=http%3A%2F%2Fb%3A80%2Fy%3Fq%3D1&rd=7"},
        {"cfm", "set lan.portal_ip 10.9.9.9", "b", "/y?q=1",
         "http://10.9.9.9/authManage/webpage_showpic.html?ID=4?data=http%3A%2F%2Fb%3A80%2Fy%3Fq%"
         "3D1&rd=8"},
        {"/cfg/db/default.db", "UPDATE \"portal-auth\" SET \"portal-type\"=9", "b", "/y?q=1",
         "http://10.9.9.9/?ID=4?data=http%3A%2F%2Fb%3A80%2Fy%3Fq%3D1&rd=9"},
        {nullptr, nullptr, "b", "/y?q=1",
         "http://10.9.9.9/?ID=4?data=http%3A%2F%2Fb%3A80%2Fy%3Fq%3D1&rd=10"},
        {"cfm", "unset lan.portal_ip", "a", "/x",
         "http://192.168.244.244/?ID=4?data=http%3A%2F%2Fa%3A80%2Fx&rd=11"},
    };
    for (const auto &st : steps) {
        if (st.change && std::string(st.db) == "cfm")
            ASSERT_EQ(sh(harness::bin("cfm") + " " + st.change, nullptr, root_->path()), 0);
        else if (st.change)
            sql(st.db, st.change);
        std::string got = answer(st.host, st.target);
        EXPECT_EQ(header_of(got, "Location"), st.location) << got;
        EXPECT_EQ(header_of(got, "Content-Length"), std::to_string(body_of(got).size())) << got;
        EXPECT_EQ(body_of(got), "<html><head></head><body>This document has moved to <a href=\"" +
                                    st.location + "\">here</a>.</body></html>");
    }
    close(fd);
}

TEST_F(RdServer, FixedPageOverTlsAndPlain)
{
    for (const char *url : {"-k https://127.0.0.1:443/any/path", "http://127.0.0.1:443/x?y"}) {
        std::string body;
        std::string head = curl(url, &body);
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << url << ": " << head;
        EXPECT_EQ(header_of(head, "Content-Length"), std::to_string(strlen(kPage))) << url;
        EXPECT_EQ(body, kPage) << url;
    }
    // The page shipped with the system goes out whole too.
    std::string shipped;
    ASSERT_EQ(sh("cat " SOURCE_WEBROOT "/portal_https2http.html", &shipped), 0);
    root_->write("/webroot/portal_https2http.html", shipped);
    std::string body;
    std::string head = curl("-k https://127.0.0.1/", &body);
    EXPECT_EQ(header_of(head, "Content-Length"), std::to_string(shipped.size()));
    EXPECT_EQ(body, shipped);
    EXPECT_NE(body.find("\"http://\" + window.location.hostname"), std::string::npos);
    // Without the page nothing is sent.
    unlink(root_->file("/webroot/portal_https2http.html").c_str());
    Exchange ex = exchange(443, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(ex.closed);
    EXPECT_EQ(ex.bytes, "");
    EXPECT_TRUE(proc_->wait_output("out of memory"));
}

// Bad input is answered with an error status or closed within the limits
// (here 700 ms of idle time), and the server goes on serving.
TEST_F(RdServer, BadInputIsAnsweredOrClosed)
{
    arrange_example();
    const std::string big(9000, 'a');
    struct {
        const char *name;
        std::string bytes;
        const char *answer; // start of the answer; "" for none at all; null: any
    } cases[] = {
        {"no host, 1.1", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"no host, 1.0", "GET / HTTP/1.0\r\n\r\n", ""},
        {"over-long header", "GET / HTTP/1.1\r\nHost: a\r\nX: " + big + "\r\n\r\n",
         "HTTP/1.1 431 "},
        {"over-long line without end", "GET /" + big, "HTTP/1.1 431 "},
        {"absolute target", "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
        {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
        {"garbage", "\x01\x02\x03\x04garbage\xff\r\n\r\n", "HTTP/1.1 400 "},
        {"quote in host", "GET / HTTP/1.1\r\nHost: a\"onclick=\"x\r\n\r\n", "HTTP/1.1 400 "},
        {"CR in host", "GET / HTTP/1.1\r\nHost: a\rLocation: http://evil/\r\n\r\n",
         "HTTP/1.1 400 "},
        {"folded host", "GET / HTTP/1.1\r\nHost: a\r\n \"b\r\n\r\n", "HTTP/1.1 400 "},
        {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 501 "},
        {"nothing sent", "", ""},
        {"head never finished", "GET / HTTP/1.1\r\nHost: a\r\n", ""},
        {"body never finished", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nab", ""},
        {"TLS handshake never finished", std::string("\x16\x03\x01\x00\x05\x01", 6), ""},
        {"TLS record of garbage", std::string("\x16\x03\x01\x00\x02zz", 7), nullptr},
    };
    for (const auto &c : cases) {
        Exchange ex = exchange(4433, c.bytes);
        EXPECT_TRUE(ex.closed) << c.name;
        if (!c.answer)
            continue; // a TLS alert may come first
        if (c.answer[0])
            EXPECT_EQ(ex.bytes.rfind(c.answer, 0), 0u) << c.name << ": " << ex.bytes;
        else
            EXPECT_EQ(ex.bytes, "") << c.name;
    }
    EXPECT_TRUE(proc_->wait_output("req->protocol 0x"));

    // Bad input inside TLS is refused the same way.
    std::string out;
    sh("printf 'GET http://x/ HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n' | timeout 10 openssl s_client "
       "-connect 127.0.0.1:4433 -quiet -ign_eof 2>/dev/null",
       &out);
    EXPECT_EQ(out.rfind("HTTP/1.1 400 ", 0), 0u) << out;

    // The server still serves everyone else.
    std::string head =
        curl("--connect-to 10.0.0.5:80:127.0.0.1:4433 'http://10.0.0.5/a?b=c'", nullptr);
    EXPECT_EQ(header_of(head, "Location"), kExampleLocation + std::to_string(2));
}

TEST_F(RdServer, IdleClientsDoNotHoldOthers)
{
    arrange_example();
    std::vector<int> held;
    for (int i = 0; i < 90; i++) {
        // from nine addresses, ten each (within the per-client cap); more
        // than the server lets open at once stay silent or stop in their
        // handshake
        int fd = connect_from(4433, ("127.0.1." + std::to_string(1 + i % 9)).c_str());
        ASSERT_GE(fd, 0);
        if (i % 3 == 1)
            send(fd, "\x16\x03\x01", 3, MSG_NOSIGNAL); // a handshake that stops
        else if (i % 3 == 2)
            send(fd, "GET / HT", 8, MSG_NOSIGNAL); // a request that stops
        held.push_back(fd);
    }
    std::string head =
        curl("--connect-to 10.0.0.5:80:127.0.0.1:4433 'http://10.0.0.5/a?b=c'", nullptr);
    EXPECT_EQ(header_of(head, "Location"), kExampleLocation + std::string("1"));
    for (int fd : held) {
        EXPECT_TRUE(read_all(fd, 5000).closed);
        close(fd);
    }
}

TEST_F(RdServer, ConnectionLimit)
{
    arrange_example();
    restart({"--idle-ms", "5000", "--max-conns", "3"});
    // Three connections the server holds, each with an answer received (a
    // connection that came while another was still closing may have been
    // refused: it is made again).
    std::vector<int> held;
    for (int tries = 0; held.size() < 3 && tries < 20; tries++) {
        int fd = connect_from(4433, "127.0.0.1");
        ASSERT_GE(fd, 0);
        const std::string req = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::string got;
        harness::wait_until(
            [&] {
                Exchange part = read_all(fd, 50);
                got += part.bytes;
                return part.closed || got.find("</html>") != std::string::npos;
            },
            5000);
        if (got.find("</html>") != std::string::npos)
            held.push_back(fd);
        else
            close(fd);
    }
    ASSERT_EQ(held.size(), 3u);
    Exchange ex = exchange(4433, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(ex.closed);
    EXPECT_EQ(ex.bytes, "");
    close(held[0]);
    held.erase(held.begin());
    bool served = harness::wait_until(
        [&] {
            return exchange(4433, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
                       .bytes.rfind("HTTP/1.1 302 ", 0) == 0;
        },
        5000);
    EXPECT_TRUE(served);
    for (int fd : held)
        close(fd);
}

// A guest that opens 2,000 connections holds only its own few; another guest
// is still redirected, and the page of port 443 still served. The server
// starts at the common limit of 1,024 descriptors and raises it to the hard
// limit.
TEST_F(RdServer, OneClientCannotCrowdOutAnother)
{
    policy(3, 1);
    binding("guest", 1, 3);
    station("02:00:00:00:00:02", "127.0.0.2", 1, "guest");
    station("02:00:00:00:00:03", "127.0.0.3", 1, "guest");
    stop_checked();
    start({"--idle-ms", "10000"}, "portal=2", {"/usr/bin/prlimit", "--nofile=1024:4096"});
    EXPECT_EQ(fd_limits(proc_->pid()), "4096 4096");

    std::vector<int> held;
    for (int i = 0; i < 2000; i++)
        held.push_back(connect_idle(4433, "127.0.0.2"));
    for (int i = 0; i < 100; i++)
        held.push_back(connect_idle(443, "127.0.0.2"));
    const std::string end = "Connection: close\r\n\r\n";
    Exchange ex = exchange(4433, "GET /a?b=c HTTP/1.1\r\nHost: 10.0.0.5\r\n" + end, "127.0.0.3");
    EXPECT_EQ(header_of(ex.bytes, "Location"), kExampleLocation + std::string("1")) << ex.bytes;
    ex = exchange(443, "GET / HTTP/1.1\r\nHost: a\r\n" + end, "127.0.0.3");
    EXPECT_EQ(ex.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ex.bytes;
    for (int fd : held)
        close(fd);
}

// "portal.redirect.client_conns" sets how many connections one address may
// hold; one more is closed without a byte, other addresses are served, and
// a freed slot serves the address again.
TEST_F(RdServer, ClientConnectionCapIsASetting)
{
    policy(3, 1);
    binding("guest", 1, 3);
    station("02:00:00:00:00:02", "127.0.0.2", 1, "guest");
    station("02:00:00:00:00:03", "127.0.0.3", 1, "guest");
    ASSERT_EQ(
        sh(harness::bin("cfm") + " set portal.redirect.client_conns 2", nullptr, root_->path()), 0);
    restart({"--idle-ms", "5000"});
    int a = connect_idle(4433, "127.0.0.2"), b = connect_idle(4433, "127.0.0.2");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const std::string req = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    Exchange ex = exchange(4433, req, "127.0.0.2");
    EXPECT_TRUE(ex.closed);
    EXPECT_EQ(ex.bytes, "");
    // the refusals are logged once a second at most, and the last of a
    // burst once its second is over, without another one to bring it
    EXPECT_TRUE(exchange(4433, req, "127.0.0.2").closed);
    auto refusal_lines = [&] {
        std::string err = proc_->err();
        int n = 0;
        for (size_t p = 0;
             (p = err.find("refused for their client's cap of 2", p)) != std::string::npos; p++)
            n++;
        return n;
    };
    EXPECT_TRUE(harness::wait_until([&] { return refusal_lines() == 2; }, 5000)) << proc_->err();
    EXPECT_EQ(exchange(4433, req, "127.0.0.3").bytes.rfind("HTTP/1.1 302 ", 0), 0u);
    close(a);
    EXPECT_TRUE(harness::wait_until(
        [&] { return exchange(4433, req, "127.0.0.2").bytes.rfind("HTTP/1.1 302 ", 0) == 0; },
        5000));
    close(b);
}

// IPv6 clients on the portal's IPv6 address ("portal.ipv6", here ::1): both
// servers listen there beside every IPv4 address. A client whose device the
// neighbour table does not know (::1 has no entry) gets the login page
// without a policy; a redirected one keeps its destination, in brackets.
// Its connections count against the per-client cap apart from the IPv4
// clients'. Without the setting nothing listens on IPv6.
TEST_F(RdServer, IPv6ClientsOnThePortalsIPv6Address)
{
    arrange_example();
    const std::string cfm = harness::bin("cfm") + " set ";
    ASSERT_EQ(sh(cfm + "portal.ipv6 ::1 && " + cfm + "portal.redirect.client_conns 2", nullptr,
                 root_->path()),
              0);
    restart({"--idle-ms", "5000"});
    const std::string unknown = "http://192.168.244.244/authManage/webpage_showpic.html?data=";
    const std::string req = "GET /a?b=c HTTP/1.1\r\nHost: 10.0.0.5\r\nConnection: close\r\n\r\n";
    struct {
        const char *what;
        int port;
        const char *src;
        std::string status, location;
    } cases[] = {
        {"IPv6, redirect port", 4433, "::1", "HTTP/1.1 302 Redirect\r\n",
         unknown + "http%3A%2F%2F10.0.0.5%3A80%2Fa%3Fb%3Dc&rd=1"},
        {"IPv6, fixed page", 443, "::1", "HTTP/1.1 200 OK\r\n", ""},
        {"IPv4 beside it", 4433, "127.0.0.1", "HTTP/1.1 302 Redirect\r\n",
         kExampleLocation + std::string("2")},
    };
    for (auto &c : cases) {
        Exchange ex = exchange(c.port, req, c.src);
        EXPECT_EQ(ex.bytes.rfind(c.status, 0), 0u) << c.what << ": " << ex.bytes;
        EXPECT_EQ(header_of(ex.bytes, "Location"), c.location) << c.what;
    }

    // the cap of 2 for ::1; 127.0.0.1 is another client
    int a = connect_idle(4433, "::1"), b = connect_idle(4433, "::1");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    Exchange ex = exchange(4433, req, "::1");
    EXPECT_TRUE(ex.closed);
    EXPECT_EQ(ex.bytes, "");
    EXPECT_TRUE(harness::wait_until(
        [&] { return proc_->err().find("cap of 2 (the last from ::1)") != std::string::npos; },
        5000))
        << proc_->err();
    EXPECT_EQ(exchange(4433, req, "127.0.0.1").bytes.rfind("HTTP/1.1 302 ", 0), 0u);
    close(a);
    EXPECT_TRUE(harness::wait_until(
        [&] { return exchange(4433, req, "::1").bytes.rfind("HTTP/1.1 302 ", 0) == 0; }, 5000));
    close(b);

    // a connection the kernel redirected (IP6T_SO_ORIGINAL_DST), without Host
    if (sh("command -v nft >/dev/null") == 0) {
        ASSERT_EQ(sh("ip -6 addr replace fd0a::1/64 dev lo nodad && "
                     "nft add table ip6 rdtest6 && "
                     "nft 'add chain ip6 rdtest6 out { type nat hook output priority -100; }' && "
                     "nft add rule ip6 rdtest6 out ip6 daddr fd0a::5 tcp dport 80 redirect to "
                     ":4433"),
                  0);
        int fd = connect_from(80, "fd0a::1", "fd0a::5");
        EXPECT_GE(fd, 0);
        const char old[] = "GET /a?b=c HTTP/1.0\r\n\r\n";
        send(fd, old, sizeof(old) - 1, MSG_NOSIGNAL);
        ex = read_all(fd, 5000);
        close(fd);
        EXPECT_EQ(header_of(ex.bytes, "Location"),
                  unknown + "http%3A%2F%2F%5Bfd0a%3A%3A5%5D%3A80%2Fa%3Fb%3Dc&rd=5")
            << ex.bytes;
        sh("nft delete table ip6 rdtest6; ip -6 addr del fd0a::1/64 dev lo");
    }

    ASSERT_EQ(sh(cfm + "portal.ipv6 ''", nullptr, root_->path()), 0);
    restart({"--idle-ms", "5000"});
    EXPECT_LT(connect_from(4433, "::1", "::1"), 0) << "nothing listens on IPv6";
}

// Idle connections beyond the descriptors the server has, whether its limit
// was low from the start or was lowered while it ran: the server neither
// floods its log (one line a second per server and kind at most) nor stops
// serving once they close.
TEST_F(RdServer, DescriptorShortageNeitherFloodsNorStops)
{
    arrange_example();
    struct {
        const char *name;
        bool lower_while_running;
    } cases[] = {
        {"limit of 96 from the start", false},
        {"limit lowered while running", true},
    };
    const std::string req = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    for (const auto &c : cases) {
        stop_checked();
        if (c.lower_while_running) {
            start({"--idle-ms", "1500"}, "portal=2");
            std::string open_fds;
            sh("ls /proc/" + std::to_string(proc_->pid()) + "/fd | wc -l", &open_fds);
            std::string limit = std::to_string(atoi(open_fds.c_str()) + 30);
            ASSERT_EQ(sh("prlimit --pid " + std::to_string(proc_->pid()) + " --nofile=" + limit +
                         ":" + limit),
                      0);
        } else {
            start({"--idle-ms", "1500"}, "portal=2", {"/usr/bin/prlimit", "--nofile=96:96"});
        }
        auto t0 = std::chrono::steady_clock::now();
        std::vector<int> held;
        int next = 0;
        auto one_more = [&] {
            int i = next++;
            held.push_back(
                connect_idle(i % 2 ? 443 : 4433, "127.0.1." + std::to_string(1 + i % 30), 200));
        };
        for (int i = 0; i < 300; i++)
            one_more();
        // Clients keep coming until the shortage has lasted a while.
        EXPECT_TRUE(harness::wait_until(
            [&] {
                one_more();
                return shortage_lines(proc_->err()) >= 3;
            },
            20000))
            << c.name << ":\n"
            << proc_->err().substr(0, 4000);
        for (int fd : held)
            close(fd);
        EXPECT_TRUE(harness::wait_until(
            [&] {
                return exchange(4433, req, "127.0.0.1", 1000).bytes.rfind("HTTP/1.1 302 ", 0) == 0;
            },
            10000))
            << c.name;
        EXPECT_TRUE(harness::wait_until(
            [&] {
                return exchange(443, req, "127.0.0.1", 1000).bytes.rfind("HTTP/1.1 200 ", 0) == 0;
            },
            10000))
            << c.name;
        // Over the whole episode: two servers, three kinds of line.
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LE(shortage_lines(proc_->err()), 6 * ((int)secs + 1))
            << c.name << " after " << secs << " s";
    }
}

// Targets as browsers send them are redirected, percent-encoded; control
// bytes are refused. A client without a policy gets no byte at all, whatever
// it sends.
TEST_F(RdServer, BrowserTargetsAndClientsWithoutPolicy)
{
    arrange_example();
    struct {
        const char *name;
        std::string target;
        const char *data; // encoded target in the Location; null: 400
    } cases[] = {
        {"brackets", "/?tags[]=a", "%2F%3Ftags%5B%5D%3Da"},
        {"braces", "/{}", "%2F%7B%7D"},
        {"bar", "/a|b", "%2Fa%7Cb"},
        {"caret", "/^", "%2F%5E"},
        {"backslash", "/a\\b", "%2Fa%5Cb"},
        {"quote and angles", "/\"><script>", "%2F%22%3E%3Cscript%3E"},
        {"stray percent", "/100%", "%2F100%25"},
        {"raw UTF-8", "/\xc3\xa4?q=\xe2\x82\xac", "%2F%C3%A4%3Fq%3D%E2%82%AC"},
        {"NUL", std::string("/a\0b", 4), nullptr},
        {"ESC", "/a\x1b[2J", nullptr},
        {"DEL", "/a\x7f", nullptr},
        {"other control byte", "/a\x01", nullptr},
        {"tab", "/a\tb", nullptr},
        {"bare CR", "/a\rb", nullptr},
        {"LF", "/a\nb", nullptr},
    };
    int rd = 0;
    for (const auto &c : cases) {
        const std::string req =
            "GET " + c.target + " HTTP/1.1\r\nHost: x.y\r\nConnection: close\r\n\r\n";
        Exchange ex = exchange(4433, req);
        if (c.data)
            EXPECT_EQ(header_of(ex.bytes, "Location"),
                      "http://192.168.244.244/authManage/webpage_showpic.html?ID=3?data="
                      "http%3A%2F%2Fx.y%3A80" +
                          std::string(c.data) + "&rd=" + std::to_string(++rd))
                << c.name << ": " << ex.bytes;
        else
            EXPECT_EQ(ex.bytes.rfind("HTTP/1.1 400 ", 0), 0u) << c.name << ": " << ex.bytes;
        Exchange none = exchange(4433, req, "127.0.0.9");
        EXPECT_TRUE(none.closed) << c.name;
        EXPECT_EQ(none.bytes, "") << c.name << " without a policy";
    }
    // Nor for what the server refuses before any handler.
    const std::string big(9000, 'a');
    const std::string refused[] = {
        "GET / HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nX: " + big + "\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
        "\x01\x02garbage\r\n\r\n",
        std::string("\x16\x03\x01\x00\x02zz", 7),
    };
    for (const auto &r : refused) {
        Exchange none = exchange(4433, r, "127.0.0.9");
        EXPECT_TRUE(none.closed);
        EXPECT_EQ(none.bytes, "") << r.substr(0, 40);
    }
    // A browser's view: curl without URL globbing, and over TLS no handshake
    // for a client without a policy (curl: 35, SSL connect error).
    std::string head = curl("-g 'http://127.0.0.1:4433/?tags[]=a'", nullptr);
    EXPECT_EQ(header_of(head, "Location"),
              "http://192.168.244.244/authManage/webpage_showpic.html?ID=3?data="
              "http%3A%2F%2F127.0.0.1%3A4433%2F%3Ftags%5B%5D%3Da&rd=" +
                  std::to_string(++rd));
    EXPECT_EQ(sh("curl -s -k -m 10 -o /dev/null --interface 127.0.0.9 https://127.0.0.1:4433/"),
              35);
}

TEST_F(RdServer, KeepAliveAndPipelining)
{
    arrange_example();
    Exchange ex = exchange(4433, "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"
                                 "GET /2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(ex.closed);
    size_t second = ex.bytes.find("HTTP/1.1 302 Redirect", 1);
    ASSERT_NE(second, std::string::npos) << ex.bytes;
    EXPECT_NE(header_of(ex.bytes.substr(0, second), "Location").find("%2F1&rd=1"),
              std::string::npos);
    EXPECT_NE(header_of(ex.bytes.substr(second - 2), "Location").find("%2F2&rd=2"),
              std::string::npos);
}

// Exchanges that take the server more than one read or one write: each
// request gets its whole answer, in order, and the connection closes after
// the last (which asks for it), however the bytes come.
TEST_F(RdServer, ExchangesAcrossManyReadsAndWrites)
{
    restart({"--idle-ms", "5000"});
    const std::string small = kPage;
    // bigger than the server's send buffer can grow to (4 MB) over a few answers
    const std::string big(900 * 1024, 'p');
    const std::string req = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string last = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    struct {
        const char *name;
        bool tls;
        const std::string &page;
        int burst;      // requests sent at once before the last
        bool last_late; // the last only once the server is writing, and it cannot go on
        size_t piece;   // bytes per send, 0: all at once
    } cases[] = {
        {"plain, a burst bigger than one read", false, small, 1500, false, 0},
        {"TLS, a burst bigger than one read", true, small, 1500, false, 0},
        {"plain, large answers, the last request while the server waits to write", false, big, 6,
         true, 0},
        {"TLS, large answers, the last request while the server waits to write", true, big, 6, true,
         0},
        {"TLS, a client that sends 7 bytes at a time", true, small, 2, false, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        root_->write("/webroot/portal_https2http.html", c.page);
        const std::string one = exchange(443, last).bytes;
        ASSERT_EQ(body_of(one).size(), c.page.size());
        // a small receive buffer, so that the answers fill the sockets soon
        HandClient client(443, c.tls, c.piece, c.last_late ? 4096 : 0);
        ASSERT_TRUE(client.ready());
        std::string burst;
        for (int i = 0; i < c.burst; i++)
            burst += req;
        if (c.last_late) {
            client.send_text(burst);
            // the answers have begun, and soon the server cannot write more
            struct pollfd p = {client.fd(), POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1);
            usleep(300 * 1000);
            client.send_text(last);
        } else {
            client.send_text(burst + last);
        }
        Exchange ex = client.read_all(20000);
        EXPECT_TRUE(ex.closed);
        EXPECT_EQ(ex.bytes.size(), one.size() * (size_t)(c.burst + 1));
        std::string all;
        for (int i = 0; i <= c.burst; i++)
            all += one;
        EXPECT_TRUE(ex.bytes == all);
    }
}

// What a client may put in the URL reaches the Location and the body only
// percent-encoded.
TEST_F(RdServer, RequestTextIsEncoded)
{
    arrange_example();
    Exchange ex = exchange(4433, "GET /it's(1)!*;@:$,=+ HTTP/1.1\r\nHost: x.y\r\n"
                                 "Connection: close\r\n\r\n");
    std::string loc = header_of(ex.bytes, "Location");
    EXPECT_EQ(loc, "http://192.168.244.244/authManage/webpage_showpic.html?ID=3?data="
                   "http%3A%2F%2Fx.y%3A80%2Fit%27s%281%29%21%2A%3B%40%3A%24%2C%3D%2B&rd=1");
    EXPECT_NE(body_of(ex.bytes).find("href=\"http://192.168.244.244/"), std::string::npos);
    EXPECT_EQ(body_of(ex.bytes).find('\''), std::string::npos);
}

TEST_F(RdServer, TlsWithOpensslAndTheCertificate)
{
    arrange_example();
    std::string out;
    sh("printf 'GET /a?b=c HTTP/1.1\\r\\nHost: 10.0.0.5:80\\r\\nConnection: close\\r\\n\\r\\n' | "
       "timeout 10 openssl s_client -connect 127.0.0.1:4433 -quiet -ign_eof 2>/dev/null",
       &out);
    EXPECT_EQ(header_of(out, "Location"),
              "http://192.168.244.244/authManage/webpage_showpic.html?ID=3?data="
              "https%3A%2F%2F10.0.0.5%3A80%2Fa%3Fb%3Dc&rd=1");

    // The self-signed pair is made once and kept.
    ASSERT_TRUE(root_->exists("/etc/portal/server.crt"));
    struct stat st;
    ASSERT_EQ(stat(root_->file("/etc/portal/server.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto served = [&](int port) {
        std::string fp;
        sh("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
               " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256",
           &fp);
        return fp;
    };
    std::string file_fp;
    sh("openssl x509 -noout -fingerprint -sha256 -in " + shq(root_->file("/etc/portal/server.crt")),
       &file_fp);
    EXPECT_EQ(served(4433), file_fp);
    EXPECT_EQ(served(443), file_fp);
    restart();
    EXPECT_EQ(served(4433), file_fp);

    // A configured pair is used as it is.
    stop_checked();
    ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=configured "
                 "-keyout " +
                 shq(root_->file("/etc/portal/server.key")) + " -out " +
                 shq(root_->file("/etc/portal/server.crt")) + " 2>/dev/null"),
              0);
    start();
    std::string subject;
    sh("timeout 10 openssl s_client -connect 127.0.0.1:443 </dev/null 2>/dev/null | "
       "openssl x509 -noout -subject",
       &subject);
    EXPECT_NE(subject.find("CN = configured"), std::string::npos) << subject;
}

// At info level every answer is dumped under "sending"; below it none is.
TEST_F(RdServer, AnswersAreDumpedAtInfoLevel)
{
    arrange_example();
    std::string body;
    curl("'http://127.0.0.1:4433/'", &body);
    curl("'http://127.0.0.1:443/'", nullptr);
    EXPECT_EQ(proc_->err().find("sending ("), std::string::npos);

    stop_checked();
    start({"--idle-ms", "700"}, "portal=4");
    std::string head = curl("'http://127.0.0.1:4433/'", &body);
    std::string resp = head + body;
    EXPECT_TRUE(proc_->wait_output("sending (" + std::to_string(resp.size()) +
                                   " bytes)\n"
                                   "00000000  48 54 54 50 2f 31 2e 31 20 33 30 32 "))
        << proc_->err();
    curl("'http://127.0.0.1:443/'", nullptr);
    const std::string page_head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(strlen(kPage)) + "\r\n\r\n";
    EXPECT_TRUE(proc_->wait_output("sending (" + std::to_string(page_head.size() + strlen(kPage)) +
                                   " bytes)\n"))
        << proc_->err();
}

// A connection the kernel redirected to the server (as the portal module
// does) names the port the client meant, and without a Host header also the
// address it meant.
TEST_F(RdServer, RedirectedConnectionKeepsItsDestination)
{
    if (sh("command -v nft >/dev/null") != 0)
        GTEST_SKIP() << "nft (Debian nftables) is needed to redirect connections";
    // idle connections are kept longer than any wait below
    restart({"--idle-ms", "10000"});
    ASSERT_EQ(sh("ip addr replace 10.0.0.1/24 dev lo && "
                 "nft add table ip rdtest && "
                 "nft 'add chain ip rdtest out { type nat hook output priority -100; }' && "
                 "nft add rule ip rdtest out ip daddr 10.0.0.5 tcp dport 80 redirect to :4433"),
              0);
    arrange_example("10.0.0.1");
    std::string head = curl("'http://10.0.0.5/a?b=c'", nullptr);
    EXPECT_EQ(header_of(head, "Location"), kExampleLocation + std::string("1"));
    // The original destination's port wins over the one in Host.
    head = curl("-H 'Host: 10.0.0.5:8080' 'http://10.0.0.5/a?b=c'", nullptr);
    EXPECT_EQ(header_of(head, "Location"), kExampleLocation + std::string("2"));
    // HTTP/1.0 without Host: the address the client connected to.
    int fd = connect_from(80, "10.0.0.1", "10.0.0.5");
    ASSERT_GE(fd, 0);
    const char req[] = "GET /a?b=c HTTP/1.0\r\n\r\n";
    send(fd, req, sizeof(req) - 1, MSG_NOSIGNAL);
    Exchange ex = read_all(fd, 5000);
    close(fd);
    EXPECT_EQ(header_of(ex.bytes, "Location"), kExampleLocation + std::string("3"));
    // HTTP/1.1 asks to keep the connection, but a redirected one is closed
    // after its answer (not only once idle): a client let through meanwhile
    // would otherwise be sent here again on it
    fd = connect_from(80, "10.0.0.1", "10.0.0.5");
    ASSERT_GE(fd, 0);
    const char again[] = "GET /a?b=c HTTP/1.1\r\nHost: 10.0.0.5\r\n\r\n";
    send(fd, again, sizeof(again) - 1, MSG_NOSIGNAL);
    ex = read_all(fd, 5000);
    close(fd);
    EXPECT_EQ(header_of(ex.bytes, "Location"), kExampleLocation + std::string("4"));
    EXPECT_TRUE(ex.closed);
    sh("nft delete table ip rdtest; ip addr del 10.0.0.1/24 dev lo");
}

TEST_F(RdServer, HttpClientReturnsTheWholeAnswer)
{
    arrange_example();
    ASSERT_NE(https_init(), 0);
    char *answer = https_post("http://127.0.0.1:4433/a?b=c");
    ASSERT_NE(answer, nullptr);
    std::string a(answer);
    free(answer);
    EXPECT_EQ(a.rfind("HTTP/1.1 302 Redirect\r\nServer: portal-auth\r\nLocation: ", 0), 0u) << a;
    EXPECT_NE(a.find("\r\n\r\n<html><head></head><body>"), std::string::npos) << a;

    answer = https_post("http://127.0.0.1:443/");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(std::string(answer), "HTTP/1.1 200 OK\r\nContent-Length: " +
                                       std::to_string(strlen(kPage)) + "\r\n\r\n" + kPage);
    free(answer);

    // A peer whose certificate no CA vouches for gets no request.
    EXPECT_EQ(https_post("https://127.0.0.1:443/"), nullptr);
    // Nobody listening.
    EXPECT_EQ(https_post("http://127.0.0.1:9/"), nullptr);
    EXPECT_EQ(https_post("ftp://127.0.0.1/"), nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    harness::enter_private_netns();
    // Thousands of client connections, and the servers' own (a child
    // inherits the limit).
    struct rlimit rl = {16384, 16384};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max < 16384)
        rl.rlim_max = 16384;
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
