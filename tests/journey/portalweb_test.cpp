// The web-server stand-in on its own: the test plays admitd. It watches the
// bus for the records the stand-in publishes and answers with the form
// handler's callbacks from the loopback address, as admitd does, while curl
// in the guest's namespace plays the guest's browser.
#include "neigh.h"
#include "net_rig.h"
#include "node.h"
#include "portal_auth.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{

// g and g_net point at locals of main, which sets them before RUN_ALL_TESTS. The helpers below use
// them unchecked, so none may be called before that or from a static initializer.
node::Node *g;
rig::Net *g_net;
int g_account, g_onekey, g_sms, g_email, g_odd;
// The MAC and IP of the rig's guest 0, where http() runs the guest's requests. The expected
// records are built from these, so they must stay equal to what the rig gives that guest.
const std::string kMac = "02:00:00:00:00:10", kIp = "192.168.0.10";
const std::string kRouterIp = rig::kPortalIp; // on br0

using harness::shq;

// status stays 0 when curl got no answer at all, so a comparison with a real status fails instead
// of passing on leftovers.
struct Reply {
    int status = 0;
    std::string location, body;
};

// One request with curl (no redirect followed), from the guest's namespace or
// from the router's own.
Reply http(bool from_guest, const std::string &url, const std::string &form = "")
{
    // Every request uses this one pair of files. They are removed first because a curl that fails
    // may write nothing, and the previous reply would then be read as this one's. Two calls must
    // not overlap.
    std::string head = g->root.file("/var/log/curl.head"),
                body = g->root.file("/var/log/curl.body");
    // A form makes the request a POST; an empty one makes it a GET, so a POST without a body
    // cannot be sent this way. curl passes the form on as it stands: callers percent-encode it
    // themselves.
    std::string cmd = "rm -f " + shq(head) + " " + shq(body) + "; curl -s -m 10 -D " + shq(head) +
                      " -o " + shq(body) + (form.empty() ? "" : " --data-raw " + shq(form)) + " " +
                      shq(url);
    if (from_guest)
        g_net->guest(0).sh(cmd);
    else
        harness::sh(cmd);
    Reply r;
    std::istringstream in(g->root.exists("/var/log/curl.head") ? g->root.read("/var/log/curl.head")
                                                               : "");
    std::string line;
    // In "HTTP/1.1 303 See Other" the status starts at offset 9, and atoi stops at the blank after
    // 303. With its '\r' even a line without a reason text has 13 characters, so the size test
    // lets it through.
    if (std::getline(in, line) && line.size() > 12)
        r.status = atoi(line.c_str() + 9);
    // getline leaves the '\r' on each header line, so the value is cut there; otherwise the token
    // taken from it would end in '\r' and match no record. The name is compared case-sensitively.
    while (std::getline(in, line))
        if (line.compare(0, 10, "Location: ") == 0)
            r.location = line.substr(10, line.find('\r') - 10);
    r.body = g->root.exists("/var/log/curl.body") ? g->root.read("/var/log/curl.body") : "";
    return r;
}

Reply guest_get(const std::string &path)
{
    return http(true, "http://" + kRouterIp + path);
}

Reply guest_post(const std::string &path, const std::string &form)
{
    return http(true, "http://" + kRouterIp + path, form);
}

// A callback as admitd makes it, from the loopback address.
Reply callback(const std::string &msg, const std::string &data)
{
    // data goes into the query as it stands, so a value holding '+' or '@' must come encoded, as
    // the code test does. Running in the router's namespace gives the request the source address
    // 127.0.0.1.
    return http(false, "http://127.0.0.1/goform/localMsg?msg=" + msg + "&data=" + data);
}

// Logins and code requests both answer with a 303 to the result page, so this serves either. Any
// other reply gives "", which record_with never matches, so a refused form shows up as an empty
// record.
std::string token_of(const Reply &r)
{
    const std::string prefix = "/goform/portalResult?t=";
    return r.status == 303 && r.location.compare(0, prefix.size(), prefix) == 0
               ? r.location.substr(prefix.size())
               : "";
}

