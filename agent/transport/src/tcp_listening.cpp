/*
 * Opens listening TCP acceptors for the agent's servers and gives accept loops their helpers:
 * which accept errors can pass, how a peer is shown in logs, and how a socket is shut down. open
 * turns a host and port into one listening acceptor on its own strand. Without a host, it tries a
 * dual-stack IPv6 socket before IPv4. Each failure throws a std::system_error that names the
 * server, the call and the address.
 */
#include "tcp_listening.h"

#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <system_error>

namespace harrowlin::agent::tcp_listening {

using tcp = asio::ip::tcp;

namespace {

// The message reads like "name: bind [::1]:8443". An empty host shows as "*", and an IPv6 host is
// bracketed so that its port stays separable.
[[noreturn]] void fail(const boost::system::error_code& ec, std::string_view server, const char* call,
                       const std::string& host, std::uint16_t port) {
    const std::string shownHost = host.empty() ? "*" : host;
    const std::string address = shownHost.find(':') != std::string::npos
                                    ? "[" + shownHost + "]:" + std::to_string(port)
                                    : shownHost + ":" + std::to_string(port);
    throw std::system_error(ec, std::string(server) + ": " + call + " " + address);
}

}  // namespace

std::shared_ptr<tcp::acceptor> open(const asio::any_io_executor& executor, const std::string& host,
                                    std::uint16_t port, std::string_view server) {
    std::vector<tcp::endpoint> candidates;
    boost::system::error_code ec;
    if (host.empty()) {
        // IPv6 comes first so that one dual-stack socket serves both families; IPv4 is used only
        // when an IPv6 socket cannot be opened.
        candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
    } else {
        const auto address = asio::ip::make_address(host, ec);
        if (ec) fail(ec, server, "parse address", host, port);
        candidates = {tcp::endpoint(address, port)};
    }
    // Only a failed open moves on to the next candidate; a failed bind or listen throws at once,
    // so an IPv6 bind failure does not fall back to IPv4.
    for (const auto& endpoint : candidates) {
        auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(executor));
        acceptor->open(endpoint.protocol(), ec);
        if (ec) continue;  // no IPv6 here: try IPv4
        // Best effort: an IPv6-only socket still listens, and without address reuse only a quick
        // restart on the same port can fail.
        boost::system::error_code ignored;
        // Clearing v6_only only for the wildcard lets it also accept IPv4 peers, which arrive as
        // IPv4-mapped addresses.
        if (endpoint.address().is_v6() && host.empty()) {
            acceptor->set_option(asio::ip::v6_only(false), ignored);
        }
        acceptor->set_option(tcp::acceptor::reuse_address(true), ignored);
        acceptor->bind(endpoint, ec);
        if (ec) fail(ec, server, "bind", host, port);
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) fail(ec, server, "listen", host, port);
        return acceptor;
    }
    // Reached only when every candidate failed to open, with ec holding the last open error.
    fail(ec, server, "open", host, port);
}

// {"a", "b"} gives "a,b"; an empty list gives "*", matching how fail shows an empty host.
std::string joinHosts(const std::vector<std::string>& hosts) {
    if (hosts.empty()) return "*";
    std::string joined;
    for (const auto& host : hosts) {
        if (!joined.empty()) joined += ',';
        joined += host;
    }
    return joined;
}

// True for a connection aborted before it was accepted, a protocol error, or a shortage of
// descriptors, buffers or memory, rather than a fault of the acceptor itself.
bool isTransientAcceptError(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == boost::system::errc::too_many_files_open_in_system ||
           ec == boost::system::errc::protocol_error;
}

std::string peerAddress(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) return "unknown";
    const auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

std::string describePeer(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) return "unknown";
    const std::string address = peerAddress(socket);
    return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

// A negative descriptor is ignored, and the result of shutdown is not checked.
void shutdownSocket(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace harrowlin::agent::tcp_listening
