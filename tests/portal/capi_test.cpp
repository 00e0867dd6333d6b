// The captive-portal API as a guest sees it. The test's own network
// namespace is the router's: "br0" with the LAN and portal addresses, a real
// dnsmasq that hands out addresses, answers the portal's host names and
// reads the DHCP options admitd writes, and admitd with its broker, the
// module stand-in and the form handler. The guest lives in a namespace of
// its own behind br0: it gets its address and the API's URI from DHCP
// (busybox udhcpc) and DHCPv6 (dhclient -6), resolves the portal's name with dig and asks the API
// with curl over HTTPS. The web server's stand-in (portalweb) serves the
// login pages, over TLS with the API's certificate too.
#include "km_portal.h"
#include "mesh/sta.h"
#include "online.h"
#include "node.h"
#include "portal_auth.h"
#include "portal_rig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace
{

node::Node *g;
const std::string kPortalIp = "192.168.50.1";
const std::string kLanIp = "192.168.50.254";
const std::string kLanIp6 = "fd00:50::1";
const std::string kPortalIp6 = "fd00:50::2"; // "portal.ipv6", on br0
const std::string kGuestIp6 = "fd00:50::10"; // the guest's own, beside its DHCPv6 exchanges
const std::string kWanIp = "203.0.113.7"; // on a dummy "wan0" of the router
const std::string kHost = "portal.lan";
const std::string kVenue = "https://venue.example/info?floor=2";
int g_policy;           // one-key, one hour, bound to the guest's SSID
std::string g_guest_ip; // from DHCP
std::string g_mac;      // the guest's
const std::string g_path = "/captive-portal/api";

void cfm(const std::string &args)
{
    harness::sh(harness::bin("cfm") + " " + args, nullptr, g->root.path());
}

// The guest: a namespace held by a sleeping process, entered with nsenter.
class Guest
{
  public:
    Guest() : proc_({"/usr/bin/unshare", "-n", "/bin/sleep", "infinity"})
    {
        std::string self = ns_of("self");
        harness::wait_until([&] { return ns_of(std::to_string(proc_.pid())) != self; });
    }
    int sh(const std::string &cmd, std::string *out = nullptr) const
    {
        return harness::sh("nsenter -t " + std::to_string(proc_.pid()) + " -n -- " + cmd, out);
    }
    pid_t pid() const { return proc_.pid(); }

  private:
    static std::string ns_of(const std::string &pid)
    {
        char buf[128] = "";
        ssize_t n = readlink(("/proc/" + pid + "/ns/net").c_str(), buf, sizeof(buf) - 1);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
    harness::Process proc_;
};
Guest *g_guest;

// One run of udhcpc in the guest: the variables its script got at "bound"
// (ip, subnet, dns, opt114 in hex, ...); empty when no lease came.
std::map<std::string, std::string> dhcp()
{
    std::string env = g->root.file("/var/run/udhcpc.env");
    unlink(env.c_str());
    g_guest->sh("env OUT=" + env + " busybox udhcpc -i veth-cl -f -q -n -t 10 -T 1 -O 114 -s " +
                g->root.file("/var/run/udhcpc.script") + " >/dev/null 2>&1");
    std::map<std::string, std::string> vars;
    std::istringstream in(g->root.read("/var/run/udhcpc.env"));
    for (std::string l; std::getline(in, l);) {
        size_t eq = l.find('=');
        if (eq != std::string::npos)
            vars[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return vars;
}

std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)strtol(hex.substr(i, 2).c_str(), nullptr, 16);
    return out;
}

// The option 114 a fresh DHCP exchange hands the guest ("" for none).
std::string dhcp_uri()
{
    auto vars = dhcp();
    return vars.count("opt114") ? unhex(vars["opt114"]) : "";
}

// The option 103 a fresh DHCPv6 exchange hands the guest ("" for none, "-"
// when no lease came). dhclient stays in the background once bound: it is
// ended by the pid it wrote.
std::string dhcp6_uri()
{
    std::string env = g->root.file("/var/run/dhclient6.env");
    std::string pid = g->root.file("/var/run/dhclient6.pid");
    std::string leases = g->root.file("/var/run/dhclient6.leases");
    unlink(env.c_str());
    unlink(leases.c_str()); // a kept lease would only be confirmed, with its old options
    g_guest->sh("timeout 20 dhclient -6 -1 -cf " + g->root.file("/var/run/dhclient6.conf") +
                " -sf " + g->root.file("/var/run/dhclient6.script") + " -lf " + leases + " -pf " +
                pid + " veth-cl >/dev/null 2>&1");
    std::string running = g->root.read("/var/run/dhclient6.pid");
    if (atoi(running.c_str()) > 1)
        kill(atoi(running.c_str()), SIGTERM);
    unlink(pid.c_str());
    std::istringstream in(g->root.read("/var/run/dhclient6.env"));
    std::string uri = "-";
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("new_ip6_address=", 0) == 0 && uri == "-")
            uri = "";
        if (l.rfind("new_dhcp6_captive_portal=", 0) == 0)
            uri = l.substr(25);
    }
    return uri;
}