// The payload of the first record on the topic that carries the token.
std::string record_with(const std::string &topic, const std::string &token)
{
    std::string found;
    harness::wait_until([&] {
        // A seen line is the topic, one separator and the payload: for "auth.send.sms" (13
        // characters) the payload starts at 14. The comma expression stores the payload and then
        // returns true, which ends the wait. If no record comes, found stays empty.
        for (auto &l : g->seen(topic))
            if (!token.empty() && l.find(token) != std::string::npos)
                return found = l.substr(topic.size() + 1), true;
        return false;
    });
    return found;
}

// The data-code of the result page of the token as the guest sees it, and
// its message.
std::string result_of(const std::string &token, std::string *text = nullptr)
{
    // One request, no polling: callers first let callback() return and then ask. "waiting" means
    // the page is still holding the login, "none" that it shows neither element, as an error page
    // would. text is left untouched in both cases.
    Reply r = guest_get("/goform/portalResult?t=" + token);
    size_t at = r.body.find("id=\"result\"");
    if (at == std::string::npos)
        return r.body.find("id=\"waiting\"") != std::string::npos ? "waiting" : "none";
    // The 11 is the length of data-code=" so the code starts right after the quote and runs to the
    // next one. The message is what stands between the end of that tag and the next </p>.
    size_t code = r.body.find("data-code=\"", at) + 11;
    if (text) {
        size_t open = r.body.find('>', at) + 1;
        *text = r.body.substr(open, r.body.find("</p>", open) - open);
    }
    return r.body.substr(code, r.body.find('"', code) - code);
}

// Each call makes a new login with its own token and one more record on portal.request.auth. Tests
// also use it as a marker behind requests that must publish nothing.
std::string onekey_login()
{
    return token_of(guest_post("/goform/portalLogin", "id=" + std::to_string(g_onekey) +
                                                          "&next=http%3A%2F%2Foutside.test%2F"));
}

TEST(LoginPage, EachPolicyTypeHasItsFormOnTheRedirectsPath)
{
    struct {
        int *policy;
        std::string form;
    } cases[] = {
        {&g_account, "id=\"login\" data-type=\"account\""},
        {&g_onekey, "id=\"login\" data-type=\"onekey\""},
        {&g_sms, "id=\"code\" data-type=\"sms\""},
        {&g_email, "id=\"code\" data-type=\"email\""},
        {&g_odd, "unknown login type 9"},
    };
    for (auto &c : cases) {
        // the target as the redirect builds it: a second '?' before data
        Reply r = guest_get("/authManage/webpage_showpic.html?ID=" + std::to_string(*c.policy) +
                            "?data=http%3A%2F%2Foutside.test%3A80%2Fa%3Fb%3Dc&rd=7");
        EXPECT_EQ(r.status, 200) << *c.policy;
        EXPECT_NE(r.body.find(c.form), std::string::npos) << *c.policy << r.body;
        if (*c.policy != g_odd) {
            EXPECT_NE(r.body.find("name=\"next\" value=\"http://outside.test:80/a?b=c\""),
                      std::string::npos)
                << r.body;
        }
    }
    // A number that no policy has and a missing number are both answered with 404.
    EXPECT_EQ(guest_get("/authManage/webpage_showpic.html?ID=999?data=x&rd=1").status, 404);
    EXPECT_EQ(guest_get("/authManage/webpage_showpic.html").status, 404);
    // the start page names every policy's login page
    Reply index = guest_get("/");
    EXPECT_NE(index.body.find("webpage_showpic.html?ID=" + std::to_string(g_sms)),
              std::string::npos);
}

TEST(Login, EveryResultCodeReachesTheGuestWithItsMessage)
{
    // The texts are compared as prefixes, so the page may say more after them. Code 3 reads
    // differently for an account login, which the next test checks; 12 stands for codes without a
    // text of their own.
    struct {
        int code;
        std::string text;
    } cases[] = {
        {0, "You are online."},
        {1, "The login timed out. Please try again."},
        {2, "The router could not complete your login (internal error). Please try again."},
        {3, "The router did not accept this login request."},
        {4, "This account has expired."},
        {5, "This account already has as many users online as it allows."},
        {6, "This device is already online."},
        {7, "The code is wrong or has expired."},
        {12, "The router answered with an unknown result (code 12)."},
    };
    for (auto &c : cases) {
        std::string token = onekey_login();
        ASSERT_EQ(token.size(), 32u);
        // the login as the web server publishes it: the guest's own MAC and IP
        EXPECT_EQ(record_with("portal.request.auth", token), "onekey~onekey~" + kMac + "~" + kIp +
                                                                 "~" + token + "~" +
                                                                 std::to_string(g_onekey));
        // Asked before the callback, this shows that the code read afterwards comes from the
        // callback and not from the login itself.
        EXPECT_EQ(result_of(token), "waiting");
        ASSERT_EQ(callback("portal.auth.result",
                           std::to_string(c.code) + "~" + token + "~" + std::to_string(g_onekey))
                      .status,
                  200);
        std::string text;
        EXPECT_EQ(result_of(token, &text), std::to_string(c.code));
        EXPECT_EQ(text.compare(0, c.text.size(), c.text), 0) << text;
    }
}

