#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace harrowlin::account {

// A signed-in person: one per provider identity (provider and the provider's own subject).
struct User {
    std::string id;
    std::string provider;
    std::optional<std::string> email;
    std::optional<std::string> displayName;

    bool operator==(const User&) const = default;
};

// A device of one user's registry. Times are Unix seconds.
struct Device {
    std::string id;
    std::string userID;
    std::string name;
    std::string platform;
    std::optional<std::string> pairingFingerprint;
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> lastSeenAt;
    std::optional<std::string> lastHost;
    std::optional<std::int64_t> lastControlPort;
    std::optional<std::int64_t> lastMediaPort;

    bool operator==(const Device&) const = default;
};

// A sign-in's token pair as stored: only the SHA-256 hashes of the tokens, never the tokens.
struct TokenHashes {
    std::string accessHash;
    std::int64_t accessExpiresAt = 0;
    std::string refreshHash;
    std::int64_t refreshExpiresAt = 0;
};

// What registering a device came to.
enum class Registration { created, alreadyYours, someoneElses, limitReached };

// What presenting a refresh token came to: the rotated sign-in's user, a token that was already
// rotated (its sign-in is now revoked), or one that is unknown or expired.
struct Rotated {
    User user;
};
enum class RefreshRefused { reused, unknown };

// A storage failure (database unreachable, a constraint the service did not expect): the request
// fails with 500/503 and the message is logged.
class StorageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Users, sign-ins and devices, kept so that a restart (or another instance on the same
// database) sees them all. Every operation is one short statement or transaction; each is safe to
// call from any thread, also at the same time as others.
class AccountStorage {
  public:
    virtual ~AccountStorage() = default;

    // The user of this provider identity, made on first sign-in; email and name follow the
    // provider's latest answer.
    virtual User signIn(const std::string& provider, const std::string& subject,
                        const std::optional<std::string>& email,
                        const std::optional<std::string>& displayName, std::int64_t now) = 0;
    // A new sign-in; beyond maxSessions of the user's, the oldest end.
    virtual void createSession(const std::string& userID, const TokenHashes& tokens,
                               std::int64_t now, std::size_t maxSessions) = 0;
    // The user whose unexpired access token has this hash.
    virtual std::optional<User> userForAccessToken(const std::string& accessHash,
                                                   std::int64_t now) = 0;
    // Replaces the sign-in's tokens when refreshHash is its current, unexpired refresh token. A
    // refresh token that was replaced before revokes its whole sign-in.
    virtual std::variant<Rotated, RefreshRefused> rotate(const std::string& refreshHash,
                                                         const TokenHashes& next,
                                                         std::int64_t now) = 0;

    // Registers the device unless its fingerprint is registered already or the user has
    // maxDevices devices.
    virtual std::pair<Registration, std::optional<Device>> registerDevice(
        const Device& device, std::size_t maxDevices) = 0;
    virtual std::vector<Device> devices(const std::string& userID) = 0;
    virtual std::optional<Device> deviceByFingerprint(const std::string& userID,
                                                      const std::string& fingerprint) = 0;
    // These find only the user's own devices: another user's device id is as good as unknown.
    virtual std::optional<Device> renameDevice(const std::string& userID, const std::string& id,
                                               const std::string& name) = 0;
    virtual bool deleteDevice(const std::string& userID, const std::string& id) = 0;
    virtual std::optional<Device> reportConnection(const std::string& userID, const std::string& id,
                                                   const std::string& host,
                                                   std::int64_t controlPort, std::int64_t mediaPort,
                                                   std::int64_t now) = 0;
};

// How long one statement may wait for the database (a lock another connection holds, a busy
// server) before it fails with StorageError.
inline constexpr std::chrono::milliseconds kDatabaseTimeout{5'000};

// The storage for --database: a postgresql:// (or postgres://) URL opens PostgreSQL, anything
// else is the path of an SQLite file, made private to the user (0600, its new folders 0700) with
// its folder when missing. Applies the schema migrations the database lacks. Throws StorageError.
std::unique_ptr<AccountStorage> openStorage(const std::string& database,
                                            std::chrono::milliseconds timeout = kDatabaseTimeout);

}  // namespace harrowlin::account