// Waits until DHCP and DHCPv6 hand out that URI ("": none); dnsmasq reloads
// on a signal of its own time.
bool uri_becomes(const std::string &uri)
{
    std::string last, last6;
    bool ok = harness::wait_until([&] { return (last = dhcp_uri()) == uri; }, 30000);
    if (!ok)
        ADD_FAILURE() << "DHCP still hands out '" << last << "'";
    bool ok6 = harness::wait_until([&] { return (last6 = dhcp6_uri()) == uri; }, 30000);
    if (!ok6)
        ADD_FAILURE() << "DHCPv6 still hands out '" << last6 << "'";
    return ok && ok6;
}

struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

// One request of the guest to the API by its host name (the certificate is
// checked against the test's CA), at the portal address unless told.
Answer request(const std::string &method, const std::string &target, const std::string &extra = "",
               const std::string &addr = kPortalIp)
{
    std::string cmd = "curl -sS -i --max-time 10 --cacert " + g->root.file("/etc/capi/cert.pem") +
                      " " + extra + " --resolve " + kHost + ":8908:" + addr + " ";
    cmd += method == "HEAD" ? "-I " : "-X " + method + " ";
    cmd += "'https://" + kHost + ":8908" + target + "'";
    std::string out;
    Answer a;
    if (g_guest->sh(cmd, &out) != 0)
        return a;
    size_t end = out.find("\r\n\r\n");
    std::istringstream head(out.substr(0, end));
    std::string line;
    std::getline(head, line);
    a.status = atoi(line.substr(line.find(' ') + 1).c_str());
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char &c : name)
            c = (char)tolower((unsigned char)c);
        a.headers[name] = line.substr(colon + 2);
    }
    a.body = end == std::string::npos ? "" : out.substr(end + 4);
    return a;
}

Answer api(const std::string &extra = "")
{
    return request("GET", g_path, extra);
}

// The same request over IPv6, at the portal's IPv6 address.
Answer api6()
{
    return request("GET", g_path, "", "[" + kPortalIp6 + "]");
}

// The answer's keys with their JSON types, in order: "captive:bool ...".
std::string shape(const std::string &json)
{
    rig::Json doc(cJSON_Parse(json.c_str()));
    if (!cJSON_IsObject(doc.get()))
        return "(no object)";
    std::string out;
    const cJSON *item;
    cJSON_ArrayForEach(item, doc.get())
    {
        const char *type = cJSON_IsBool(item)     ? "bool"
                           : cJSON_IsString(item) ? "string"
                           : cJSON_IsNumber(item) ? "number"
                                                  : "other";
        out += (out.empty() ? "" : " ") + std::string(item->string) + ":" + type;
    }
    return out;
}

double number(const std::string &json, const char *key)
{
    rig::Json doc(cJSON_Parse(json.c_str()));
    const cJSON *v = cJSON_GetObjectItem(doc.get(), key);
    return cJSON_IsNumber(v) ? v->valuedouble : -1;
}

std::string login_url()
{
    return "https://" + kHost +
           ":8443/authManage/webpage_showpic.html?ID=" + std::to_string(g_policy);
}

