#pragma once

// The service's operations apart from the connections that carry them: routes a request by its
// method and path to its handler and answers it, calling the identity providers and the storage.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account_records.h"
#include "address_limits.h"
#include "database_pool.h"
#include "harrowlin/account/account_server.h"
#include "harrowlin/account/identity_providers.h"

namespace harrowlin::account {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// Any thread: the storage calls run on the database pools, one for requests that only read and
// one for those that write, so that a database that keeps a call waiting never stops the answers
// that need no database.
class AccountApi {
  public:
    // config, storage and providers must outlive the API.
    AccountApi(const AccountConfig& config, AccountStorage& storage, IdentityProviders& providers);

    // The answer to one request from address; a request the service cannot follow gets its
    // refusal. Throws only what no refusal covers (the session answers it 500).
    asio::awaitable<Reply> answer(const Request& request, const std::string& address);

    // Ends the database pools' threads: the calls under way use the storage, which the caller
    // destroys after the server.
    void shutDown();

  private:
    asio::awaitable<Reply> login(const Request& request, const std::string& address);

    // These run on the database pools.
    Reply signedIn(const Identity& identity, const std::string& address);
    Reply refresh(const Request& request);
    Reply authorized(const Request& request, std::string_view path,
                     const std::optional<std::string>& fingerprint);
    Reply devices(const Request& request, const User& user, std::string_view path,
                  const std::optional<std::string>& fingerprint);
    Reply relayToken(const Request& request, const User& user);
    std::optional<User> bearer(const Request& request);
    Reply issueTokens(const User& user, const std::optional<std::string>& refreshHash);

    const AccountConfig& config_;
    AccountStorage& storage_;
    IdentityProviders& providers_;
    // Requests that only read, and those that write.
    DatabasePool reads_;
    DatabasePool writes_;
    SignInLimit signIns_;
};

}  // namespace harrowlin::account
