/*
 * Tests dial against a loopback server that takes one connection and then completes the WebSocket
 * upgrade, refuses it with 403, or stays silent. dialed runs the dial as a coroutine on a strand
 * of the fixture's io_context and runs the context until all work ends. It then reports the
 * DialError the dial threw, or nothing when a stream opened. The tests check the step, code,
 * status and detail that the error carries for a refusal, a timeout and a cancellation.
 */
#include "harrowlin/net/websocket_dial.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <string>

namespace harrowlin::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback server that takes one connection and answers it as told; nothing answers the
// upgrade of a silent one.
class DialTest : public ::testing::Test {
  protected:
    // upgrade completes the handshake, refuse reads the request and answers 403, and silence
    // accepts the connection but never reads or writes.
    enum class Answer { upgrade, refuse, silence };

    DialTest() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), peer_(io_) {}

    void serve(Answer answer) {
        // The accept only runs inside io_.run() in dialed. On an accept error, or for silence,
        // nothing is spawned, so the peer stays open and the dial can only end by its own timeout.
        acceptor_.async_accept(peer_, [this, answer](boost::system::error_code ec) {
            if (ec || answer == Answer::silence) return;
            asio::co_spawn(io_, answerUpgrade(answer), [](std::exception_ptr) {});
        });
    }

    asio::awaitable<void> answerUpgrade(Answer answer) {
        if (answer == Answer::upgrade) {
            // The socket moves into the stream held in server_, a member that outlives this
            // coroutine, so the connection stays open after the handshake.
            server_.emplace(std::move(peer_));
            co_await server_->async_accept(asio::use_awaitable);
            co_return;
        }
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        co_await http::async_read(peer_, buffer, request, asio::use_awaitable);
        http::response<http::string_body> refusal(http::status::forbidden, request.version());
        // The body has two lines, and the refusal test expects detail() to hold only the text
        // before the first CRLF.
        refusal.body() = "the token is not valid\r\nmore";
        refusal.prepare_payload();
        co_await http::async_write(peer_, refusal, asio::use_awaitable);
    }

    WebSocketEndpoint endpoint() const {
        const auto port = std::to_string(acceptor_.local_endpoint().port());
        return {.tls = false,
                .host = "127.0.0.1",
                .port = port,
                .target = "/room?agent",
                .hostHeader = "127.0.0.1:" + port,
                .url = "ws://127.0.0.1:" + port + "/room?agent"};
    }

    // Dials the server; the dial's failure, or nothing once it opened. cancel, when given, is
    // emitted once the server has the connection.
    std::optional<DialError> dialed(std::chrono::milliseconds timeout,
                                    asio::cancellation_signal* cancel = nullptr) {
        auto strand = asio::make_strand(io_.get_executor());
        std::optional<DialError> failure;
        bool opened = false;
        DialOptions options{
            .timeout = timeout, .idleTimeout = 0ms, .maxMessageBytes = 1024, .tls = nullptr};
        // The lambda has no captures and takes its arguments by value, so the strand, endpoint and
        // options live in the coroutine frame when it is spawned below.
        auto dialing = [](asio::any_io_executor strand, WebSocketEndpoint endpoint,
                          DialOptions options) -> asio::awaitable<std::optional<WebSocket>> {
            co_return co_await dial(strand, std::move(endpoint), std::move(options));
        }(strand, endpoint(), options);
        // When no cancel is given, the slot comes from this signal, which nothing emits.
        asio::cancellation_signal unused;
        asio::co_spawn(strand, std::move(dialing),
                       asio::bind_cancellation_slot(
                           (cancel ? *cancel : unused).slot(),
                           [&](std::exception_ptr error, std::optional<WebSocket> ws) {
                               try {
                                   if (error) std::rethrow_exception(error);
                                   opened = ws.has_value();
                               } catch (const DialError& e) {
                                   failure = e;
                               }
                           }));
        if (cancel) {
            // Emitted on the dial's strand once the connection is in.
            acceptor_.async_accept(peer_, [&, strand](boost::system::error_code) {
                asio::dispatch(strand, [&] { cancel->emit(asio::cancellation_type::terminal); });
            });
        }
        // run returns once the dial's completion handler and any server coroutine have finished;
        // the handler sets opened or failure before that.
        io_.run();
        EXPECT_TRUE(opened || failure);
        return failure;
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    tcp::socket peer_;
    std::optional<beast::websocket::stream<tcp::socket>> server_;
};

TEST_F(DialTest, OpensAnUpgradedStream) {
    serve(Answer::upgrade);
    EXPECT_FALSE(dialed(10s));
}

TEST_F(DialTest, ARefusalCarriesTheStatusAndTheServersFirstLine) {
    serve(Answer::refuse);
    const auto failure = dialed(10s);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step(), DialStep::upgrade);
    EXPECT_EQ(failure->code(), beast::websocket::error::upgrade_declined);
    EXPECT_EQ(failure->status(), 403);
    EXPECT_EQ(failure->detail(), "the token is not valid");
}

// One bound for the whole dial: a server that connects and then says nothing ends it.
TEST_F(DialTest, AServerThatNeverAnswersTimesTheDialOut) {
    serve(Answer::silence);
    // The 300 ms bound covers the whole dial, so a server that accepts and never answers ends it
    // at the upgrade step with a timeout.
    const auto failure = dialed(300ms);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step(), DialStep::upgrade);
    EXPECT_EQ(failure->code(), beast::error::timeout);
}

TEST_F(DialTest, ACancelledDialEndsAtOnce) {
    asio::cancellation_signal cancel;
    // serve is not called here: the accept inside dialed takes the connection and answers nothing.
    // With a one-hour timeout, only the emitted cancellation can end the dial.
    const auto failure = dialed(1h, &cancel);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), asio::error::operation_aborted);
}

}  // namespace
}  // namespace harrowlin::net