// The answer to a guest before its login.
// With the reason of the end of the guest's last session, when it had one.
std::string captive_json(const std::string &reason = "")
{
    std::string url = login_url() + (reason.empty() ? "" : "&reason=" + reason);
    return "{\"captive\":true,\"user-portal-url\":\"" + url + "\",\"venue-info-url\":\"" +
           kVenue + "\",\"can-extend-session\":true}";
}

bool restart_portal()
{
    g->pub("portal.restart", "");
    return g->barrier();
}

TEST(Dhcp, TheGuestLearnsTheApiUriAndResolvesItsHost)
{
    auto vars = dhcp();
    ASSERT_EQ(vars["ip"], g_guest_ip);
    EXPECT_EQ(unhex(vars["opt114"]), "https://portal.lan:8908/captive-portal/api");
    EXPECT_EQ(dhcp6_uri(), "https://portal.lan:8908/captive-portal/api");
    EXPECT_EQ(vars["dns"], kLanIp);
    std::string out;
    g_guest->sh("dig @" + kLanIp + " +short +time=1 +tries=3 " + kHost, &out);
    EXPECT_EQ(out, kPortalIp + "\n");
}

TEST(CaptiveApi, BeforeLoginTheGuestIsCaptiveAndToldWhereToLogIn)
{
    Answer a = api();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-type"], "application/captive+json");
    EXPECT_EQ(a.headers["cache-control"], "private, no-store");
    EXPECT_EQ(a.body, captive_json());
    EXPECT_EQ(a.headers["content-length"], std::to_string(a.body.size()));
    // over IPv6 the guest is the same device (its MAC, then its IPv4 address)
    EXPECT_EQ(api6().body, captive_json());

    // HEAD: the same head, no body
    Answer h = request("HEAD", g_path);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.headers, a.headers);
    EXPECT_EQ(h.body, "");
}

