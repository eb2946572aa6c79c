#pragma once

// What an AccountServer holds: its API, its listener and the connections it serves. Shared by
// the server and its sessions, each of which keeps it alive while it runs.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "account_api.h"
#include "harrowlin/account/account_server.h"
#include "harrowlin/net/server_listener.h"
#include "harrowlin/program/connection_count.h"

namespace harrowlin::account {

// A session as the server sees it: something to end when the server stops.
class HttpConnection {
  public:
    virtual ~HttpConnection() = default;
    // On any thread: ends the connection's reading and writing.
    virtual void close() = 0;
};

struct AccountServer::State : std::enable_shared_from_this<AccountServer::State> {
    State(asio::io_context& io, AccountConfig config, AccountStorage& storage,
          IdentityProviders& providers)
        : io(io),
          config(std::move(config)),
          api(this->config, storage, providers),
          connectionCount(std::make_shared<program::ConnectionCount>(
              this->config.limits.maxConnections, this->config.limits.maxConnectionsPerAddress)) {}

    asio::io_context& io;
    const AccountConfig config;
    AccountApi api;
    std::optional<asio::ssl::context> tls;
    net::ServerListeners listeners{io.get_executor(), "account service"};
    std::atomic<bool> stopped = false;
    std::shared_ptr<program::ConnectionCount> connectionCount;
    std::mutex connectionsMutex;
    std::unordered_map<HttpConnection*, std::weak_ptr<HttpConnection>> connections;
};

}  // namespace harrowlin::account
