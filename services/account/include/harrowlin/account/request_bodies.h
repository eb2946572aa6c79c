#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace harrowlin::account {

// A request the service will not act on; what() is the text of the 400 answer.
class BadRequest : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The JSON bodies of the operations, read strictly (required members present and of their type,
// unknown members ignored) and checked. Each throws BadRequest; they take any bytes.
namespace request_bodies {

struct Login {
    std::string provider;
    std::string token;
};
struct Refresh {
    std::string refreshToken;
};
struct NewDevice {
    std::string name;
    std::string platform;
    std::optional<std::string> pairingFingerprint;
};
struct Rename {
    std::string name;
};
struct Connection {
    std::string host;
    std::int64_t controlPort = 0;
    std::int64_t mediaPort = 0;
};
struct RelayToken {
    std::string fingerprint;
};

Login login(std::string_view body);
Refresh refresh(std::string_view body);
NewDevice newDevice(std::string_view body);
Rename rename(std::string_view body);
Connection connection(std::string_view body);
RelayToken relayToken(std::string_view body);

// 64 lowercase hexadecimal digits: the SHA-256 of a pairing secret.
bool isFingerprint(std::string_view text);
// A host name (letters, digits, "-" and "." in labels of at most 63) or an IPv4 or IPv6
// address, at most 253 characters.
bool isHost(std::string_view text);

}  // namespace request_bodies

}  // namespace harrowlin::account