TEST(CaptiveApi, AfterLoginTheGuestIsFreeAndItsTimeCountsDown)
{
    std::string id = std::to_string(g_policy);
    size_t before = g->callbacks().size();
    g->pub("portal.request.auth", "x~y~" + g_mac + "~" + g_guest_ip + "~k~" + id);
    ASSERT_TRUE(harness::wait_until([&] { return g->callbacks().size() > before; }, 10000));
    ASSERT_NE(g->callbacks()[before].find("&data=0~k~" + id), std::string::npos);

    Answer a = api();
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(shape(a.body), "captive:bool user-portal-url:string venue-info-url:string "
                             "seconds-remaining:number can-extend-session:bool");
    EXPECT_NE(a.body.find("\"captive\":false"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("\"user-portal-url\":\"" + login_url() + "\""), std::string::npos);
    EXPECT_NE(a.body.find("\"can-extend-session\":false"), std::string::npos)
        << "a login of an address that is online is refused";
    double first = number(a.body, "seconds-remaining");
    EXPECT_LE(first, 3600);
    EXPECT_GT(first, 3500);
    EXPECT_EQ(first, (double)(long long)first) << "whole seconds";
    EXPECT_TRUE(harness::wait_until(
        [&] {
            double now = number(api().body, "seconds-remaining");
            return now >= 0 && now < first;
        },
        10000));
}

// The module's admission of the guest, bound to its MAC, as admitd makes it.
int admit_in_module(const std::string &mac)
{
    rig::Json doc(cJSON_CreateObject());
    cJSON_AddStringToObject(doc.get(), "Ip", g_guest_ip.c_str());
    cJSON_AddBoolToObject(doc.get(), "Temp", false);
    cJSON_AddStringToObject(doc.get(), "Mac", mac.c_str());
    cJSON_AddNumberToObject(doc.get(), "ExpireTime", 3000);
    return km_portal_add_auth_user(doc.get());
}

int withdraw_from_module()
{
    rig::Json doc(cJSON_CreateObject());
    cJSON_AddStringToObject(doc.get(), "Ip", g_guest_ip.c_str());
    cJSON_AddBoolToObject(doc.get(), "Temp", false);
    return km_portal_del_auth_user(doc.get());
}

// The guest's interface gets another MAC (another device on its address),
// and the router forgets the old neighbour entry, as it does in time.
void guest_mac(const std::string &mac)
{
    g_guest->sh("ip link set veth-cl address " + mac);
    harness::sh("ip neigh flush dev br0");
}

std::string captive_of(const std::string &json)
{
    rig::Json doc(cJSON_Parse(json.c_str()));
    const cJSON *v = cJSON_GetObjectItem(doc.get(), "captive");
    return cJSON_IsBool(v) ? (cJSON_IsTrue(v) ? "true" : "false") : "(none)";
}

TEST(CaptiveApi, OnlyTheAdmittedDeviceAtItsAddressIsFree)
{
    ASSERT_TRUE(node::online(g_guest_ip).found);
    ASSERT_EQ(g->admitted_mac(g_guest_ip), g_mac);
    const std::string other = "02:00:5e:27:00:02";
    struct {
        const char *what;
        std::function<void()> change;
        std::string captive, can_extend;
    } cases[] = {
        {"the guest", [] {}, "false", "false"},
        {"another device on the guest's address", [&] { guest_mac(other); }, "true", "false"},
        {"the guest again", [] { guest_mac(g_mac); }, "false", "false"},
        {"a row that outlived the admission",
         [] { ASSERT_EQ(withdraw_from_module(), KM_PORTAL_OK); }, "true", "false"},
        {"an admission of another device", [&] { ASSERT_EQ(admit_in_module(other), KM_PORTAL_OK); },
         "true", "false"},
        {"the guest's admission back", [] { ASSERT_EQ(admit_in_module(g_mac), KM_PORTAL_OK); },
         "false", "false"},
    };
    for (auto &c : cases) {
        c.change();
        Answer a = api();
        EXPECT_EQ(captive_of(a.body), c.captive) << c.what << ": " << a.body;
        // over IPv6: the device its IPv6 neighbour entry names
        Answer a6 = api6();
        EXPECT_EQ(captive_of(a6.body), c.captive) << c.what << " (IPv6): " << a6.body;
        // a login from an address with an online row is refused: no session
        // to extend or to start there
        EXPECT_NE(a.body.find("\"can-extend-session\":" + c.can_extend), std::string::npos)
            << c.what << ": " << a.body;
        EXPECT_EQ(a.body.find("seconds-remaining") != std::string::npos, c.captive == "false")
            << c.what << ": " << a.body;
        EXPECT_TRUE(node::online(g_guest_ip).found) << c.what;
    }
}

TEST(CaptiveApi, TheTimeLeftKeepsToTheAdmissionsEnd)
{
    db_table_t *online = get_auth_ol_table();
    db_table_t *policies = get_portal_auth_table();
    ASSERT_TRUE(online && policies);
    auto row_id = [&] {
        db_row_t *r = online->find(online, AUTH_OL_COL_IP, db_str(g_guest_ip.c_str()));
        int id = r ? r->id : 0;
        free(r);
        return id;
    };
    struct {
        const char *what;
        std::function<void()> change, undo;
    } cases[] = {
        // the router's zone moves five hours east: local times written from
        // now on, by this node or a node copying the row, are five hours on
        {"a time-zone change",
         [&] {
             cfm("set sys.timezone.offset 18000");
             time_t later = time(nullptr) + 5 * 3600;
             struct tm tm;
             localtime_r(&later, &tm);
             char text[32];
             strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm);
             ASSERT_TRUE(online->set_col(online, row_id(), AUTH_OL_COL_START_TIME, db_str(text)));
         },
         [] { cfm("unset sys.timezone.offset"); }},
        // the policy now lasts five hours: the guest's admission keeps its end
        {"a policy edit",
         [&] {
             db_val_t hours = {};
             hours.i = 5;
             ASSERT_TRUE(policies->set_col(policies, g_policy, PORTAL_COL_EXPIRE_TIME, hours));
             g->pub("portal.rule.change", "");
             ASSERT_TRUE(g->barrier());
         },
         [&] {
             db_val_t hours = {};
             hours.i = 1;
             policies->set_col(policies, g_policy, PORTAL_COL_EXPIRE_TIME, hours);
         }},
    };
    for (auto &c : cases) {
        double before = number(api().body, "seconds-remaining");
        ASSERT_GT(before, 0) << c.what;
        c.change();
        Answer a = api();
        double after = number(a.body, "seconds-remaining");
        EXPECT_LE(after, before) << c.what << ": " << a.body;
        EXPECT_GE(after, before - 30) << c.what << ": " << a.body;
        c.undo();
    }
}

