#pragma once

// A deliberately small, blocking WebSocket client for tests: opens ws:// or wss:// links to a
// relay, sends binary or text messages as the test says, and reads what comes back with a
// time-out. TLS trusts what SSL_CERT_FILE names (or the system store) and checks the host name.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "harrowlin/net/client_tls.h"

namespace harrowlin::testing {

class RawWebSocketClient {
    using Plain = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
    using Tls =
        boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

    // Runs f on the WebSocket stream, whichever kind it is.
    template <class F>
    decltype(auto) visit(F&& f) {
        if (auto* plain = std::get_if<Plain>(&socket_)) return f(*plain);
        return f(std::get<Tls>(socket_));
    }

  public:
    using Bytes = std::string;

    // What one read returned: a message (and whether it was text), or the link's end.
    struct Received {
        std::optional<Bytes> message;
        bool text = false;
        boost::system::error_code error;  // set when the link ended
        boost::beast::websocket::close_reason closeReason;
    };

    // Opens host:port + target; tls chooses wss. Throws boost::system::system_error when the
    // connection or the upgrade fails (refusedStatus() then holds an HTTP refusal's status).
    RawWebSocketClient(const std::string& host, std::uint16_t port, const std::string& target,
                       bool tls = false, const std::string& serverName = {})
        : tlsContext_(boost::asio::ssl::context::tls_client) {
        lastRefusal() = 0;
        namespace ws = boost::beast::websocket;
        using tcp = boost::asio::ip::tcp;
        tcp::resolver resolver(io_);
        const auto endpoints = resolver.resolve(host, std::to_string(port));
        const std::string name = serverName.empty() ? host : serverName;
        if (tls) {
            tlsContext_.set_default_verify_paths();
            tlsContext_.set_verify_mode(boost::asio::ssl::verify_peer);
            auto& stream = socket_.emplace<Tls>(io_, tlsContext_);
            boost::asio::connect(boost::beast::get_lowest_layer(stream), endpoints);
            if (const auto ec = client_tls::verifyServer(stream.next_layer(), name))
                throw boost::system::system_error(ec, "TLS server name");
            const auto ec = runFor(std::chrono::seconds(10), [&](auto handler) {
                stream.next_layer().async_handshake(boost::asio::ssl::stream_base::client, handler);
            });
            if (ec) throw boost::system::system_error(ec, "TLS handshake");
        } else {
            auto& stream = socket_.emplace<Plain>(io_);
            boost::asio::connect(boost::beast::get_lowest_layer(stream), endpoints);
        }
        visit([&](auto& stream) {
            boost::beast::websocket::response_type response;
            const auto ec = runFor(std::chrono::seconds(10), [&](auto handler) {
                stream.async_handshake(response, host + ":" + std::to_string(port), target,
                                       handler);
            });
            if (ec) {
                refusedStatus_ = response.result_int();
                lastRefusal() = refusedStatus_;
                throw boost::system::system_error(
                    ec, "upgrade refused with HTTP " + std::to_string(refusedStatus_));
            }
            stream.read_message_max(0);
        });
    }

    // The HTTP status of a refused upgrade, for tests that expect one: 0 when it was accepted.
    static unsigned refusal(const std::string& host, std::uint16_t port, const std::string& target,
                            bool tls = false) {
        try {
            RawWebSocketClient client(host, port, target, tls);
            return 0;
        } catch (const std::exception&) {
            return lastRefusal();
        }
    }

    void sendBinary(const Bytes& bytes,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        visit([&](auto& stream) {
            stream.binary(true);
            const auto ec = runFor(timeout, [&](auto handler) {
                stream.async_write(boost::asio::buffer(bytes), handler);
            });
            if (ec) throw boost::system::system_error(ec, "send");
        });
    }

    void sendText(const Bytes& text) {
        visit([&](auto& stream) {
            stream.text(true);
            const auto ec = runFor(std::chrono::seconds(10), [&](auto handler) {
                stream.async_write(boost::asio::buffer(text), handler);
            });
            if (ec) throw boost::system::system_error(ec, "send");
        });
    }

    // The next message, or the link's end. Throws std::runtime_error on a time-out.
    Received receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        Received received;
        boost::beast::flat_buffer buffer;
        visit([&](auto& stream) {
            const auto ec =
                runFor(timeout, [&](auto handler) { stream.async_read(buffer, handler); });
            if (ec) {
                received.error = ec;
                received.closeReason = stream.reason();
                return;
            }
            received.text = stream.got_text();
            received.message = boost::beast::buffers_to_string(buffer.data());
        });
        return received;
    }

    // Reads until the link ends, dropping messages; returns how it ended.
    Received receiveEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("the link did not end in time");
            auto received = receive(left);
            if (!received.message) return received;
        }
    }

    // Closes with "going away".
    void close() {
        visit([&](auto& stream) {
            runFor(std::chrono::seconds(10), [&](auto handler) {
                stream.async_close(boost::beast::websocket::close_code::going_away, handler);
            });
        });
    }

    int nativeHandle() {
        return visit(
            [](auto& stream) { return boost::beast::get_lowest_layer(stream).native_handle(); });
    }

  private:
    static unsigned& lastRefusal() {
        static thread_local unsigned status = 0;
        return status;
    }

    // Runs one asynchronous operation to its end; throws std::runtime_error when it takes
    // longer than the time-out (the link is then closed).
    template <class Start>
    boost::system::error_code runFor(std::chrono::milliseconds timeout, Start start) {
        std::optional<boost::system::error_code> result;
        start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
        io_.restart();
        io_.run_for(timeout);
        if (!result) {
            visit([](auto& stream) {
                boost::system::error_code ignored;
                boost::beast::get_lowest_layer(stream).close(ignored);
            });
            io_.restart();
            io_.run();
            throw std::runtime_error("no answer within the time-out");
        }
        return *result;
    }

    boost::asio::io_context io_;
    boost::asio::ssl::context tlsContext_;
    std::variant<std::monostate, Plain, Tls> socket_;
    unsigned refusedStatus_ = 0;
};

}  // namespace harrowlin::testing
