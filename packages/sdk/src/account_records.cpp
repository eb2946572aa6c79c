#include "harrowlin/sdk/account_records.h"

#include "account_json.h"
#include "harrowlin/sdk/account_service_error.h"

namespace harrowlin::sdk {

namespace detail {

protocol::Bytes stringObject(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
    protocol::Bytes out;
    protocol::json::JsonWriter writer(out);
    writer.beginObject();
    for (const auto& [key, value] : members) {
        writer.key(key);
        writer.string(value);
    }
    writer.endObject();
    return out;
}

}  // namespace detail

namespace {
template <class Record>
constexpr std::string_view recordName();
template <>
constexpr std::string_view recordName<AuthUser>() {
    return "AuthUser";
}
template <>
constexpr std::string_view recordName<AuthTokens>() {
    return "AuthTokens";
}
template <>
constexpr std::string_view recordName<DeviceSummary>() {
    return "DeviceSummary";
}
template <>
constexpr std::string_view recordName<RelayTokenResponse>() {
    return "RelayTokenResponse";
}
}  // namespace

template <class Record>
std::string encodeRecord(const Record& record) {
    protocol::Bytes out;
    protocol::json::JsonWriter writer(out);
    protocol::json::encodeValue(record, writer, protocol::json::Location(recordName<Record>()));
    return std::string(out.begin(), out.end());
}

template <class Record>
Record decodeRecord(std::string_view json) {
    return detail::decodeJSON<Record>(json, recordName<Record>());
}

template std::string encodeRecord(const AuthUser&);
template std::string encodeRecord(const AuthTokens&);
template std::string encodeRecord(const DeviceSummary&);
template std::string encodeRecord(const RelayTokenResponse&);
template AuthUser decodeRecord(std::string_view);
template AuthTokens decodeRecord(std::string_view);
template DeviceSummary decodeRecord(std::string_view);
template RelayTokenResponse decodeRecord(std::string_view);

AccountServiceError::AccountServiceError(const char* errorName, Case kind, int status,
                                         protocol::Bytes body, std::string text)
    : std::runtime_error([&] {
          std::string what(errorName);
          switch (kind) {
              case Case::http:
                  return what + ": http " + std::to_string(status);
              case Case::transport:
                  return what + ": transport: " + text;
              case Case::decoding:
                  return what + ": decoding: " + text;
              case Case::invalidPairingCode:
                  return what + ": invalid pairing code";
          }
          return what;
      }()),
      kind_(kind),
      status_(status),
      body_(std::move(body)),
      text_(std::move(text)) {}

}  // namespace harrowlin::sdk