TEST(CaptiveApi, TheLoginPageItNamesIsServedOverTls)
{
    rig::Json doc(cJSON_Parse(api().body.c_str()));
    const cJSON *url = cJSON_GetObjectItem(doc.get(), "user-portal-url");
    ASSERT_TRUE(cJSON_IsString(url));
    ASSERT_EQ(std::string(url->valuestring), login_url());
    // fetched as a browser would: the name at the portal address (as the
    // router's DNS answers it), the certificate checked against the test's CA
    std::string page;
    EXPECT_EQ(g_guest->sh("curl -sS --fail --max-time 10 --cacert " +
                              g->root.file("/etc/capi/cert.pem") + " --resolve " + kHost +
                              ":8443:" + kPortalIp + " '" + url->valuestring + "'",
                          &page),
              0);
    EXPECT_NE(page.find("Connect"), std::string::npos) << page;
}

TEST(CaptiveApi, AfterAKickTheGuestIsCaptiveAgain)
{
    ASSERT_TRUE(node::online(g_guest_ip).found);
    g->pub("auth.user.kick.interface", "br0");
    ASSERT_TRUE(harness::wait_until([] { return !node::online(g_guest_ip).found; }));
    EXPECT_EQ(api().body, captive_json("kicked"));
    EXPECT_EQ(api6().body, captive_json("kicked"));
}

TEST(CaptiveApi, AClientWithoutAPolicyIsOnlyToldThatItIsCaptive)
{
    // a second address of the guest, which no station of the mesh has
    ASSERT_EQ(g_guest->sh("ip addr add 192.168.50.77/24 dev veth-cl"), 0);
    Answer a = api("--interface 192.168.50.77");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"captive\":true,\"venue-info-url\":\"" + kVenue + "\"}");
    // without the venue setting there is no venue key; an unusable one is left out too
    cfm("set portal.capi.venue_url 'javascript:alert(1)'");
    EXPECT_EQ(api("--interface 192.168.50.77").body, "{\"captive\":true}");
    cfm("unset portal.capi.venue_url");
    EXPECT_EQ(api("--interface 192.168.50.77").body, "{\"captive\":true}");
    cfm("set portal.capi.venue_url '" + kVenue + "'");
    g_guest->sh("ip addr del 192.168.50.77/24 dev veth-cl");
}

TEST(CaptiveApi, OtherMethodsAndPathsAreRefused)
{
    struct {
        std::string method, target;
        int status;
        std::string allow;
    } cases[] = {
        {"POST", g_path, 405, "GET, HEAD"},    {"PUT", g_path, 405, "GET, HEAD"},
        {"DELETE", g_path, 405, "GET, HEAD"},  {"OPTIONS", g_path, 405, "GET, HEAD"},
        {"get", g_path, 405, "GET, HEAD"},     {"GET", "/", 404, ""},
        {"GET", g_path + "/", 404, ""},        {"GET", g_path + "/more", 404, ""},
        {"GET", "/captive-portal", 404, ""},   {"POST", "/other", 404, ""},
        {"GET", g_path + "?since=1", 200, ""},
    };
    for (auto &c : cases) {
        Answer a = request(c.method, c.target);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(a.headers.count("allow") ? a.headers["allow"] : "", c.allow) << c.method;
        if (c.status != 200) {
            EXPECT_EQ(a.headers.count("content-type"), 0u) << c.method << " " << c.target;
        }
    }
    // the API is for TLS only
    std::string out;
    g_guest->sh("curl -sS -i --max-time 10 http://" + kPortalIp + ":8908" + g_path, &out);
    EXPECT_EQ(out.compare(0, 24, "HTTP/1.1 400 Bad Request"), 0) << out;
}

