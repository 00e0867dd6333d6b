// The nftables backend driven through the bridge functions in the
// namespaces of net_rig.h, with the real redirect servers (rdserver) on the
// portal address: a guest behind br0 is held (its web requests get the 302
// to the login page, its other connections fail) until it is admitted or
// white-listed, and is held again when that ends. Each case starts from a
// freshly started backend with the guests' interface held and the portal on.
#include "harness.h"
#include "km_portal.h"
#include "net_rig.h"

#include <cjson/cJSON.h>
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using harness::sh;

// main writes this page into the web root before rdserver starts, and the HTTPS check compares the
// whole body with it, final newline included.
const char *kHttpsPage = "<html><body>continue over http</body></html>\n";
const std::string kLogin = "http://192.168.0.1/authManage/webpage_showpic.html?ID=1?data=";
const std::string kHeld = rig::kHeld;
const std::string kReleased = rig::kReleased;

harness::TempRoot *g_root;
rig::Net *g_net;
rig::Dns *g_dns;
// what the upstream name server answers outside the walled-garden case
const char kOutsideAnswers[] = "10.9.0.2 outside.test\nfd09::2 outside.test\n";

// A lookup of name from the guest until the router's dnsmasq answers with
// addrs (it restarts when the walled garden changes).
bool looked_up(const rig::Guest &g, const std::string &name, const std::string &addrs,
               const char *type = "A")
{
    return harness::wait_until([&] { return g_dns->lookup(g, name, type) == addrs; }, 10000);
}

struct JsonDeleter {
    void operator()(cJSON *d) const { cJSON_Delete(d); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

using harness::shq;

// Parses the text, lends the tree to the bridge function and frees it on return, so fn's result
// must not point into it. The check is an EXPECT because gtest's ASSERT macros work only in
// functions returning void.
int call(int (*fn)(const cJSON *), const std::string &json)
{
    Json d(cJSON_Parse(json.c_str()));
    EXPECT_TRUE(d) << json;
    return fn(d.get());
}

int admit(const std::string &ip, int expire_time = 0, const std::string &mac = "")
{
    return call(km_portal_add_auth_user,
                "{\"Ip\":\"" + ip +
                    "\",\"Temp\":false,\"ExpireTime\":" + std::to_string(expire_time) +
                    (mac.empty() ? std::string() : ",\"Mac\":\"" + mac + "\"") + "}");
}

int pass(const std::string &ip, const std::string &mac)
{
    return call(km_portal_add_auth_user,
                "{\"Ip\":\"" + ip + "\",\"Temp\":true,\"Mac\":\"" + mac + "\"}");
}

// Admissions and temporary passes are held apart, so temp has to name the kind that was granted;
// withdrawing the one does not end the other.
int withdraw(const std::string &ip, bool temp = false)
{
    return call(km_portal_del_auth_user,
                "{\"Ip\":\"" + ip + "\",\"Temp\":" + (temp ? "true" : "false") + "}");
}

// Builds the list document for one kind: white("Ip", {"x", "y"}) sends
// {"Type":["Ip"],"Ip":["x","y"]}. An empty vector clears that kind instead of adding nothing.
// Entries go in unescaped, so they must hold no double quote or backslash.
int white(const std::string &kind, const std::vector<std::string> &entries)
{
    std::string list;
    for (const std::string &e : entries)
        list += (list.empty() ? "\"" : ",\"") + e + "\"";
    std::string head = "{\"Type\":[\"" + kind + "\"],\"" + kind + "\":[";
    if (entries.empty())
        return call(km_portal_clear_white_list, head + "]}");
    return call(km_portal_add_white_list, head + list + "]}");
}

// name is either an SSID that portal.nft.interfaces maps to an interface or an interface's own
// name. The state document later reports the interface it was resolved to, br0 for "Guest".
int redirect_item(const std::string &name, int port = 4433)
{
    return call(
        km_portal_add_interface_auth_info,
        "{\"InterfaceAuthInfo\":[{\"RedirectPort\":" + std::to_string(port) + ",\"Interface\":\"" +
            name + "\",\"Ip\":\"192.168.0.1\",\"Url\":\"authManage/webpage_showpic.html?ID=1\"}]}");
}

int aging(int seconds)
{
    return call(km_portal_set_aging_time,
                "{\"ExpireTime\":0,\"AgingTime\":" + std::to_string(seconds) + "}");
}

// Both words are shell-quoted, as the interface mapping is JSON whose double quotes the shell
// would otherwise remove. The root is a parameter because the BackendStart cases each have their
// own.
bool cfm_set(const std::string &key, const std::string &value, const std::string &root)
{
    return sh(harness::bin("cfm") + " set " + shq(key) + " " + shq(value), nullptr, root) == 0;
}

// db is a path inside the shared root. The statements name tables such as "portal-auth" in double
// quotes, which reach sqlite3 intact only through the quoting here.
bool sql(const std::string &db, const std::string &stmt)
{
    return sh("sqlite3 " + shq(g_root->file(db)) + " " + shq(stmt)) == 0;
}

// The outcome has the web request's result before the slash and that of other connections after
// it, hence "reached/blocked" for a guest with only ports 80 and 443 open.
std::string path(const rig::Guest &g)
{
    return rig::way_out(g, kLogin);
}

// args is raw shell text, so a caller can append a pipe, as StateTextShowsWhatTheTableHolds does
// with sed. The redirection then belongs to the last command of the pipe. Without a pipe, nft's
// own error messages become part of the result and make an exact comparison fail.
std::string nft(const std::string &args)
{
    std::string out;
    sh("nft " + args + " 2>&1", &out);
    return out;
}

class Bridge : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        km_portal_backend_stop();
        ASSERT_EQ(km_portal_backend_remove(), KM_PORTAL_OK);
        ASSERT_EQ(km_portal_backend_start(), KM_PORTAL_OK);
        portal_on();
    }
    void TearDown() override
    {
        km_portal_backend_stop();
        km_portal_backend_remove();
    }

    // br0, which the guests' SSID maps to, is held and the portal is on.
    static void portal_on()
    {
        // The item is what makes br0 a held interface; with the portal on but no item, nobody is
        // held.
        ASSERT_EQ(redirect_item("Guest"), KM_PORTAL_OK);
        ASSERT_EQ(km_portal_enable(), KM_PORTAL_OK);
        ASSERT_EQ(km_portal_accesspoint_auth_enable(), KM_PORTAL_OK);
    }
    static rig::Guest &guest(size_t i = 0) { return g_net->guest(i); }
};

