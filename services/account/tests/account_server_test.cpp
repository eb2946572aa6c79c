// The server's own bounds, in process with short time-outs: a client that sends its request
// slowly, or nothing at all, is closed instead of holding its connection.

#include "harrowlin/account/account_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "harrowlin/account/account_storage.h"
#include "harrowlin/account/identity_providers.h"
#include "harrowlin/testing/io_runner.h"
#include "harrowlin/testing/temporary_directory.h"

namespace harrowlin::account {
namespace {

using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class AccountServerTest : public ::testing::Test {
  protected:
    AccountServerTest() {
        AccountConfig config;
        config.limits.requestTimeout = std::chrono::milliseconds(300);
        server_.emplace(runner_.io, config, *storage_, providers_);
        port_ = server_->start();
    }
    ~AccountServerTest() override { server_->stop(); }

    // How long the server keeps a connection on which the client wrote `sent` and then nothing.
    Clock::duration heldFor(const std::string& sent) {
        boost::asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
        // A server that never closes fails the test after 5 s instead of hanging it.
        const timeval limit{5, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (!sent.empty()) boost::asio::write(socket, boost::asio::buffer(sent));
        const auto start = Clock::now();
        char byte;
        boost::system::error_code ec;
        while (!ec) boost::asio::read(socket, boost::asio::buffer(&byte, 1), ec);
        return Clock::now() - start;
    }

    testing::TemporaryDirectory directory_;
    std::unique_ptr<AccountStorage> storage_ = openStorage(directory_ / "account.sqlite");
    IdentityProviders providers_{ProviderSettings{}};
    testing::IoRunner runner_;
    std::optional<AccountServer> server_;
    std::uint16_t port_ = 0;
};

TEST_F(AccountServerTest, SlowAndSilentClientsAreClosed) {
    for (const std::string& sent :
         {std::string(), std::string("GET /auth/me HTTP/1.1\r\nHost: x\r\n"),
          std::string("POST /auth/refresh HTTP/1.1\r\nHost: x\r\n"
                      "Content-Type: application/json\r\n"
                      "Content-Length: 100\r\n\r\n{\"refresh")}) {
        EXPECT_LT(heldFor(sent), std::chrono::seconds(3)) << sent;
    }
}

TEST_F(AccountServerTest, AnIdleKeptAliveConnectionIsClosed) {
    // One whole request, answered; then nothing more.
    EXPECT_LT(heldFor("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"), std::chrono::seconds(3));
}

}  // namespace
}  // namespace harrowlin::account