TEST(CaptiveApi, OneClientHoldsNoMoreConnectionsThanOnTheRedirectServers)
{
    // "portal.redirect.client_conns" is 2 here; the test process is one
    // client (its address on br0)
    auto connect_api = [] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(8908);
        inet_pton(AF_INET, kPortalIp.c_str(), &a.sin_addr);
        if (connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    };
    int one = connect_api(), two = connect_api(), three = connect_api();
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    ASSERT_GE(three, 0);
    // the third is closed without a byte
    struct pollfd p = {three, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char c;
    EXPECT_EQ(recv(three, &c, 1, 0), 0);
    // the first two are served (the server answers plain HTTP with 400)
    for (int fd : {one, two}) {
        std::string req = "GET " + g_path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(send(fd, req.data(), req.size(), 0), (ssize_t)req.size());
        char buf[64] = "";
        struct pollfd q = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&q, 1, 5000), 1);
        EXPECT_GT(recv(fd, buf, sizeof(buf) - 1, 0), 0);
        EXPECT_EQ(std::string(buf).compare(0, 12, "HTTP/1.1 400"), 0) << buf;
    }
    for (int fd : {one, two, three})
        close(fd);
}

// curl's exit code for the API at an address: 0 when it answered, 7 when
// nothing listens there (28 when the address is on no interface).
int api_at(const std::string &addr, bool from_guest = true)
{
    std::string host = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
    std::string cmd = "curl -sS -o /dev/null --max-time 5 --cacert " +
                      g->root.file("/etc/capi/cert.pem") + " --resolve " + kHost + ":8908:" + host +
                      " https://" + kHost + ":8908" + g_path + " 2>/dev/null";
    return from_guest ? g_guest->sh(cmd) : harness::sh(cmd);
}

TEST(CaptiveApi, ItListensOnlyOnThePortalAddressAndFollowsIt)
{
    struct {
        std::string addr;
        bool from_guest;
        int rc;
    } cases[] = {
        {kPortalIp, true, 0}, {kPortalIp6, true, 0}, {kLanIp, true, 7}, {kLanIp6, true, 7},
        {kWanIp, false, 7},   {"127.0.0.1", false, 7}, {"::1", false, 7},
    };
    for (auto &c : cases)
        EXPECT_EQ(api_at(c.addr, c.from_guest), c.rc) << c.addr;

    // another portal IPv6 address: followed at the restart as well, by the
    // redirect server too (the guest's 302, "000" when nothing answers)
    auto redirect_at = [](const std::string &addr) {
        std::string code;
        g_guest->sh("curl -g -s -o /dev/null -w '%{http_code}' --max-time 5 'http://[" + addr +
                        "]:4433/'",
                    &code);
        return code;
    };
    EXPECT_EQ(redirect_at(kPortalIp6), "302");
    const std::string moved6 = "fd00:50::3";
    harness::sh("ip addr add " + moved6 + "/64 dev br0 nodad");
    cfm("set portal.ipv6 " + moved6);
    ASSERT_TRUE(restart_portal());
    EXPECT_TRUE(harness::wait_until([&] { return api_at(moved6) == 0; }, 10000));
    EXPECT_NE(api_at(kPortalIp6), 0);
    EXPECT_EQ(api_at(kPortalIp), 0) << "IPv4 stays";
    EXPECT_TRUE(harness::wait_until([&] { return redirect_at(moved6) == "302"; }, 10000));
    EXPECT_EQ(redirect_at(kPortalIp6), "000");
    cfm("set portal.ipv6 " + kPortalIp6);
    ASSERT_TRUE(restart_portal());
    EXPECT_TRUE(harness::wait_until([&] { return api_at(kPortalIp6) == 0; }, 10000));
    EXPECT_NE(api_at(moved6), 0);
    EXPECT_TRUE(harness::wait_until([&] { return redirect_at(kPortalIp6) == "302"; }, 10000));
    harness::sh("ip addr del " + moved6 + "/64 dev br0");

    // another portal address: the API moves with it at the restart
    const std::string moved = "192.168.50.2";
    cfm("set lan.portal_ip " + moved);
    ASSERT_TRUE(restart_portal());
    EXPECT_TRUE(harness::wait_until([&] { return api_at(moved) == 0; }, 10000));
    EXPECT_NE(api_at(kPortalIp), 0);
    cfm("set lan.portal_ip " + kPortalIp);
    ASSERT_TRUE(restart_portal());
    EXPECT_TRUE(harness::wait_until([&] { return api_at(kPortalIp) == 0; }, 10000));
    EXPECT_NE(api_at(moved), 0);
}

