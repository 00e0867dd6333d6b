// A web server that accepts the result callback and never answers holds
// the bus thread only as long as the HTTP client's time-out: the login
// still stands, and later messages are handled.
#include "node.h"

#include "portal_auth.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(Stall, AHangingFormHandlerDelaysButDoesNotStopAdmitd)
{
    harness::enter_private_netns();
    node::Node n("node-stall", false);
    harness::Process form(
        {harness::bin("form_standin"), "80", n.root.file("/var/log/form.log"), "silent"});
    int id = node::add_policy(WEB_AUTH_TYPE_NO_PASSWORD);
    n.start_admitd();

    n.pub("auth.request.auth", "onekey~x~y~aa:bb:cc:dd:ee:77~10.5.0.7~s~" + std::to_string(id));
    ASSERT_TRUE(harness::wait_until([&] { return !n.callbacks().empty(); }, 10000));
    // the login stands although nobody answered it
    EXPECT_TRUE(harness::wait_until([] { return node::online("10.5.0.7").found; }));
    EXPECT_EQ(n.admitted("10.5.0.7"), 3600);
    // the next message waits for the client's time-out, then is handled
    EXPECT_TRUE(n.barrier(30000));
    EXPECT_TRUE(n.admitd->wait_output("rsp is null", 1000));
    EXPECT_TRUE(n.admitd->running());
}

} // namespace