TEST_F(Bridge, GuestIsHeldUntilAdmittedAndAgainAfterWithdrawal)
{
    rig::Guest &g = guest();
    EXPECT_EQ(path(g), kHeld);
    // HTTPS goes to the portal's page that leads back to plain HTTP
    EXPECT_EQ(g.http("https://outside/").body, kHttpsPage);
    // IPv6 is no way around the portal: its web request gets the same 302
    // (the redirect server finds the device by its MAC), the rest is refused
    EXPECT_EQ(rig::way_out6(g, kLogin), "redirected/reset/prohibited");

    ASSERT_EQ(admit(g.ip), KM_PORTAL_OK);
    EXPECT_EQ(path(g), kReleased);
    EXPECT_EQ(path(guest(1)), kHeld); // only the admitted guest

    ASSERT_EQ(withdraw(g.ip), KM_PORTAL_OK);
    EXPECT_EQ(path(g), kHeld);
    // withdrawing what is not there succeeds
    EXPECT_EQ(withdraw(g.ip), KM_PORTAL_OK);
}

// What the captive-portal API asks: read from the table's listing.
TEST_F(Bridge, TheAdmissionOfAnAddressIsReadFromTheTable)
{
    rig::Guest &g = guest();
    struct {
        const char *what;
        std::function<int()> change;
        int admitted;
    } cases[] = {
        {"held", [] { return (int)KM_PORTAL_OK; }, 0},
        {"admitted", [&] { return admit(g.ip, 600); }, 1},
        {"passed for a while only",
         [&] {
             return withdraw(g.ip) ||
                    call(km_portal_add_auth_user, "{\"Ip\":\"" + g.ip + "\",\"Temp\":true}");
         },
         0},
    };
    for (auto &c : cases) {
        ASSERT_EQ(c.change(), KM_PORTAL_OK) << c.what;
        int admitted = -1;
        char mac[18] = "x";
        EXPECT_EQ(km_portal_auth_user_query(g.ip.c_str(), &admitted, mac, sizeof(mac)),
                  KM_PORTAL_OK)
            << c.what;
        EXPECT_EQ(admitted, c.admitted) << c.what;
        EXPECT_STREQ(mac, "") << c.what << ": admitted without a MAC";
    }
    withdraw(g.ip, true);
}

TEST_F(Bridge, WhiteListedClientsPassWithoutLogin)
{
    rig::Guest &g = guest();
    struct Case {
        const char *kind;
        std::string entry;
        std::string path;
    } cases[] = {
        {"Mac", "02-00-00-00-00-10", kReleased}, // any case, '-' or ':'
        {"Mac", "02:00:00:00:00:99", kHeld},     // another client's
        {"Ip", g.ip, kReleased},
        // the URL's host, once looked up through the router, passes on ports
        // 80 and 443
        {"Url", "http://outside.test/welcome.html", "reached/blocked"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(white(c.kind, {c.entry}), KM_PORTAL_OK) << c.kind << " " << c.entry;
        if (std::string(c.kind) == "Url") {
            ASSERT_TRUE(looked_up(g, "outside.test", "10.9.0.2\n"));
        }
        EXPECT_EQ(path(g), c.path) << c.kind << " " << c.entry;
        ASSERT_EQ(white(c.kind, {}), KM_PORTAL_OK);
        EXPECT_EQ(path(g), kHeld) << "after clearing " << c.kind;
    }
}

// A white-listed URL whose host is no DNS name is refused and logged, and
// never reaches dnsmasq's configuration; the others are added.
TEST_F(Bridge, UrlWithoutValidHostNameFailsTheAddButTheOthersPass)
{
    const char *bad[] = {"http://bad_name/", "http://-lead.test/", "white space.test",
                         "http://a..test/", "10.9.0.2", "http://[fd09::2]/",
                         "http://semi;colon.test/"};
    for (const char *url : bad) {
        testing::internal::CaptureStderr();
        int rc = white("Url", {url, "outside.test:80/x"});
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, KM_PORTAL_ERR_INVALID) << url;
        EXPECT_NE(log.find(std::string("white-listed URL ") + url), std::string::npos)
            << url << ": " << log;
        EXPECT_EQ(g_root->read("/var/run/dnsmasq.d/portal-garden.conf"),
                  "nftset=/outside.test/4#inet#admitd#white_url,6#inet#admitd#white_url6\n"
                  "max-cache-ttl=3600\n")
            << url;
    }
    ASSERT_TRUE(looked_up(guest(), "outside.test", "10.9.0.2\n"));
    EXPECT_EQ(path(guest()), "reached/blocked");
}

// The walled garden follows DNS: the router's dnsmasq puts the addresses it
// answers for a white-listed domain (and below it, for "*." and ".") in the
// table, IPv4 and IPv6. A new answer opens its address at the next lookup,
// with nothing restarted; before it, the address is held.
TEST_F(Bridge, TheWalledGardenFollowsDnsAnswers)
{
    rig::Guest &g = guest();
    auto web = [&](const std::string &host) {
        rig::Answer a = g.http("http://" + host + "/");
        return a.code == "200" && a.body == rig::kPage80 ? "reached" : "held " + a.code;
    };
    ASSERT_EQ(white("Url", {"http://garden.test/welcome", "*.cdn.test", ".img.test"}),
              KM_PORTAL_OK);
    g_dns->answer(std::string(kOutsideAnswers) +
                  "10.9.0.2 garden.test\nfd09::2 garden.test\n10.9.0.2 a.b.cdn.test\n"
                  "fd09::2 img.test\n10.9.0.2 other.test\n");
    EXPECT_EQ(web("10.9.0.2"), "held 302") << "before any lookup";
    struct Case {
        const char *name, *type, *answer, *url, *result;
    } cases[] = {
        {"img.test", "AAAA", "fd09::2\n", "[fd09::2]", "reached"}, // ".img.test" itself
        {"garden.test", "A", "10.9.0.2\n", "10.9.0.2", "reached"},
        {"garden.test", "AAAA", "fd09::2\n", "[fd09::2]", "reached"},
        {"a.b.cdn.test", "A", "10.9.0.2\n", "10.9.0.2", "reached"}, // below "*.cdn.test"
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(looked_up(g, c.name, c.answer, c.type)) << c.name;
        EXPECT_EQ(web(c.url), c.result) << c.name << " " << c.type;
    }
    EXPECT_FALSE(g.connects(rig::kOutsideIp, 8081)) << "web ports only";
    EXPECT_EQ(nft("list set inet admitd white_url").find("10.9.0.3"), std::string::npos);

    // the answer changes: the new address is held until it is looked up
    g_dns->answer(std::string(kOutsideAnswers) +
                  "10.9.0.3 garden.test\nfd09::3 garden.test\n10.9.0.2 other.test\n");
    EXPECT_EQ(web("10.9.0.3"), "held 302");
    EXPECT_EQ(web("[fd09::3]"), "held 302");
    ASSERT_TRUE(looked_up(g, "garden.test", "10.9.0.3\n"));
    ASSERT_TRUE(looked_up(g, "garden.test", "fd09::3\n", "AAAA"));
    EXPECT_EQ(web("10.9.0.3"), "reached");
    EXPECT_EQ(web("[fd09::3]"), "reached");
    // a domain not listed stays held, looked up or not
    ASSERT_TRUE(looked_up(guest(1), "other.test", "10.9.0.2\n"));
    ASSERT_EQ(white("Url", {}), KM_PORTAL_OK);
    EXPECT_EQ(web("10.9.0.3"), "held 302") << "the list cleared";
}

