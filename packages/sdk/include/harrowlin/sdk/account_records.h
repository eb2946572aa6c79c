#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harrowlin::sdk {

// The account service's records. Their JSON: keys are the field names, absent optional fields are
// left out and read back from a missing key or null, a missing or ill-typed required field fails
// the whole record (numbers written as strings included), unknown keys are ignored.

// The signed-in user.
struct AuthUser {
    std::string id;
    std::string provider;
    std::optional<std::string> email;
    std::optional<std::string> displayName;

    bool operator==(const AuthUser&) const = default;
};

// The result of sign-in and refresh.
struct AuthTokens {
    std::string accessToken;
    std::string refreshToken;
    AuthUser user;

    bool operator==(const AuthTokens&) const = default;
};

// One device of the user's registry. Times and status words are the service's, kept as text.
struct DeviceSummary {
    std::string id;
    std::string name;
    std::string platform;
    std::string status;
    std::optional<std::string> pairingFingerprint;
    std::optional<std::string> createdAt;
    std::optional<std::string> lastSeenAt;
    std::optional<std::string> lastHost;
    std::optional<std::int64_t> lastControlPort;
    std::optional<std::int64_t> lastMediaPort;

    bool operator==(const DeviceSummary&) const = default;
};

// A relay token for one device's room and how long it lasts.
struct RelayTokenResponse {
    std::string token;
    std::string room;
    std::int64_t expiresInSeconds = 0;

    bool operator==(const RelayTokenResponse&) const = default;
};

// Compact JSON of a record, and a record read strictly from JSON (throws protocol::DecodingError
// naming what failed). Defined for AuthUser, AuthTokens, DeviceSummary and RelayTokenResponse;
// the application keeps AuthTokens this way.
template <class Record>
std::string encodeRecord(const Record& record);
template <class Record>
Record decodeRecord(std::string_view json);

}  // namespace harrowlin::sdk
