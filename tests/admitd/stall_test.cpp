// A web server that accepts the result callback and never answers holds
// back only the callbacks queued behind it, for as long as the HTTP
// client's time-out: the login still stands, the next login is decided at
// once, and a later callback of the same address follows when the first one
// was given up on.
#include "node.h"

#include "portal_auth.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(Stall, AHangingFormHandlerHoldsBackCallbacksButNoDecision)
{
    harness::enter_private_netns();
    node::Node n("node-stall", false);
    harness::Process form(
        {harness::bin("form_standin"), "80", n.root.file("/var/log/form.log"), "silent"});
    std::string id = std::to_string(node::add_policy(WEB_AUTH_TYPE_NO_PASSWORD));
    n.start_admitd();

    n.pub("auth.request.auth", "onekey~x~y~aa:bb:cc:dd:ee:77~10.5.0.7~s~" + id);
    ASSERT_TRUE(harness::wait_until([&] { return n.callbacks().size() == 1; }, 10000));
    // the login stands although nobody answered it
    EXPECT_TRUE(harness::wait_until([] { return node::online("10.5.0.7").found; }));
    EXPECT_EQ(n.admitted("10.5.0.7"), 3600);
    // the next login is decided while the first callback still waits
    n.pub("auth.request.auth", "onekey~x~y~aa:bb:cc:dd:ee:78~10.5.0.8~t~" + id);
    // and a second login of the first address, refused as online, whose
    // callback must come after the first one's
    n.pub("auth.request.auth", "onekey~x~y~aa:bb:cc:dd:ee:77~10.5.0.7~u~" + id);
    EXPECT_TRUE(n.barrier(8000));
    EXPECT_TRUE(node::online("10.5.0.8").found);
    EXPECT_EQ(n.admitted("10.5.0.8"), 3600);
    EXPECT_FALSE(n.admitd->wait_output("rsp is null", 0)) << "the first callback still waits";
    std::string second = "/goform/localMsg?msg=portal.auth.result&data=6~u~" + id;
    auto has_second = [&] {
        for (const std::string &c : n.callbacks())
            if (c == second)
                return true;
        return false;
    };
    EXPECT_FALSE(has_second());
    // after the client's time-out the second callback of the address goes
    EXPECT_TRUE(n.admitd->wait_output("rsp is null", 30000));
    EXPECT_TRUE(harness::wait_until(has_second, 40000));
    EXPECT_EQ(n.callbacks()[0], "/goform/localMsg?msg=portal.auth.result&data=0~s~" + id);
    EXPECT_TRUE(n.admitd->running());
}

} // namespace