TEST_F(Bridge, TemporaryPassLetsThroughUntilWithdrawn)
{
    rig::Guest &g = guest();
    // Sent directly because admit() asks for Temp false.
    ASSERT_EQ(call(km_portal_add_auth_user, "{\"Ip\":\"" + g.ip + "\",\"Temp\":true}"),
              KM_PORTAL_OK);
    EXPECT_EQ(path(g), kReleased);
    ASSERT_EQ(km_portal_clear_auth_user(), KM_PORTAL_OK); // admissions only
    EXPECT_EQ(path(g), kReleased);
    ASSERT_EQ(withdraw(g.ip, true), KM_PORTAL_OK);
    EXPECT_EQ(path(g), kHeld);
}

TEST_F(Bridge, SwitchingThePortalOffReleasesEveryone)
{
    ASSERT_EQ(km_portal_disable(), KM_PORTAL_OK);
    EXPECT_EQ(path(guest(0)), kReleased);
    EXPECT_EQ(path(guest(1)), kReleased);
    // Nothing but the switch is set again here: the redirect item from SetUp must outlast the time
    // the portal is off, or the guests would stay released.
    ASSERT_EQ(km_portal_enable(), KM_PORTAL_OK);
    EXPECT_EQ(path(guest(0)), kHeld);
    EXPECT_EQ(path(guest(1)), kHeld);
}

TEST_F(Bridge, RedirectItemsNameTheHeldInterfaces)
{
    rig::Guest &g = guest();
    ASSERT_EQ(km_portal_clear_interface_auth_info(), KM_PORTAL_OK);
    EXPECT_EQ(path(g), kReleased); // no portal interface: nobody is held

    // an SSID that names no interface and is not mapped is left out and
    // said once; the mapped item beside it is held all the same
    std::string two = "{\"InterfaceAuthInfo\":[{\"RedirectPort\":4433,\"Interface\":\"Guest "
                      "WiFi\",\"Ip\":\"192.168.0.1\",\"Url\":\"\"},{\"RedirectPort\":4433,"
                      "\"Interface\":\"Guest\",\"Ip\":\"192.168.0.1\",\"Url\":\"\"}]}";
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(km_portal_add_interface_auth_info, two), KM_PORTAL_OK);
    EXPECT_EQ(call(km_portal_add_interface_auth_info, two), KM_PORTAL_OK);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(path(g), kHeld);
    size_t said = log.find("redirect item Guest WiFi");
    EXPECT_NE(said, std::string::npos) << log;
    EXPECT_EQ(log.find("redirect item Guest WiFi", said + 1), std::string::npos)
        << "once, not per request: " << log;

    // alone it is refused and changes nothing
    ASSERT_EQ(km_portal_clear_interface_auth_info(), KM_PORTAL_OK);
    EXPECT_EQ(redirect_item("Guest WiFi"), KM_PORTAL_ERR_INVALID);
    EXPECT_EQ(path(g), kReleased);

    // an item that is an interface's own name needs no mapping
    ASSERT_EQ(redirect_item("br0"), KM_PORTAL_OK);
    EXPECT_EQ(path(g), kHeld);

    // a mapping that is no JSON object maps nothing: each item is its own
    // interface name, and what is held stays held
    ASSERT_TRUE(cfm_set("portal.nft.interfaces", "Guest=br0", g_root->path()));
    EXPECT_EQ(redirect_item("Guest"), KM_PORTAL_OK);
    EXPECT_EQ(path(g), kHeld);
    ASSERT_TRUE(cfm_set("portal.nft.interfaces", "{\"Guest\":\"br0\"}", g_root->path()));
}

// Three clients part the two reasons for going offline: idle has no traffic and falls to the 3
// second aging, expiring has traffic and can end only by its own 4 second time-out, and busy has
// traffic and no time-out, so it must stay admitted.
TEST_F(Bridge, IdleOrExpiredClientsAreReportedOffline)
{
    rig::Guest &idle = guest(0), &busy = guest(1), &expiring = guest(2);
    int fd = km_portal_user_rcv_msg_init();
    ASSERT_GE(fd, 0) << strerror(errno);
    // Bounds each receive to 10 seconds, so a missing event fails the case instead of hanging it.
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ASSERT_EQ(aging(3), KM_PORTAL_OK);
    // The traffic lasts as long as these two objects, so they have to live until the paths are
    // checked at the end.
    auto busy_traffic = rig::keep_busy(busy), expiring_traffic = rig::keep_busy(expiring);
    ASSERT_EQ(admit(idle.ip), KM_PORTAL_OK);
    ASSERT_EQ(admit(busy.ip), KM_PORTAL_OK);
    ASSERT_EQ(admit(expiring.ip, 4), KM_PORTAL_OK);

    std::set<std::string> offline;
    std::vector<std::string> types;
    // Ends once both clients were reported, in either order. A receive that times out or fails
    // uses up one of the four tries, which limits the wait to about 40 seconds.
    for (int i = 0; i < 4 && !(offline.count(idle.ip) && offline.count(expiring.ip)); i++) {
        Json ev(cJSON_CreateObject());
        if (km_portal_user_rcv_msg(fd, ev.get()) != 0)
            continue;
        const cJSON *ip = cJSON_GetObjectItemCaseSensitive(ev.get(), "Ip");
        const cJSON *type = cJSON_GetObjectItemCaseSensitive(ev.get(), "Type");
        // An event without a string is recorded as "?", so that it spoils the comparison below
        // rather than passing unnoticed.
        offline.insert(cJSON_IsString(ip) ? ip->valuestring : "?");
        types.push_back(cJSON_IsString(type) ? type->valuestring : "?");
    }
    EXPECT_EQ(offline, (std::set<std::string>{idle.ip, expiring.ip}));
    // The set above would hide a repeated report; this list does not. If idle were reported twice
    // before expiring, it would hold three entries.
    EXPECT_EQ(types, (std::vector<std::string>{"offline", "offline"}));
    EXPECT_EQ(path(idle), kHeld);
    EXPECT_EQ(path(expiring), kHeld);
    EXPECT_EQ(path(busy), kReleased);
    EXPECT_EQ(km_netlink_user_socket_deinit(fd), 0);
}

