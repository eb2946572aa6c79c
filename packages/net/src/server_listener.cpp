#include "harrowlin/net/server_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <system_error>

namespace harrowlin::server_listener {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long accepting pauses after a failed accept.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

}  // namespace

tcp::acceptor open(const asio::any_io_executor& executor, const std::string& host,
                   std::uint16_t port, std::string_view service) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) throw std::system_error(ec, std::string(service) + " listen address \"" + host + "\"");
    const tcp::endpoint endpoint(address, port);
    tcp::acceptor acceptor(executor);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::system_error(
            ec, std::string(service) + " cannot listen on " + host + ":" + std::to_string(port));
    }
    return acceptor;
}

asio::awaitable<void> acceptConnections(tcp::acceptor& acceptor, std::function<bool()> stopped,
                                        SocketExecutor executorFor, Accepted accepted) {
    while (!stopped()) {
        auto [ec, socket] = co_await acceptor.async_accept(executorFor(), kTuple);
        if (stopped()) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
                co_return;
            // Out of descriptors or memory: wait a moment instead of spinning.
            asio::steady_timer pause(acceptor.get_executor(), kAcceptRetryDelay);
            co_await pause.async_wait(kTuple);
            continue;
        }
        accepted(std::move(socket));
    }
}

}  // namespace harrowlin::server_listener