TEST(DhcpSettings, TheSwitchThePathAndThePortalDecideWhatIsHandedOut)
{
    // switched off: a running dnsmasq forgets the option too
    cfm("set portal.capi.dhcp 0");
    ASSERT_TRUE(restart_portal());
    EXPECT_TRUE(uri_becomes(""));
    EXPECT_EQ(api().status, 200) << "the API itself stays";

    // another path: handed out and served, the old one is gone
    cfm("set portal.capi.dhcp 1");
    cfm("set portal.capi.path /api/v1");
    ASSERT_TRUE(restart_portal());
    EXPECT_TRUE(uri_becomes("https://portal.lan:8908/api/v1"));
    // the guest was kicked before: its login page is told so
    EXPECT_EQ(request("GET", "/api/v1").body, captive_json("kicked"));
    EXPECT_EQ(api().status, 404);
    cfm("unset portal.capi.path");

    // the portal off: nobody is held, and no API is handed out
    cfm("set portal.en 0");
    ASSERT_TRUE(restart_portal());
    EXPECT_TRUE(uri_becomes(""));
    // the portal address went with the portal, and the server answers on
    // no other address
    EXPECT_EQ(api().status, 0);
    EXPECT_EQ(api_at(kLanIp), 7);

    cfm("set portal.en 1");
    ASSERT_TRUE(restart_portal());
    EXPECT_TRUE(uri_becomes("https://portal.lan:8908/captive-portal/api"));
    EXPECT_EQ(api().body, captive_json("kicked"));
}