// A dual-stack device whose traffic goes over IPv6 alone is not idle: its
// MAC's IPv6 keeps its admissions alive past the aging time. One that sends
// nothing is aged out.
TEST_F(Bridge, IPv6TrafficKeepsTheDevicesAdmissionsAlive)
{
    int fd = km_portal_user_rcv_msg_init();
    ASSERT_GE(fd, 0) << strerror(errno);
    struct timeval tv = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ASSERT_EQ(aging(2), KM_PORTAL_OK);
    struct Case {
        const char *what;
        rig::Guest &g;
        const char *traffic; // a shell loop in the guest's namespace, or none
        bool stays;
    } cases[] = {
        {"sends only IPv6", guest(1), "while :; do echo x > /dev/udp/fd09::2/9; sleep 0.3; done",
         true},
        {"sends nothing", guest(0), nullptr, false},
    };
    std::vector<std::unique_ptr<harness::Process>> traffic;
    for (const Case &c : cases) {
        if (c.traffic)
            traffic.push_back(std::make_unique<harness::Process>(std::vector<std::string>{
                "/usr/bin/nsenter", "--net=/proc/" + std::to_string(c.g.ns.pid()) + "/ns/net",
                "/bin/bash", "-c", c.traffic}));
        ASSERT_EQ(admit(c.g.ip, 0, c.g.mac), KM_PORTAL_OK) << c.what;
    }
    // three aging times: the silent one is gone after the first
    std::set<std::string> offline;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (std::chrono::steady_clock::now() < end) {
        Json ev(cJSON_CreateObject());
        if (km_portal_user_rcv_msg(fd, ev.get()) != 0)
            continue;
        const cJSON *ip = cJSON_GetObjectItemCaseSensitive(ev.get(), "Ip");
        offline.insert(cJSON_IsString(ip) ? ip->valuestring : "?");
    }
    traffic.clear();
    for (const Case &c : cases) {
        EXPECT_EQ(offline.count(c.g.ip) == 0, c.stays) << c.what;
        EXPECT_EQ(path(c.g), c.stays ? kReleased : kHeld) << c.what;
    }
    EXPECT_EQ(km_netlink_user_socket_deinit(fd), 0);
}

// Someone else takes the table away or empties it: within 2 s it is built
// again from what the backend holds, and that is logged; a change that
// finds it gone builds it at once.
TEST_F(Bridge, ATableRemovedBySomeoneElseIsBuiltAgain)
{
    rig::Guest &held = guest(0), &admitted = guest(1);
    const char *const cases[] = {"nft flush ruleset", "nft delete table inet admitd",
                                 "nft flush table inet admitd"};
    for (const char *cmd : cases) {
        ASSERT_EQ(admit(admitted.ip, 600), KM_PORTAL_OK) << cmd;
        testing::internal::CaptureStderr();
        rig::must(cmd);
        usleep(2000 * 1000);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(path(held), kHeld) << cmd;
        EXPECT_EQ(path(admitted), kReleased) << cmd;
        EXPECT_NE(log.find("nftables: the table inet admitd was built again"), std::string::npos)
            << cmd << ": " << log;
    }
    rig::must("nft delete table inet admitd");
    EXPECT_EQ(admit(guest(2).ip), KM_PORTAL_OK) << "the admission builds the table first";
    EXPECT_EQ(path(held), kHeld);
    EXPECT_EQ(path(guest(2)), kReleased);
}

// The garden's addresses go with a table someone else removed. Once it is
// built again, the next lookup of a white-listed name puts them back, also
// when the router's dnsmasq still holds the answer in its cache (here for
// ten minutes: a drop-in of the test in its configuration folder).
TEST_F(Bridge, TheWalledGardenFillsAgainOnceTheTableIsBuiltAgain)
{
    rig::Guest &g = guest();
    const std::string dropin = g_root->file("/var/run/dnsmasq.d/test-long-cache.conf");
    struct Restore {
        std::string file;
        ~Restore()
        {
            unlink(file.c_str());
            white("Url", {}); // dnsmasq starts again without the drop-in
        }
    } restore{dropin};
    rig::must("echo min-cache-ttl=600 > " + shq(dropin));
    auto web = [&](const std::string &host) {
        rig::Answer a = g.http("http://" + host + "/");
        return a.code == "200" && a.body == rig::kPage80 ? "reached" : "held " + a.code;
    };
    // a domain of its own, so that the list changes and dnsmasq starts again
    ASSERT_EQ(white("Url", {"refill.test"}), KM_PORTAL_OK);
    g_dns->answer(std::string(kOutsideAnswers) + "10.9.0.2 refill.test\nfd09::2 refill.test\n");
    struct Case {
        const char *type, *answer, *url, *held;
    } cases[] = {{"A", "10.9.0.2\n", "10.9.0.2", "held 302"},
                 {"AAAA", "fd09::2\n", "[fd09::2]", "held 302"}};
    for (const Case &c : cases) {
        ASSERT_TRUE(looked_up(g, "refill.test", c.answer, c.type)) << c.type;
        ASSERT_EQ(web(c.url), "reached") << c.type;
    }
    rig::must("nft delete table inet admitd");
    ASSERT_TRUE(harness::wait_until(
        [] { return sh("nft list set inet admitd stamp >/dev/null 2>&1") == 0; }, 5000));
    for (const Case &c : cases) {
        EXPECT_EQ(web(c.url), c.held) << c.type << ": gone with the table, before a lookup";
        EXPECT_TRUE(harness::wait_until(
            [&] {
                return g_dns->lookup(g, "refill.test", c.type) == c.answer &&
                       web(c.url) == "reached";
            },
            5000))
            << c.type << ": reached after a lookup";
    }
}

TEST_F(Bridge, TouchesNoOtherTableAndReplacesALeftOverOne)
{
    km_portal_backend_stop();
    rig::must("nft add table inet other");
    rig::must("nft add chain inet other c '{ type filter hook forward priority 10; }'");
    rig::must("nft add rule inet other c tcp dport 9999 drop");
    rig::must("nft add table ip plain");
    // what a crashed process leaves: the table with a chain of its own
    rig::must("nft add table inet admitd");
    rig::must("nft add chain inet admitd leftover");
    std::string before = nft("list table inet other") + nft("list table ip plain");

    ASSERT_EQ(km_portal_backend_start(), KM_PORTAL_OK);
    EXPECT_EQ(nft("list table inet admitd").find("leftover"), std::string::npos);
    portal_on();
    ASSERT_EQ(admit(guest().ip, 600), KM_PORTAL_OK);
    ASSERT_EQ(white("Mac", {guest(1).mac}), KM_PORTAL_OK);
    ASSERT_EQ(aging(60), KM_PORTAL_OK);
    ASSERT_EQ(km_portal_disable(), KM_PORTAL_OK);
    ASSERT_EQ(km_portal_clear_auth_user(), KM_PORTAL_OK);
    km_portal_backend_stop();
    EXPECT_EQ(nft("list tables"), "table inet other\ntable ip plain\ntable inet admitd\n");
    ASSERT_EQ(km_portal_backend_remove(), KM_PORTAL_OK);

    EXPECT_EQ(nft("list table inet other") + nft("list table ip plain"), before);
    EXPECT_EQ(nft("list tables"), "table inet other\ntable ip plain\n");
    rig::must("nft delete table inet other");
    rig::must("nft delete table ip plain");
}

