/*
 * Runs the account service's listeners. Each accepted socket that program::ConnectionCount admits
 * for its address becomes a session coroutine holding the shared State. stop closes the listeners
 * and then every session still registered.
 */
#include "harrowlin/account/account_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <vector>

#include "account_server_state.h"
#include "account_session.h"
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
    // Sessions are stopped before the database pools are shut down, since the calls in progress
    // still use the storage.
    stop();
    state_->api.shutDown();
}

std::uint16_t AccountServer::start() {
    auto& state = *state_;
    return state.listeners.open(
        state.config.port, {state.config.host},
        [server = state_](tcp::socket socket, net::ServerListeners::ListenerId) {
            auto slot = server->connectionCount->admit(server_listener::peerAddress(socket));
            // Over the limits: closed at once, before it costs a buffer.
            if (!slot) return;
            const auto executor = socket.get_executor();
            asio::co_spawn(executor, startConnection(server, std::move(socket), std::move(slot)),
                           asio::detached);
        });
}

void AccountServer::stop() {
    auto& state = *state_;
    // exchange makes any second call return at once, such as the destructor's after an explicit
    // stop.
    if (state.stopped.exchange(true)) return;
    state.listeners.close();
    // Live sessions are gathered under the lock and closed after it is released; entries whose
    // session has already ended are skipped.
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
