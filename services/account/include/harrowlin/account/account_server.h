#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::account {

namespace asio = boost::asio;

class AccountStorage;
class IdentityProviders;

// Bounds that keep one client from holding the service's memory or a connection forever.
struct AccountLimits {
    std::size_t maxBodyBytes = 64 * 1024;
    std::size_t maxHeaderBytes = 8 * 1024;
    // A request must arrive whole within this, and an idle kept-alive connection closes after it.
    std::chrono::milliseconds requestTimeout{15'000};
    // Sign-in attempts one address may make per minute; beyond them it is answered 429.
    int loginAttemptsPerMinute = 20;
};

struct AccountConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: the system chooses
    // PEM texts; with both the service speaks https only.
    std::optional<std::string> certificateChainPem;
    std::optional<std::string> privateKeyPem;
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
// calls are short and made in place, so that several threads keep the service answering while
// one waits on the database.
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