// A stop (the process ends on purpose) leaves the table as a crash does:
// the held stay held, the admitted admitted; the next start takes it over.
TEST_F(Bridge, AStopLeavesTheTableHoldingUntilTheNextStart)
{
    ASSERT_EQ(admit(guest(1).ip, 600), KM_PORTAL_OK);
    km_portal_backend_stop();
    EXPECT_EQ(path(guest(0)), kHeld);
    EXPECT_EQ(path(guest(1)), kReleased);
    ASSERT_EQ(km_portal_backend_start(), KM_PORTAL_OK);
    EXPECT_EQ(path(guest(0)), kHeld);
    EXPECT_EQ(path(guest(1)), kReleased);
    ASSERT_EQ(withdraw(guest(1).ip), KM_PORTAL_OK) << "the admission taken over is known";
    EXPECT_EQ(path(guest(1)), kHeld);
}

TEST_F(Bridge, OperationsFailWhileStopped)
{
    km_portal_backend_stop();
    EXPECT_EQ(admit(guest().ip), KM_PORTAL_ERR_ABSENT);
    EXPECT_EQ(km_portal_enable(), KM_PORTAL_ERR_ABSENT);
    errno = 0;
    EXPECT_LT(km_portal_user_rcv_msg_init(), 0);
    EXPECT_EQ(errno, EPROTONOSUPPORT);
    EXPECT_EQ(nft("list tables"), "table inet admitd\n");
    ASSERT_EQ(km_portal_backend_remove(), KM_PORTAL_OK);
    EXPECT_EQ(nft("list tables"), "");
}

// The bridge hands over the text, which is freed here once parsed. Missing or unparsable text
// fails the test and gives a null document, which the cJSON getters accept, so the caller's checks
// fail without a crash.
Json state()
{
    char *text = nullptr;
    int rc = km_portal_state_text(&text);
    EXPECT_EQ(rc, KM_PORTAL_OK) << km_portal_strerror(rc);
    Json doc(cJSON_Parse(text ? text : ""));
    free(text);
    EXPECT_TRUE(doc);
    return doc;
}

// A null object gives null, so lookups can be nested without checking each step.
const cJSON *item(const cJSON *obj, const char *key)
{
    return cJSON_GetObjectItemCaseSensitive(obj, key);
}

// The entry of the array whose "Ip" is ip, or null.
const cJSON *entry(const cJSON *array, const std::string &ip)
{
    const cJSON *e;
    cJSON_ArrayForEach(e, array)
    {
        const cJSON *v = item(e, "Ip");
        if (cJSON_IsString(v) && ip == v->valuestring)
            return e;
    }
    return nullptr;
}

// A missing value becomes "(none)", which makes a failed comparison readable. free() matches
// cJSON's default allocator; with other cJSON hooks installed it would have to be cJSON_free().
std::string compact(const cJSON *v)
{
    char *t = v ? cJSON_PrintUnformatted(v) : nullptr;
    std::string s = t ? t : "(none)";
    free(t);
    return s;
}

// The state document shows what the table holds, as listed, and changes
// nothing; what the table does not hold (access-point auth, the global
// online time, the URLs themselves) is not made up.
TEST_F(Bridge, StateTextShowsWhatTheTableHolds)
{
    rig::Guest &g = guest();
    ASSERT_EQ(aging(600), KM_PORTAL_OK);
    ASSERT_EQ(admit(g.ip, 3600, g.mac), KM_PORTAL_OK);
    ASSERT_EQ(admit("192.168.0.77", 0), KM_PORTAL_OK);
    ASSERT_EQ(call(km_portal_add_auth_user, "{\"Ip\":\"192.168.0.78\",\"Temp\":true}"),
              KM_PORTAL_OK);
    ASSERT_EQ(white("Mac", {"02:00:00:00:00:99"}), KM_PORTAL_OK);
    ASSERT_EQ(white("Ip", {"192.168.0.99"}), KM_PORTAL_OK);
    ASSERT_EQ(white("Url", {"outside.test"}), KM_PORTAL_OK);
    ASSERT_TRUE(looked_up(g, "outside.test", "10.9.0.2\n"));
    ASSERT_EQ(call(km_portal_set_expire_time, "{\"ExpireTime\":86400}"), KM_PORTAL_OK);
    // the ruleset but the time left of each element
    auto ruleset = [] { return nft("list ruleset | sed -E 's/ expires [0-9hms]+//g'"); };
    std::string before = ruleset();

    Json st = state();
    EXPECT_EQ(ruleset(), before) << "a read changes nothing";
    EXPECT_TRUE(cJSON_IsTrue(item(st.get(), "Present")));
    EXPECT_TRUE(cJSON_IsTrue(item(st.get(), "Enabled")));
    EXPECT_EQ(compact(item(st.get(), "AgingTime")), "600");
    EXPECT_EQ(compact(item(st.get(), "WhiteList")),
              "{\"Mac\":[\"02:00:00:00:00:99\"],\"Ip\":[\"192.168.0.99\"],"
              "\"UrlAddresses\":[\"10.9.0.2\"]}");
    const cJSON *admitted = entry(item(st.get(), "AuthUsers"), g.ip);
    ASSERT_TRUE(admitted) << compact(st.get());
    EXPECT_EQ(compact(item(admitted, "ExpireTime")), "3600");
    EXPECT_EQ(compact(item(admitted, "Mac")), "\"" + g.mac + "\"");
    const cJSON *since = item(admitted, "Since"), *until = item(admitted, "Until");
    ASSERT_TRUE(cJSON_IsNumber(since) && cJSON_IsNumber(until));
    EXPECT_EQ(until->valuedouble - since->valuedouble, 3600);
    EXPECT_EQ(compact(entry(item(st.get(), "AuthUsers"), "192.168.0.77")),
              "{\"Ip\":\"192.168.0.77\"}")
        << "no time-out: nothing to show but the IP";
    EXPECT_TRUE(entry(item(st.get(), "TempUsers"), "192.168.0.78"));
    EXPECT_EQ(compact(item(st.get(), "Interfaces")),
              "[{\"RedirectPort\":4433,\"Interface\":\"br0\",\"Ip\":\"192.168.0.1\"}]");
    for (const char *unknown : {"AccessPointAuth", "ExpireTime", "Serial", "EventListener"})
        EXPECT_FALSE(item(st.get(), unknown)) << unknown;

    ASSERT_EQ(km_portal_disable(), KM_PORTAL_OK);
    st = state();
    EXPECT_TRUE(cJSON_IsFalse(item(st.get(), "Enabled")));
    EXPECT_FALSE(item(st.get(), "Interfaces")) << "not in the table while off";
    EXPECT_TRUE(entry(item(st.get(), "AuthUsers"), g.ip));

    km_portal_backend_stop();
    EXPECT_TRUE(entry(item(state().get(), "AuthUsers"), g.ip)) << "a stop leaves the table";
    ASSERT_EQ(km_portal_backend_remove(), KM_PORTAL_OK);
    EXPECT_EQ(compact(state().get()), "{\"Present\":false}") << "no table, no module";
}

