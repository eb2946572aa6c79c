#include "harrowlin/net/link_timeouts.h"

#include <gtest/gtest.h>

namespace harrowlin::net {
namespace {

using namespace std::chrono_literals;
using boost::beast::websocket::stream_base;

TEST(LinkTimeoutsTest, KeepAliveOnlyWithAnIdleTimeOut) {
    const auto kept = linkTimeouts(10s, 60s, true);
    EXPECT_EQ(kept.handshake_timeout, 10s);
    EXPECT_EQ(kept.idle_timeout, 60s);
    EXPECT_TRUE(kept.keep_alive_pings);

    // A paused reader, and a link configured without an idle time-out: never timed out for
    // being quiet, whatever the other setting.
    for (const auto& timeouts : {linkTimeouts(10s, 60s, false), linkTimeouts(10s, 0ms, true)}) {
        EXPECT_EQ(timeouts.handshake_timeout, 10s);
        EXPECT_EQ(timeouts.idle_timeout, stream_base::none());
        EXPECT_FALSE(timeouts.keep_alive_pings);
    }
}

}  // namespace
}  // namespace harrowlin::net