TEST(Login, AccountLoginCarriesNameAndPassword)
{
    std::string token =
        token_of(guest_post("/goform/portalLogin",
                            "id=" + std::to_string(g_account) + "&user=al%20ice&password=p%40ss"));
    // The record holds the decoded values: al%20ice becomes "al ice" and p%40ss becomes "p@ss".
    EXPECT_EQ(record_with("portal.request.auth", token),
              "al ice~p@ss~" + kMac + "~" + kIp + "~" + token + "~" + std::to_string(g_account));
    callback("portal.auth.result", "3~" + token + "~" + std::to_string(g_account));
    std::string text;
    EXPECT_EQ(result_of(token, &text), "3");
    EXPECT_EQ(text, "The user name or the password is wrong.");
    // the form again, the name kept
    EXPECT_NE(guest_get("/goform/portalResult?t=" + token).body.find("name=\"user\" type=\"text\""),
              std::string::npos);
    // The result has been fetched twice by now and is still there: reading it does not use up the
    // token.
    EXPECT_NE(guest_get("/goform/portalResult?t=" + token).body.find("value=\"al ice\""),
              std::string::npos);
}

TEST(Login, InputThatWouldBreakTheRecordIsRefusedAndNothingIsSent)
{
    std::string acct = "id=" + std::to_string(g_account), sms = "id=" + std::to_string(g_sms);
    // %7E is the '~' that separates the fields: a name a~b would turn a record of six fields into
    // seven. %0A is a newline, %FF a byte that never occurs in UTF-8, and 33 letters are one over
    // the limit. The one-key case has an empty message, which find() matches in any body, so only
    // its status is checked.
    struct {
        std::string path, form, message;
    } cases[] = {
        {"/goform/portalLogin", acct + "&user=a%7Eb&password=x",
         "must not contain the character ~"},
        {"/goform/portalLogin", acct + "&user=bob&password=", "The password is missing."},
        {"/goform/portalLogin", acct + "&user=b%0Aob&password=x", "characters that cannot be sent"},
        {"/goform/portalLogin", acct + "&user=b%FFob&password=x", "characters that cannot be sent"},
        {"/goform/portalLogin", acct + "&user=" + std::string(33, 'a') + "&password=x",
         "1 to 32 characters"},
        {"/goform/portalLogin", sms + "&phone=138&code=12ab", "may hold only digits."},
        {"/goform/portalCode", sms + "&phone=12a45", "only digits and a leading +"},
        {"/goform/portalCode", "id=" + std::to_string(g_email) + "&email=guest.example.com",
         "is not an e-mail address"},
        {"/goform/portalCode", "id=" + std::to_string(g_onekey) + "&phone=13800000000", ""},
        {"/goform/portalLogin", "id=999", "no login page with that number"},
    };
    size_t before = g->seen("portal.request.auth").size() + g->seen("auth.send.sms").size() +
                    g->seen("auth.send.email").size();
    for (auto &c : cases) {
        Reply r = guest_post(c.path, c.form);
        EXPECT_TRUE(r.status == 400 || r.status == 404) << c.form << " " << r.status;
        EXPECT_NE(r.body.find(c.message), std::string::npos) << c.form << r.body;
    }
    // records go out in order: once this one is seen, none of the above came
    std::string token = onekey_login();
    ASSERT_FALSE(record_with("portal.request.auth", token).empty());
    // The extra one is the marker login itself. The sum runs over all three topics, so a record
    // leaked on any of them makes it too large.
    EXPECT_EQ(g->seen("portal.request.auth").size() + g->seen("auth.send.sms").size() +
                  g->seen("auth.send.email").size(),
              before + 1);
}