// Listeners of the router on its LAN, portal, WAN and IPv6 addresses, TCP
// and UDP, each answering "up" to whoever reaches it.
class Listeners
{
  public:
    struct Spot {
        const char *proto, *ip;
        int port;
    };
    explicit Listeners(const std::vector<Spot> &spots)
    {
        std::string py = "import socket, threading, sys\n"
                         "def tcp(s):\n"
                         "    while True:\n"
                         "        c, _ = s.accept(); c.sendall(b'up'); c.close()\n"
                         "def udp(s):\n"
                         "    while True:\n"
                         "        d, a = s.recvfrom(64); s.sendto(b'up', a)\n"
                         "for proto, ip, port in [";
        for (const Spot &p : spots)
            py += "('" + std::string(p.proto) + "','" + p.ip + "'," + std::to_string(p.port) + "),";
        py += "]:\n"
              "    fam = socket.AF_INET6 if ':' in ip else socket.AF_INET\n"
              "    s = socket.socket(fam, socket.SOCK_STREAM if proto == 'tcp' else "
              "socket.SOCK_DGRAM)\n"
              "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
              "    s.bind((ip, port))\n"
              "    if proto == 'tcp': s.listen(16)\n"
              "    threading.Thread(target=tcp if proto == 'tcp' else udp, args=(s,), "
              "daemon=True).start()\n"
              "print('ready', flush=True)\n"
              "threading.Event().wait()\n";
        std::string file = g_root->file("/listeners.py");
        FILE *f = fopen(file.c_str(), "w");
        if (f) {
            fputs(py.c_str(), f);
            fclose(f);
        }
        proc_ =
            std::make_unique<harness::Process>(std::vector<std::string>{"/usr/bin/python3", file});
        ready_ = proc_->wait_output("ready\n", 10000);
    }
    bool ready() const { return ready_; }

  private:
    std::unique_ptr<harness::Process> proc_;
    bool ready_ = false;
};

// Whether the guest gets the listener's answer from proto ip:port.
bool reaches(const rig::Guest &g, const std::string &proto, const std::string &ip, int port)
{
    std::string py = "import socket\n"
                     "fam = socket.AF_INET6 if ':' in '" +
                     ip +
                     "' else socket.AF_INET\n"
                     "s = socket.socket(fam, socket.SOCK_" +
                     (proto == "tcp" ? "STREAM" : "DGRAM") +
                     ")\n"
                     "s.settimeout(1.5)\n"
                     "if '" +
                     proto +
                     "' == 'tcp':\n"
                     "    s.connect(('" +
                     ip + "', " + std::to_string(port) +
                     "))\n"
                     "else:\n"
                     "    s.sendto(b'x', ('" +
                     ip + "', " + std::to_string(port) +
                     "))\n"
                     "print(s.recv(8).decode())\n";
    std::string out;
    g.sh("timeout 4 /usr/bin/python3 -c " + shq(py) + " 2>/dev/null", &out);
    return out == "up\n";
}

// A held guest reaches the router only for what the portal needs: DNS,
// the portal's ports on the portal address; nothing else of the router,
// on any of its addresses, IPv4 or IPv6.
TEST_F(Bridge, HeldGuestReachesOnlyThePortalServicesOfTheRouter)
{
    // an admitted guest's IPv6 passes by its MAC
    struct Case {
        const char *what, *proto, *ip;
        int port;
        bool held_reaches, admitted_reaches;
    } cases[] = {
        {"another TCP port of the portal address", "tcp", "192.168.0.1", 2222, false, true},
        {"another UDP port of the portal address", "udp", "192.168.0.1", 2223, false, true},
        {"TCP on the WAN address", "tcp", "10.9.0.1", 2224, false, true},
        {"UDP on the WAN address", "udp", "10.9.0.1", 2225, false, true},
        {"TCP over IPv6", "tcp", "fd00::1", 2226, false, true},
        {"UDP over IPv6", "udp", "fd00::1", 2227, false, true},
        // DNS on any of the router's addresses (the router's dnsmasq has
        // the portal's port 53 here)
        {"DNS over UDP", "udp", "10.9.0.1", 53, true, true},
        {"DNS over TCP", "tcp", "10.9.0.1", 53, true, true},
        {"DNS over IPv6", "udp", "fd09::1", 53, true, true},
        {"the captive-portal API", "tcp", "192.168.0.1", 8908, true, true},
    };
    std::vector<Listeners::Spot> spots;
    for (const Case &c : cases)
        spots.push_back({c.proto, c.ip, c.port});
    Listeners listening(spots);
    ASSERT_TRUE(listening.ready());
    rig::Guest &held = guest(0), &admitted = guest(1);
    ASSERT_EQ(admit(admitted.ip, 600, admitted.mac), KM_PORTAL_OK);
    for (const Case &c : cases) {
        EXPECT_EQ(reaches(held, c.proto, c.ip, c.port), c.held_reaches) << "held: " << c.what;
        EXPECT_EQ(reaches(admitted, c.proto, c.ip, c.port), c.admitted_reaches)
            << "admitted: " << c.what;
    }
    // the portal's own servers on the portal address
    EXPECT_TRUE(held.connects(rig::kPortalIp, 4433));
}

// Admissions and passes are bound to the device: IPv4 and MAC together. A
// device with another MAC on the admitted address is held; a document
// without "Mac" admits the IPv4 alone.
TEST_F(Bridge, AdmissionsAndPassesAreBoundToTheDevice)
{
    rig::Guest &g = guest(1);
    struct Case {
        const char *what;
        bool temp;
        std::string mac;
        std::string path;
    } cases[] = {
        {"admitted with its own MAC", false, g.mac, kReleased},
        {"admitted for another MAC on its address", false, "02:00:00:00:00:99", kHeld},
        {"admitted by its address alone", false, "", kReleased},
        {"passed with its own MAC", true, g.mac, kReleased},
        {"passed for another MAC on its address", true, "02:00:00:00:00:99", kHeld},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(c.temp ? pass(g.ip, c.mac) : admit(g.ip, 600, c.mac), KM_PORTAL_OK) << c.what;
        EXPECT_EQ(path(g), c.path) << c.what;
        ASSERT_EQ(withdraw(g.ip, c.temp), KM_PORTAL_OK);
        EXPECT_EQ(path(g), kHeld) << "after " << c.what;
    }
}

