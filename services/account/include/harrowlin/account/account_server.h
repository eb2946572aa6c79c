#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "harrowlin/account/account_storage.h"
#include "harrowlin/program/listen_config.h"
#include "harrowlin/protocol/bytes.h"

namespace harrowlin::account {

namespace asio = boost::asio;

class AccountStorage;
class IdentityProviders;

// Bounds that keep one client from holding the service's memory, its database or a connection
// forever. "Per address" counts an IPv6 client by its /64 network.
struct AccountLimits {
    std::size_t maxBodyBytes = 64 * 1024;
    std::size_t maxHeaderBytes = 8 * 1024;
    // A connection that sends nothing (no TLS handshake, no request, nothing more after an
    // answer) closes after this; a request, once begun, must arrive whole within requestTimeout.
    std::chrono::milliseconds idleTimeout{5'000};
    std::chrono::milliseconds requestTimeout{15'000};
    // Open connections, in all and per address; one more is closed as soon as it is accepted.
    std::size_t maxConnections = 1024;
    std::size_t maxConnectionsPerAddress = 64;
    // Sign-in attempts one address may make per minute; beyond them it is answered 429. The
    // addresses are remembered up to the bound, beyond which the least recent is forgotten.
    int loginAttemptsPerMinute = 20;
    std::size_t maxTrackedAddresses = 100'000;
    // Far beyond what one person owns or signs in from: a registration beyond maxDevicesPerUser
    // is refused (403); a sign-in beyond maxSessionsPerUser ends the user's oldest sign-in.
    std::size_t maxDevicesPerUser = 200;
    std::size_t maxSessionsPerUser = 400;
    // The database's threads and the calls that may wait for them; a call beyond these, or one
    // that waited longer than databaseTimeout for a thread, is answered 503. Requests that only
    // read have threads of their own: writes waiting on a lock (another writer's, another
    // process's) never hold them up. The storage's own statements have their bound where it is
    // opened (openStorage).
    std::size_t databaseReaders = 2;
    std::size_t databaseWriters = 6;
    std::size_t databaseQueue = 256;
    std::chrono::milliseconds databaseTimeout{kDatabaseTimeout};
};

// Where it listens, and with both PEM texts https only; then what is the service's own.
struct AccountConfig : program::ListenConfig {
    // The relay's token key; without it relay tokens are not issued (503).
    std::optional<protocol::Bytes> relayTokenKey;
    std::chrono::seconds accessTokenLifetime{3600};
    std::chrono::seconds refreshTokenLifetime{30 * 24 * 3600};
    std::chrono::seconds relayTokenLifetime{300};
    AccountLimits limits;
};

// The account service's HTTP/1.1 API: sign-in with GitHub or Google, token refresh, the signed-in
// user, each user's device registry and relay tokens for the user's own devices. Answers are
// JSON; every refusal is a JSON object {"error": "..."}.
//
// Each connection runs on a strand of the io_context, which may run on several threads; storage
// calls run on a pool of their own (AccountLimits), so that a database that keeps a call waiting
// never stops the answers that need no database.
class AccountServer {
  public:
    // Throws std::runtime_error when the TLS material does not load. Storage and providers must
    // outlive the server.
    AccountServer(asio::io_context& io, AccountConfig config, AccountStorage& storage,
                  IdentityProviders& providers);
    AccountServer(const AccountServer&) = delete;
    AccountServer& operator=(const AccountServer&) = delete;
    ~AccountServer();

    // Opens the listener and returns its port. Throws std::system_error naming the address.
    std::uint16_t start();

    // Closes the listener and every connection; requests under way end unanswered.
    void stop();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace harrowlin::account
