#pragma once

// A scripted relay for the SDK's tests: a websocket server on loopback whose test drives one
// accepted link by hand (binary and text messages, the close code it received), blocking with a
// time-out on every read.

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::sdk::testing {

class WebSocketPeer {
  public:
    WebSocketPeer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string url(const std::string& path = "/relay/room") const {
        return "ws://127.0.0.1:" + std::to_string(port()) + path;
    }

    // Takes the next link and completes its handshake; returns the request target (path and
    // query) the client asked for.
    std::string accept() {
        boost::asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket);
        const timeval timeout{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ws_.emplace(std::move(socket));
        boost::beast::flat_buffer buffer;
        boost::beast::http::request<boost::beast::http::string_body> request;
        boost::beast::http::read(ws_->next_layer(), buffer, request);
        ws_->accept(request);
        return std::string(request.target());
    }

    void sendBinary(const protocol::Bytes& message) {
        ws_->binary(true);
        ws_->write(boost::asio::buffer(message));
    }
    void sendText(const std::string& message) {
        ws_->text(true);
        ws_->write(boost::asio::buffer(message));
    }

    // The next message's bytes and whether it was binary; nothing when the client closed the link
    // (closeCode() then says how).
    std::optional<std::pair<protocol::Bytes, bool>> read() {
        boost::beast::flat_buffer buffer;
        boost::beast::error_code ec;
        ws_->read(buffer, ec);
        if (ec == boost::beast::websocket::error::closed) return std::nullopt;
        if (ec) throw boost::system::system_error(ec);
        const auto* first = static_cast<const std::uint8_t*>(buffer.cdata().data());
        return std::pair{protocol::Bytes(first, first + buffer.size()), ws_->got_binary()};
    }

    // The close code of the client's close frame (after read() returned nothing).
    int closeCode() const { return ws_->reason().code; }

    // Closes the link from the relay's side.
    void close() {
        boost::beast::error_code ignored;
        ws_->close(boost::beast::websocket::close_code::going_away, ignored);
    }

    // Writes bytes to the connection as they are, past the websocket's framing.
    void writeRaw(const protocol::Bytes& bytes) {
        boost::asio::write(ws_->next_layer(), boost::asio::buffer(bytes));
    }

    // Drops the TCP connection without a close frame.
    void drop() { ws_.reset(); }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::optional<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
};

}  // namespace harrowlin::sdk::testing