// IPv6 by device: a guest's IPv6 passes while its MAC has an admission or a
// pass bound to it, and leaves with the last of them. A held guest's IPv6
// web request is diverted to the portal's IPv6 address ("portal.ipv6",
// where the redirect server sends it to the login page of its device's
// policy, as over IPv4), its other TCP is reset
// and the rest is answered "administratively prohibited": nothing waits
// for a time-out.
TEST_F(Bridge, IPv6PassesByTheAdmittedDeviceAndFailsFastWhileHeld)
{
    const std::string held = "redirected/reset/prohibited", passes = "reached/connects/answers";
    rig::Guest &g = guest(1), &other = guest(2);
    const std::string kOtherMac = "02:00:00:00:00:99";
    struct Step {
        const char *what;
        std::function<int()> act;
        std::string way;
    } steps[] = {
        {"held", [] { return KM_PORTAL_OK; }, held},
        {"admitted with its MAC", [&] { return admit(g.ip, 600, g.mac); }, passes},
        {"a second address of the same device admitted",
         [&] { return admit("192.168.0.77", 600, g.mac); }, passes},
        {"the first admission withdrawn", [&] { return withdraw(g.ip); }, passes},
        {"the last admission withdrawn", [&] { return withdraw("192.168.0.77"); }, held},
        {"admitted by its address alone", [&] { return admit(g.ip, 600); }, held},
        {"admitted for another MAC", [&] { return admit(g.ip, 600, kOtherMac); }, held},
        {"passed with its MAC", [&] { return pass(g.ip, g.mac); }, passes},
        {"the pass withdrawn", [&] { return withdraw(g.ip, true) | withdraw(g.ip); }, held},
    };
    for (const Step &s : steps) {
        ASSERT_EQ(s.act(), KM_PORTAL_OK) << s.what;
        EXPECT_EQ(rig::way_out6(g, kLogin), s.way) << s.what;
        EXPECT_EQ(rig::way_out6(other, kLogin), held) << "the other guest, " << s.what;
    }
    // the end withdraws IPv4 and IPv6 together
    ASSERT_EQ(admit(g.ip, 2, g.mac), KM_PORTAL_OK);
    EXPECT_TRUE(harness::wait_until([&] { return path(g) == kHeld; }, 5000));
    EXPECT_EQ(rig::way_out6(g, kLogin), held);
}

// Another table's port forward (DNAT, here a hairpin to the outside web
// server) works for an admitted guest: only connections the portal diverted
// are reset once the guest is let through.
TEST_F(Bridge, AnotherTablesPortForwardWorksForAdmittedGuests)
{
    rig::must("nft add table ip portfwd");
    rig::must("nft add chain ip portfwd pre '{ type nat hook prerouting priority dstnat + 10; }'");
    rig::must(
        "nft add rule ip portfwd pre ip daddr 192.168.0.1 tcp dport 8080 dnat to 10.9.0.2:80");
    rig::must("nft add chain ip portfwd post '{ type nat hook postrouting priority srcnat; }'");
    rig::must("nft add rule ip portfwd post ip daddr 10.9.0.2 masquerade");
    rig::Guest &g = guest(1);
    struct Case {
        const char *what;
        bool admitted;
        std::string body;
    } cases[] = {
        {"admitted", true, rig::kPage80},
        {"held", false, ""},
    };
    for (const Case &c : cases) {
        if (c.admitted) {
            ASSERT_EQ(admit(g.ip, 600, g.mac), KM_PORTAL_OK);
        }
        std::string out;
        g.sh("curl -s --max-time 3 http://192.168.0.1:8080/", &out);
        EXPECT_EQ(out, c.body) << c.what;
        if (c.admitted) {
            ASSERT_EQ(withdraw(g.ip), KM_PORTAL_OK);
        }
    }
    rig::must("nft delete table ip portfwd");
}

// A re-application (a batch that clears and re-adds every admission) keeps
// each admission's end: the time sent, or with "ExpireTime" 0 the module's
// online time; it never makes an admission last for ever.
TEST_F(Bridge, AReapplicationKeepsTheTimeLimits)
{
    rig::Guest &g = guest(1);
    struct Case {
        const char *what;
        int online_time, readd_with;
    } cases[] = {
        {"re-added with its time left", 0, 2},
        {"re-added with 0: the module's online time", 2, 0},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(call(km_portal_set_expire_time,
                       "{\"ExpireTime\":" + std::to_string(c.online_time) + "}"),
                  KM_PORTAL_OK);
        ASSERT_EQ(admit(g.ip, 600, g.mac), KM_PORTAL_OK);
        ASSERT_EQ(km_portal_batch_begin(), KM_PORTAL_OK);
        ASSERT_EQ(km_portal_clear_auth_user(), KM_PORTAL_OK);
        ASSERT_EQ(admit(g.ip, c.readd_with, g.mac), KM_PORTAL_OK);
        ASSERT_EQ(km_portal_batch_end(), KM_PORTAL_OK);
        EXPECT_EQ(path(g), kReleased) << c.what;
        usleep(3500 * 1000);
        EXPECT_EQ(path(g), kHeld) << c.what;
    }
    ASSERT_EQ(call(km_portal_set_expire_time, "{\"ExpireTime\":0}"), KM_PORTAL_OK);
}

// Within one batch a device's admissions and passes come and go together:
// its MAC stays in @auth_macs (its IPv6 passes) while any of them is left at
// the batch's end, and leaves with the last.
TEST_F(Bridge, ABatchKeepsTheDevicesIPv6InStepWithItsAdmissions)
{
    rig::Guest &g = guest(1);
    const std::string second = "192.168.0.77";
    struct Step {
        const char *what;
        std::function<int()> act;
        std::string way;
        bool mac_passes;
    } steps[] = {
        {"two addresses admitted, the first withdrawn",
         [&] { return admit(g.ip, 600, g.mac) | admit(second, 600, g.mac) | withdraw(g.ip); },
         kHeld, true},
        {"a pass, the second address withdrawn",
         [&] { return pass(g.ip, g.mac) | withdraw(second); }, kReleased, true},
        {"readmitted and withdrawn, the pass withdrawn",
         [&] { return admit(second, 600, g.mac) | withdraw(second) | withdraw(g.ip, true); }, kHeld,
         false},
    };
    for (const Step &s : steps) {
        ASSERT_EQ(km_portal_batch_begin(), KM_PORTAL_OK) << s.what;
        ASSERT_EQ(s.act(), KM_PORTAL_OK) << s.what;
        ASSERT_EQ(km_portal_batch_end(), KM_PORTAL_OK) << s.what;
        EXPECT_EQ(path(g), s.way) << s.what;
        EXPECT_EQ(nft("list set inet admitd auth_macs").find(g.mac) != std::string::npos,
                  s.mac_passes)
            << s.what;
    }
}

// A batch whose transaction nftables refuses (here: more clients seen
// lately than @active holds) changes nothing: what it withdrew stays
// admitted, what it admitted stays held, IPv6 by device included, and the
// next change starts from what the table holds.
TEST_F(Bridge, AFailedBatchLeavesEverythingAsItWas)
{
    rig::Guest &kept = guest(0), &late = guest(1);
    auto macs = [] { return nft("list set inet admitd auth_macs"); };
    ASSERT_EQ(aging(600), KM_PORTAL_OK);
    ASSERT_EQ(admit(kept.ip, 600, kept.mac), KM_PORTAL_OK);
    ASSERT_EQ(km_portal_batch_begin(), KM_PORTAL_OK);
    ASSERT_EQ(withdraw(kept.ip), KM_PORTAL_OK);
    ASSERT_EQ(admit(late.ip, 600, late.mac), KM_PORTAL_OK);
    const int kActiveSize = 131072;
    for (int i = 0; i < kActiveSize; i++) {
        std::string ip = "10." + std::to_string(30 + i / 62500) + "." +
                         std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
        ASSERT_EQ(admit(ip), KM_PORTAL_OK);
    }
    EXPECT_EQ(km_portal_batch_end(), KM_PORTAL_ERR_NFT);
    EXPECT_EQ(path(kept), kReleased);
    EXPECT_EQ(path(late), kHeld);
    EXPECT_NE(macs().find(kept.mac), std::string::npos);
    EXPECT_EQ(macs().find(late.mac), std::string::npos);
    ASSERT_EQ(admit(late.ip, 600, late.mac), KM_PORTAL_OK);
    EXPECT_EQ(path(late), kReleased);
    EXPECT_NE(macs().find(late.mac), std::string::npos);
}