TEST(Codes, SmsAndEmailAskForACodeThenLogInWithIt)
{
    // record_tail is what follows the policy number: the SMS record ends in one more '~', an empty
    // last field, while the e-mail record ends with the number.
    struct {
        int *policy;
        std::string field, address, topic, record_tail, result_msg, sent;
    } cases[] = {
        {&g_sms, "phone", "+8613800000000", "auth.send.sms", "~", "auth.sms.result",
         "A code was sent to +8613800000000."},
        {&g_email, "email", "guest@example.com", "auth.send.email", "", "auth.email.result",
         "A code was sent to guest@example.com."},
    };
    for (auto &c : cases) {
        std::string id = std::to_string(*c.policy);
        // In form data a bare '+' means a blank, so the phone number's plus sign has to travel as
        // %2B.
        std::string enc = c.address[0] == '+' ? "%2B" + c.address.substr(1) : c.address;
        std::string token =
            token_of(guest_post("/goform/portalCode", "id=" + id + "&" + c.field + "=" + enc));
        ASSERT_EQ(token.size(), 32u);
        EXPECT_EQ(record_with(c.topic, token), token + "~" + c.address + "~" + id + c.record_tail);
        // admitd encodes the address and the extra text in its report
        std::string data_address =
            c.address[0] == '+' ? "%2B" + c.address.substr(1) : "guest%40example.com";
        // In a code report the result is the third field and the token the last, unlike
        // portal.auth.result, which starts with the result.
        callback(c.result_msg, "0~" + data_address + "~0~" + token);
        std::string text;
        EXPECT_EQ(result_of(token, &text), "0");
        EXPECT_EQ(text.compare(0, c.sent.size(), c.sent), 0) << text;
        // The page after a sent code carries the address along, so that the login with the code
        // can name it again.
        Reply page = guest_get("/goform/portalResult?t=" + token);
        EXPECT_NE(page.body.find("name=\"" + c.field + "\" value=\"" + c.address + "\""),
                  std::string::npos)
            << page.body;

        // The login gets a token of its own, not the code request's. Address and code take the
        // places that name and password have in an account's record.
        std::string login = token_of(guest_post(
            "/goform/portalLogin", "id=" + id + "&" + c.field + "=" + enc + "&code=123456"));
        EXPECT_EQ(record_with("portal.request.auth", login),
                  c.address + "~123456~" + kMac + "~" + kIp + "~" + login + "~" + id);
        callback("portal.auth.result", "7~" + login + "~" + id);
        EXPECT_EQ(result_of(login, &text), "7");
        EXPECT_EQ(text, "The code is wrong or has expired.");
        // and the form for the code is shown again
        EXPECT_NE(guest_get("/goform/portalResult?t=" + login).body.find("name=\"code\""),
                  std::string::npos);

        for (int code : {1, 2}) {
            std::string again =
                token_of(guest_post("/goform/portalCode", "id=" + id + "&" + c.field + "=" + enc));
            // Waiting for the record makes sure that the request was published before its report
            // is sent.
            ASSERT_FALSE(record_with(c.topic, again).empty());
            callback(c.result_msg, "0~" + data_address + "~" + std::to_string(code) + "~" + again);
            EXPECT_EQ(result_of(again, &text), std::to_string(code));
            EXPECT_NE(text.find(code == 1 ? "did not answer" : "could not be sent"),
                      std::string::npos)
                << text;
        }
    }
}

TEST(Callbacks, OnlyTheLoopbackMayReportAndOnlyTheGuestSeesItsResult)
{
    std::string token = onekey_login();
    ASSERT_FALSE(record_with("portal.request.auth", token).empty());
    // a guest forging its own success
    Reply forged =
        http(true, "http://" + kRouterIp + "/goform/localMsg?msg=portal.auth.result&data=0~" +
                       token + "~" + std::to_string(g_onekey));
    EXPECT_EQ(forged.status, 403);
    EXPECT_EQ(result_of(token), "waiting");
    // a callback for another token, or for a code request, settles nothing
    callback("portal.auth.result", "0~" + std::string(32, 'a') + "~1");
    callback("auth.sms.result", "0~123~0~" + token);
    EXPECT_EQ(result_of(token), "waiting");
    callback("portal.auth.result", "0~" + token + "~" + std::to_string(g_onekey));
    EXPECT_EQ(result_of(token), "0");
    // another client asking for the same token learns nothing
    Reply other = http(false, "http://" + kRouterIp + "/goform/portalResult?t=" + token);
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body.find("You are online"), std::string::npos);
}

