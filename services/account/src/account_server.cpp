#include "harrowlin/account/account_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <vector>

#include "account_server_state.h"
#include "account_session.h"
#include "harrowlin/net/server_connection.h"
#include "harrowlin/net/server_listener.h"
#include "harrowlin/net/server_tls.h"

namespace harrowlin::account {

using tcp = asio::ip::tcp;

AccountServer::AccountServer(asio::io_context& io, AccountConfig config, AccountStorage& storage,
                             IdentityProviders& providers)
    : state_(std::make_shared<State>(io, std::move(config), storage, providers)) {
    state_->tls =
        server_tls::context(state_->config.certificateChainPem, state_->config.privateKeyPem);
}

AccountServer::~AccountServer() {
    stop();
    state_->api.shutDown();
}

std::uint16_t AccountServer::start() {
    auto& state = *state_;
    auto& acceptor = state.acceptor.emplace(server_listener::open(
        asio::make_strand(state.io), state.config.host, state.config.port, "account service"));
    asio::co_spawn(
        acceptor.get_executor(),
        server_listener::acceptConnections(
            acceptor, [server = state_] { return server->stopped.load(); },
            [&io = state.io] { return asio::any_io_executor(asio::make_strand(io)); },
            [server = state_](tcp::socket socket) {
                auto slot = server->connectionCount->admit(server_connection::peerAddress(socket));
                // Over the limits: closed at once, before it costs a buffer.
                if (!slot) return;
                const auto executor = socket.get_executor();
                asio::co_spawn(executor,
                               startConnection(server, std::move(socket), std::move(slot)),
                               asio::detached);
            }),
        asio::detached);
    return acceptor.local_endpoint().port();
}

void AccountServer::stop() {
    auto& state = *state_;
    if (state.stopped.exchange(true)) return;
    if (state.acceptor) {
        asio::post(state.acceptor->get_executor(), [server = state_] {
            boost::system::error_code ignored;
            server->acceptor->close(ignored);
        });
    }
    std::vector<std::shared_ptr<HttpConnection>> open;
    {
        std::lock_guard lock(state.connectionsMutex);
        for (const auto& [key, connection] : state.connections) {
            if (auto alive = connection.lock()) open.push_back(std::move(alive));
        }
    }
    for (const auto& connection : open) connection->close();
}

}  // namespace harrowlin::account