// 20,000 admissions that end in the same second: every departure reaches
// the listener, however slowly it reads.
TEST_F(Bridge, ManyDeparturesAtOnceAreAllReported)
{
    int fd = km_portal_user_rcv_msg_init();
    ASSERT_GE(fd, 0) << strerror(errno);
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const int kCount = 20000;
    ASSERT_EQ(km_portal_batch_begin(), KM_PORTAL_OK);
    for (int i = 0; i < kCount; i++) {
        std::string ip = "10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        ASSERT_EQ(admit(ip, 2), KM_PORTAL_OK);
    }
    ASSERT_EQ(km_portal_batch_end(), KM_PORTAL_OK);
    std::set<std::string> offline;
    while ((int)offline.size() < kCount) {
        Json ev(cJSON_CreateObject());
        if (km_portal_user_rcv_msg(fd, ev.get()) != 0)
            break;
        const cJSON *ip = cJSON_GetObjectItemCaseSensitive(ev.get(), "Ip");
        offline.insert(cJSON_IsString(ip) ? ip->valuestring : "?");
        usleep(10); // the listener's own work on each
    }
    EXPECT_EQ((int)offline.size(), kCount);
    EXPECT_EQ(compact(item(state().get(), "AuthUsers")), "[]");
    EXPECT_EQ(km_netlink_user_socket_deinit(fd), 0);
}

// The real file behind libnftables.so.1.
std::string nftables_library()
{
    // RTLD_NOLOAD gives a handle only if the library is already in the process; otherwise it is
    // loaded for the look-up. Either way the handle holds one reference, which the dlclose below
    // returns.
    void *h = dlopen("libnftables.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        h = dlopen("libnftables.so.1", RTLD_NOW);
    struct link_map *map = nullptr;
    if (!h || dlinfo(h, RTLD_DI_LINKMAP, &map) != 0 || !map)
        return "";
    char real[PATH_MAX];
    // Copied before dlclose, because the link map belongs to the loaded library. realpath follows
    // the symbolic links from the soname to the file itself.
    std::string path = realpath(map->l_name, real) ? real : "";
    dlclose(h);
    return path;
}

// Each case starts the backend in a process of its own, in a network
// namespace of its own: a backend that cannot work refuses to start.
TEST(BackendStart, RefusesWhatCannotWork)
{
    std::string lib = nftables_library();
    ASSERT_FALSE(lib.empty());
    // wrap is a command prefix put before nft_start, and code is the exit status expected of it.
    // For the missing library, /dev/null is mounted over the file in a private mount namespace, so
    // other processes keep theirs; "$0" is the word after the sh -c script, the path of nft_start.
    struct Case {
        const char *what, *setting;
        std::string wrap;
        int code;
        const char *out, *log;
    } cases[] = {
        {"no CAP_NET_ADMIN", "nft", "setpriv --inh-caps=-net_admin --bounding-set=-net_admin",
         KM_PORTAL_ERR_NO_PERMISSION, "nft no CAP_NET_ADMIN",
         "nftables backend cannot start: the process has no CAP_NET_ADMIN"},
        {"no libnftables", "nft",
         "unshare -m sh -c 'mount --bind /dev/null " + lib + " && exec \"$0\"'",
         KM_PORTAL_ERR_NO_LIBRARY, "nft libnftables not loaded", "nftables backend cannot start"},
        {"a typo", "nftables", "", KM_PORTAL_ERR_BACKEND, "unknown unknown backend",
         "portal.module.backend names no kernel portal backend"},
        {"all there", "nft", "", KM_PORTAL_OK, "nft ok", ""},
    };
    for (const Case &c : cases) {
        harness::TempRoot root(false);
        ASSERT_TRUE(cfm_set("portal.module.backend", c.setting, root.path()));
        // The execs replace the shells, so the status waited for is that of nft_start. unshare -n
        // gives it an empty network namespace, away from the guests and tables of the other cases.
        harness::Process p(
            {"/bin/sh", "-c", "exec unshare -n " + c.wrap + " " + harness::bin("nft_start")},
            root.path());
        EXPECT_EQ(p.wait(15000), c.code) << c.what << ": " << p.err();
        EXPECT_EQ(p.out(), std::string(c.out) + "\n") << c.what;
        EXPECT_NE(p.err().find(c.log), std::string::npos) << c.what << ": " << p.err();
    }
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    rig::enter_router_namespaces();
    harness::TempRoot root;
    g_root = &root;
    root.write("/webroot/portal_https2http.html", kHttpsPage);
    bool arranged = rig::use_nft_backend(root.path(), rig::kPortalIp);
    arranged = arranged && cfm_set("portal.ipv6", "fd00::1", root.path());

    rig::Net net(root.path());
    g_net = &net;
    rig::Dns dns(net, root.path());
    g_dns = &dns;
    dns.answer(kOutsideAnswers);
    net.add_guest(11);
    net.add_guest(12);
    harness::Process rd({harness::bin("rdserver")}, root.path());
    if (!rd.wait_output("rdserver: ready", 15000)) {
        fprintf(stderr, "rdserver did not start: %s\n", rd.err().c_str());
        return 1;
    }
    // one policy, bound to the guests' SSID, which every guest is on
    arranged = arranged &&
               sql("/cfg/db/default.db", "INSERT INTO \"portal-auth\"(\"id\",\"name\","
                                         "\"portal-type\") VALUES(1,'guests',1)") &&
               sql("/cfg/db/default.db", "INSERT INTO \"portal-interface\"(\"interface\","
                                         "\"wireless\",\"authid\") VALUES('Guest',1,1)");
    for (size_t i = 0; i < 3; i++)
        arranged = arranged && sql("/var/mesh.db",
                                   "INSERT INTO \"mesh-sta\"(\"mac\",\"ip\",\"freq band\","
                                   "\"ssid\") VALUES('" +
                                       net.guest(i).mac + "','" + net.guest(i).ip + "',1,'Guest')");
    if (!arranged) {
        fprintf(stderr, "the settings and tables could not be arranged\n");
        return 1;
    }
    int rc = RUN_ALL_TESTS();
    km_portal_backend_stop();
    return rc;
}