TEST(Login, AClientOffTheLocalNetworkIsNotLetIn)
{
    // the router's own address: the kernel has no neighbour entry for it
    size_t before = g->seen("portal.request.auth").size();
    Reply r = http(false, "http://" + kRouterIp + "/goform/portalLogin",
                   "id=" + std::to_string(g_onekey));
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("Your device was not found"), std::string::npos);
    std::string token = onekey_login();
    ASSERT_FALSE(record_with("portal.request.auth", token).empty());
    // The one new record is the guest's login, so the refused request published nothing.
    EXPECT_EQ(g->seen("portal.request.auth").size(), before + 1);
}

TEST(Login, NoCallbackInTimeIsSaidAndTheAnswerStillCountsLater)
{
    harness::Process quick(
        {harness::bin("portalweb"), "--port", "8080", "--tls-port", "0", "--wait-ms", "1"},
        g->root.path());
    ASSERT_TRUE(quick.wait_output("portalweb: ready", 10000)) << quick.err();
    std::string base = "http://" + kRouterIp + ":8080";
    std::string token =
        token_of(http(true, base + "/goform/portalLogin", "id=" + std::to_string(g_onekey)));
    ASSERT_FALSE(record_with("portal.request.auth", token).empty());
    Reply r = http(true, base + "/goform/portalResult?t=" + token);
    // This "none" is a code the page itself gives; the "none" of result_of means a page without a
    // result.
    EXPECT_NE(r.body.find("data-code=\"none\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("has not answered your login yet"), std::string::npos);
    http(false, "http://127.0.0.1:8080/goform/localMsg?msg=portal.auth.result&data=0~" + token +
                    "~" + std::to_string(g_onekey));
    r = http(true, base + "/goform/portalResult?t=" + token);
    EXPECT_NE(r.body.find("data-code=\"0\""), std::string::npos) << r.body;
}

TEST(Neigh, OnlyCompleteEntriesGiveAnAddress)
{
    const std::string table =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "192.168.0.10     0x1         0x2         02:00:00:00:00:10     *        br0\n"
        "192.168.0.11     0x1         0x0         00:00:00:00:00:00     *        br0\n"
        "192.168.0.12     0x1         0x6         02:00:00:00:00:12     *        br0\n";
    EXPECT_EQ(web::neigh_mac_in(table, "192.168.0.10"), "02:00:00:00:00:10");
    EXPECT_EQ(web::neigh_mac_in(table, "192.168.0.11"), "");
    EXPECT_EQ(web::neigh_mac_in(table, "192.168.0.12"), "02:00:00:00:00:12");
    EXPECT_EQ(web::neigh_mac_in(table, "192.168.0.1"), "");
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    rig::enter_router_namespaces();
    // admitd is not started on this node, so every callback portalweb gets is one that a test
    // sent.
    node::Node n("web-node", false);
    g = &n;
    rig::Net net(n.root.path());
    g_net = &net;
    g_account = node::add_policy(WEB_AUTH_TYPE_PASSWORD);
    g_onekey = node::add_policy(WEB_AUTH_TYPE_NO_PASSWORD);
    g_sms = node::add_policy(WEB_AUTH_TYPE_SMS);
    g_email = node::add_policy(WEB_AUTH_TYPE_EMAIL);
    // 9 is a type the login page has no form for; the page test relies on its error text.
    g_odd = node::add_policy(9);
    harness::Process web({harness::bin("portalweb")}, n.root.path());
    // Without this wait the first test could connect before portalweb is ready. After 10 seconds
    // the run ends with 1 and no test is run.
    if (!web.wait_output("portalweb: ready", 10000)) {
        fprintf(stderr, "portalweb did not start: %s\n", web.err().c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
