#pragma once

// What the service answers: the JSON records of users, devices and tokens, the error record, and
// the tokens themselves (made here, kept in the database only as their hashes).

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harrowlin/account/account_storage.h"

namespace harrowlin::account {

// An answer: status, JSON body (empty for none) and extra headers.
struct Reply {
    boost::beast::http::status status = boost::beast::http::status::ok;
    std::string body;
    std::vector<std::pair<boost::beast::http::field, std::string>> headers;
};

// A refusal: {"error": message}.
Reply failure(boost::beast::http::status status, std::string_view message);

Reply userReply(const User& user);
Reply deviceReply(const Device& device,
                  boost::beast::http::status status = boost::beast::http::status::ok);
Reply devicesReply(const std::vector<Device>& devices);
// A sign-in's two tokens and its user; never to be cached.
Reply tokensReply(const std::string& accessToken, const std::string& refreshToken,
                  const User& user);
// A relay token for the room of one device; never to be cached.
Reply relayTokenReply(const std::string& token, const std::string& room,
                      std::int64_t expiresInSeconds);

// A new access or refresh token: 32 random bytes, base64url.
std::string newToken();

// Tokens are kept only as this: whoever reads the database cannot sign in with what it holds.
std::string tokenHash(std::string_view token);

}  // namespace harrowlin::account