TEST(Certificate, WithoutItsOwnPairTheApiFallsBackToTheSelfSignedOneAndWarns)
{
    EXPECT_EQ(g->admitd->err().find("warning: port 8908"), std::string::npos);
    cfm("unset portal.capi.cert");
    cfm("unset portal.capi.key");
    g->start_admitd();
    EXPECT_TRUE(g->admitd->wait_output("warning: port 8908 has no usable certificate"));
    // the test's CA no longer vouches for it, and the pair is the portal's own
    EXPECT_EQ(api().status, 0);
    EXPECT_EQ(api("-k").body, captive_json());
    std::string subject;
    g_guest->sh("sh -c 'openssl s_client -connect " + kPortalIp +
                    ":8908 </dev/null 2>/dev/null | openssl x509 -noout -subject'",
                &subject);
    EXPECT_EQ(subject, "subject=CN = portal\n");
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    harness::enter_private_netns();
    rig::make_bridge();
    node::Node n("node-capi", true);
    g = &n;
    Guest guest;
    g_guest = &guest;
    harness::sh("ip addr add " + kLanIp + "/24 dev br0");
    harness::sh("ip addr add " + kLanIp6 + "/64 dev br0 nodad");
    harness::sh("ip addr add " + kPortalIp6 + "/64 dev br0 nodad");
    harness::sh("ip link add wan0 type dummy && ip link set wan0 up && ip addr add " + kWanIp +
                "/24 dev wan0");
    harness::sh("ip link set veth-cl netns " + std::to_string(guest.pid()));
    // no duplicate detection: the link-local address is usable at once
    guest.sh("sysctl -qw net.ipv6.conf.veth-cl.accept_dad=0");
    guest.sh("ip link set veth-cl up");
    guest.sh("ip addr add " + kGuestIp6 + "/64 dev veth-cl nodad");

    // the API's certificate, for the portal's host name
    std::string dir = n.root.file("/etc/capi");
    harness::sh("mkdir -p " + dir +
                " && openssl req -x509 -newkey ec -pkeyopt "
                "ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
                kHost + " -addext subjectAltName=DNS:" + kHost + " -keyout " + dir +
                "/key.pem -out " + dir + "/cert.pem 2>/dev/null");
    cfm("set portal.capi.cert /etc/capi/cert.pem");
    cfm("set portal.capi.key /etc/capi/key.pem");
    cfm("set portal.capi.venue_url '" + kVenue + "'");
    cfm("set lan.portal_ip " + kPortalIp);
    cfm("set portal.ipv6 " + kPortalIp6);
    cfm("set portal.redirect.client_conns 2");

    // the router's dnsmasq: addresses, the portal's names, the DHCP options
    std::string opts = n.root.file("/var/run/dhcp-opts");
    std::string hosts = n.root.file("/var/run/dns-redirect");
    harness::sh("mkdir -p " + opts + " " + hosts);
    harness::Process dns({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                          "--no-resolv", "--no-hosts", "--user=root", "--group=root",
                          "--pid-file=" + n.root.file("/var/run/dnsmasq.pid"), "--bind-interfaces",
                          "--interface=br0", "--log-facility=-",
                          "--dhcp-range=192.168.50.100,192.168.50.199,1h",
                          "--dhcp-range=fd00:50::100,fd00:50::1ff,64,1h",
                          "--dhcp-leasefile=" + n.root.file("/var/run/dnsmasq.leases"),
                          "--hostsdir=" + hosts, "--dhcp-optsdir=" + opts});
    if (!dns.wait_output("DHCP, IP range")) {
        fprintf(stderr, "dnsmasq did not start: %s\n", dns.err().c_str());
        return 1;
    }
    n.root.write("/var/run/udhcpc.script", "#!/bin/sh\n"
                                           "case \"$1\" in bound|renew)\n"
                                           "  ip -4 addr flush dev \"$interface\"\n"
                                           "  ip addr add \"$ip/$subnet\" dev \"$interface\"\n"
                                           "  env > \"$OUT\" ;;\n"
                                           "esac\n");
    chmod(n.root.file("/var/run/udhcpc.script").c_str(), 0755);
    // dhclient -6 asks for option 103 and its script notes what it got
    n.root.write("/var/run/dhclient6.conf", "option dhcp6.captive-portal code 103 = string;\n"
                                            "request dhcp6.captive-portal;\n");
    // (dhclient gives its script only its own variables: the path is written in)
    n.root.write("/var/run/dhclient6.script", "#!/bin/sh\n[ \"$reason\" = BOUND6 ] && env > " +
                                                  n.root.file("/var/run/dhclient6.env") +
                                                  "\nexit 0\n");
    chmod(n.root.file("/var/run/dhclient6.script").c_str(), 0755);

    g_policy = node::add_policy(WEB_AUTH_TYPE_NO_PASSWORD);
    std::string ssid = "Guest" + std::to_string(g_policy);
    db_table_t *inf = get_portal_interface_table();
    db_val_t b[PORTAL_INF_COL_NUM] = {};
    b[PORTAL_INF_COL_INF].s = const_cast<char *>(ssid.c_str());
    b[PORTAL_INF_COL_WIRELESS].i = 1;
    b[PORTAL_INF_COL_AUTHID].i = g_policy;
    inf->add(inf, b);

    n.start_admitd();
    // the web server's login pages, over TLS on 8443 with the API's pair
    harness::Process web({harness::bin("portalweb"), "--port", "8080"}, n.root.path());
    if (!web.wait_output("portalweb: ready", 10000)) {
        fprintf(stderr, "portalweb did not start: %s\n", web.err().c_str());
        return 1;
    }

    // the guest's lease, and its station as the mesh management records it
    std::map<std::string, std::string> lease;
    harness::wait_until(
        [&] {
            lease = dhcp();
            return lease.count("ip") && lease.count("opt114");
        },
        30000);
    g_guest_ip = lease["ip"];
    std::string link;
    guest.sh("ip -o link show veth-cl", &link);
    size_t at = link.find("link/ether ");
    g_mac = at == std::string::npos ? "" : link.substr(at + 11, 17);
    db_table_t *sta = get_mesh_sta_table();
    db_val_t s[MESH_STA_COL_NUM] = {};
    s[MESH_STA_COL_MAC].s = const_cast<char *>(g_mac.c_str());
    s[MESH_STA_COL_IP].s = const_cast<char *>(g_guest_ip.c_str());
    s[MESH_STA_COL_FREQ_BAND].i = 1;
    s[MESH_STA_COL_SSID].s = const_cast<char *>(ssid.c_str());
    sta->add(sta, s);
    return RUN_ALL_TESTS();
}
