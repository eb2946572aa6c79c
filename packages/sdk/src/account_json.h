#pragma once

// The account-service records' JSON keys for the protocol package's strict JSON layer, and the
// helpers the clients write and read bodies with. Included by .cpp files only.

#include <initializer_list>
#include <string_view>
#include <utility>

#include "harrowlin/protocol/bytes.h"
#include "harrowlin/protocol/json_coding.h"
#include "harrowlin/sdk/account_records.h"

namespace harrowlin::protocol::json {

template <>
struct JsonFields<sdk::AuthUser> {
    static constexpr auto list = std::make_tuple(
        field("id", &sdk::AuthUser::id), field("provider", &sdk::AuthUser::provider),
        field("email", &sdk::AuthUser::email), field("displayName", &sdk::AuthUser::displayName));
};

template <>
struct JsonFields<sdk::AuthTokens> {
    static constexpr auto list =
        std::make_tuple(field("accessToken", &sdk::AuthTokens::accessToken),
                        field("refreshToken", &sdk::AuthTokens::refreshToken),
                        field("user", &sdk::AuthTokens::user));
};

template <>
struct JsonFields<sdk::DeviceSummary> {
    using D = sdk::DeviceSummary;
    static constexpr auto list = std::make_tuple(
        field("id", &D::id), field("name", &D::name), field("platform", &D::platform),
        field("status", &D::status), field("pairingFingerprint", &D::pairingFingerprint),
        field("createdAt", &D::createdAt), field("lastSeenAt", &D::lastSeenAt),
        field("lastHost", &D::lastHost), field("lastControlPort", &D::lastControlPort),
        field("lastMediaPort", &D::lastMediaPort));
};

template <>
struct JsonFields<sdk::RelayTokenResponse> {
    using R = sdk::RelayTokenResponse;
    static constexpr auto list = std::make_tuple(field("token", &R::token), field("room", &R::room),
                                                 field("expiresInSeconds", &R::expiresInSeconds));
};

}  // namespace harrowlin::protocol::json

namespace harrowlin::sdk::detail {

// A JSON object whose members are the given strings.
protocol::Bytes stringObject(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members);

// Reads a whole body as T (a record, an array of records, or std::optional of one, where JSON
// null is absent). Throws protocol::DecodingError naming `root`.
template <class T>
T decodeJSON(std::string_view text, std::string_view root) {
    const boost::json::value document = protocol::json::parse(text, root);
    const protocol::json::Location at(root);
    if constexpr (protocol::json::IsOptional<T>::value) {
        if (document.is_null()) return std::nullopt;
        return protocol::json::decodeValue<typename T::value_type>(document, at);
    } else {
        return protocol::json::decodeValue<T>(document, at);
    }
}

}  // namespace harrowlin::sdk::detail
