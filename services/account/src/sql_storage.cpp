// The account storage over either database: the schema, its migrations and every statement,
// written once in the SQL both SQLite and PostgreSQL understand.

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>

#include "harrowlin/account/account_storage.h"
#include "harrowlin/protocol/auth_crypto.h"
#include "harrowlin/protocol/pairing_secret.h"
#include "sql_connection.h"

namespace harrowlin::account {

namespace {

// Each version's statements, applied in order in one transaction; the database records the
// versions it has. A released version is never edited: a change is a new version.
const std::array<std::vector<std::string_view>, 2> kMigrations = {{
    {
        "CREATE TABLE users (id TEXT PRIMARY KEY, provider TEXT NOT NULL, subject TEXT NOT NULL, "
        "email TEXT, display_name TEXT, created_at BIGINT NOT NULL, UNIQUE (provider, subject))",
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, "
        "user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE, "
        "access_hash TEXT NOT NULL UNIQUE, access_expires_at BIGINT NOT NULL, "
        "refresh_hash TEXT NOT NULL UNIQUE, refresh_expires_at BIGINT NOT NULL, "
        "created_at BIGINT NOT NULL)",
        "CREATE INDEX sessions_user ON sessions (user_id)",
        "CREATE INDEX sessions_refresh_expiry ON sessions (refresh_expires_at)",
        // Refresh tokens already rotated away: presenting one again revokes its sign-in.
        "CREATE TABLE spent_refresh_tokens (hash TEXT PRIMARY KEY, "
        "session_id TEXT NOT NULL REFERENCES sessions (id) ON DELETE CASCADE)",
        "CREATE INDEX spent_refresh_tokens_session ON spent_refresh_tokens (session_id)",
        "CREATE TABLE devices (id TEXT PRIMARY KEY, "
        "user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE, name TEXT NOT NULL, "
        "platform TEXT NOT NULL, pairing_fingerprint TEXT UNIQUE, created_at BIGINT NOT NULL, "
        "last_seen_at BIGINT, last_host TEXT, last_control_port BIGINT, last_media_port BIGINT)",
        "CREATE INDEX devices_user ON devices (user_id)",
    },
    {
        // Each user's sign-ins in the order they began, so that the oldest can be ended; a
        // second is too coarse for that.
        "ALTER TABLE sessions ADD COLUMN sign_in_order BIGINT NOT NULL DEFAULT 0",
    },
}};

// Every device query selects or returns these columns in this order, and deviceFrom reads them by
// position 0 to 9, so both must change together.
constexpr std::string_view kDeviceColumns =
    "id, user_id, name, platform, pairing_fingerprint, created_at, last_seen_at, last_host, "
    "last_control_port, last_media_port";

// Used both for row ids and, in signIn, for a candidate id that is dropped when the user already
// exists.
std::string newId() {
    return protocol::hexString(protocol::AuthCrypto::randomNonce(16));
}

// Each column arrives as text. A NULL column (value() throws), text that is not a number, and a
// number out of the int64 range all end up as StorageError.
std::int64_t integer(const std::optional<std::string>& column) {
    try {
        return std::stoll(column.value());
    } catch (const std::exception&) {
        throw StorageError("the database gave \"" + column.value_or("NULL") +
                           "\" where a number belongs");
    }
}

// NULL becomes nullopt here instead of an error.
std::optional<std::int64_t> optionalInteger(const std::optional<std::string>& column) {
    if (!column) return std::nullopt;
    return integer(column);
}

// An absent text value is bound as SQL NULL.
SqlValue optionalText(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return *text;
}

// Expects the columns id, provider, email and display_name in that order. The first two must not
// be NULL.
User userFrom(const SqlRow& row) {
    return User{row.at(0).value(), row.at(1).value(), row.at(2), row.at(3)};
}

Device deviceFrom(const SqlRow& row) {
    Device device;
    device.id = row.at(0).value();
    device.userID = row.at(1).value();
    device.name = row.at(2).value();
    device.platform = row.at(3).value();
    device.pairingFingerprint = row.at(4);
    device.createdAt = integer(row.at(5));
    device.lastSeenAt = optionalInteger(row.at(6));
    device.lastHost = row.at(7);
    device.lastControlPort = optionalInteger(row.at(8));
    device.lastMediaPort = optionalInteger(row.at(9));
    return device;
}

std::optional<Device> firstDevice(const std::vector<SqlRow>& rows) {
    if (rows.empty()) return std::nullopt;
    return deviceFrom(rows.front());
}

// Every operation leases one pooled connection for as long as it runs. Operations that make
// several statements need to act as one run them inside a Transaction. The constructor runs
// migrate(), so an object only exists once the schema is current.
class SqlStorage final : public AccountStorage {
  public:
    // open_ is called lazily by lease() whenever the pool needs another connection, up to
    // kMaxConnections.
    SqlStorage(std::function<std::unique_ptr<SqlConnection>()> open,
               std::chrono::milliseconds timeout)
        : open_(std::move(open)), timeout_(timeout) {
        migrate();
    }

    // Upserts on (provider, subject). For a returning user the stored id and created_at stay, only
    // email and display name are replaced, and the newId() passed in goes unused. RETURNING gives
    // the stored row in both cases.
    User signIn(const std::string& provider, const std::string& subject,
                const std::optional<std::string>& email,
                const std::optional<std::string>& displayName, std::int64_t now) override {
        auto connection = lease();
        const auto rows = connection->query(
            "INSERT INTO users (id, provider, subject, email, display_name, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (provider, subject) DO UPDATE SET "
            "email = excluded.email, display_name = excluded.display_name "
            "RETURNING id, provider, email, display_name",
            {newId(), provider, subject, optionalText(email), optionalText(displayName), now});
        if (rows.empty()) throw StorageError("signing in stored no user");
        return userFrom(rows.front());
    }

    // In one write transaction this purges every user's sign-ins whose refresh token has expired,
    // adds the new one, then trims the user's others. Example: with maxSessions 3 the LIMIT is 2,
    // so the new sign-in plus the two others with the highest sign_in_order stay. With maxSessions
    // 0 or 1 the LIMIT is 0 and only the new one stays.
    void createSession(const std::string& userID, const TokenHashes& tokens, std::int64_t now,
                       std::size_t maxSessions) override {
        auto connection = lease();
        Transaction transaction(*connection);
        // Sign-ins whose refresh token has run out can never be used again.
        connection->query("DELETE FROM sessions WHERE refresh_expires_at <= ?1", {now});
        const std::string id = newId();
        // The first sign-in of a user gets order 1, because COALESCE turns the MAX over no rows
        // into 0.
        connection->query(
            "INSERT INTO sessions (id, user_id, access_hash, access_expires_at, refresh_hash, "
            "refresh_expires_at, created_at, sign_in_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
            "(SELECT COALESCE(MAX(sign_in_order), 0) + 1 FROM sessions WHERE user_id = ?2))",
            {id, userID, tokens.accessHash, tokens.accessExpiresAt, tokens.refreshHash,
             tokens.refreshExpiresAt, now});
        // The new sign-in stays; of the others, the latest keep their place.
        connection->query(
            "DELETE FROM sessions WHERE user_id = ?1 AND id <> ?2 AND id NOT IN "
            "(SELECT id FROM sessions WHERE user_id = ?1 AND id <> ?2 "
            "ORDER BY sign_in_order DESC LIMIT ?3)",
            {userID, id, static_cast<std::int64_t>(maxSessions > 0 ? maxSessions - 1 : 0)});
        // If any earlier statement threw, the Transaction destructor rolls back, so the purge, the
        // insert and the trim land together or not at all.
        transaction.commit();
    }

    // Expiry is strict: a token whose access_expires_at equals now is already refused.
    std::optional<User> userForAccessToken(const std::string& accessHash,
                                           std::int64_t now) override {
        auto connection = lease();
        const auto rows = connection->query(
            "SELECT u.id, u.provider, u.email, u.display_name FROM sessions s "
            "JOIN users u ON u.id = s.user_id WHERE s.access_hash = ?1 AND "
            "s.access_expires_at > ?2",
            {accessHash, now});
        if (rows.empty()) return std::nullopt;
        return userFrom(rows.front());
    }

    // Outcomes: the current unexpired token is replaced, and the old hash is recorded as spent
    // (Rotated). A hash never seen, or only seen on a session since deleted, gives unknown. A
    // spent hash deletes its session, and ON DELETE CASCADE removes that session's spent hashes
    // too (reused). An expired current token fails the UPDATE and is not spent, so it gives
    // unknown.
    std::variant<Rotated, RefreshRefused> rotate(const std::string& refreshHash,
                                                 const TokenHashes& next,
                                                 std::int64_t now) override {
        auto connection = lease();
        Transaction transaction(*connection);
        // One statement finds and replaces the current token, so that of two instances
        // presenting it at once only one rotates; the other sees a spent token.
        const auto rotated = connection->query(
            "UPDATE sessions SET access_hash = ?1, access_expires_at = ?2, refresh_hash = ?3, "
            "refresh_expires_at = ?4 WHERE refresh_hash = ?5 AND refresh_expires_at > ?6 "
            "RETURNING id, user_id",
            {next.accessHash, next.accessExpiresAt, next.refreshHash, next.refreshExpiresAt,
             refreshHash, now});
        if (!rotated.empty()) {
            // Recording the presented hash is what lets a later replay of it be recognized as
            // reuse.
            const std::string session = rotated.front().at(0).value();
            connection->query("INSERT INTO spent_refresh_tokens (hash, session_id) VALUES (?1, ?2)",
                              {refreshHash, session});
            const auto users = connection->query(
                "SELECT id, provider, email, display_name FROM users WHERE id = ?1",
                {rotated.front().at(1).value()});
            transaction.commit();
            if (users.empty()) throw StorageError("a sign-in without its user");
            return Rotated{userFrom(users.front())};
        }
        const auto spent = connection->query(
            "SELECT session_id FROM spent_refresh_tokens WHERE hash = ?1", {refreshHash});
        // Nothing is written on this path, so the open transaction is simply rolled back by the
        // destructor.
        if (spent.empty()) return RefreshRefused::unknown;
        // Someone holds a token that was already exchanged: whoever it is, the sign-in is no
        // longer the user's alone.
        connection->query("DELETE FROM sessions WHERE id = ?1", {spent.front().at(0).value()});
        // The commit makes the deletion stick before reused is reported.
        transaction.commit();
        return RefreshRefused::reused;
    }

    // The insert adds the device only while the user has fewer than maxDevices. It does nothing on
    // any unique conflict, such as a fingerprint that is already held. An empty result is then
    // told apart by looking up who holds the fingerprint. A NULL fingerprint never conflicts, and
    // `= NULL` matches no row, so for it an empty insert always comes down to the count.
    std::pair<Registration, std::optional<Device>> registerDevice(const Device& device,
                                                                  std::size_t maxDevices) override {
        auto connection = lease();
        // The insert and the look at who holds the fingerprint are apart: a device removed in
        // between makes the insert worth another try. The count is part of the insert, so that
        // only registrations at the same moment can pass the bound, each by one.
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Built once per process, so each call sends the same SQL text.
            static const std::string insert =
                "INSERT INTO devices (id, user_id, name, platform, pairing_fingerprint, "
                "created_at) SELECT CAST(?1 AS TEXT), CAST(?2 AS TEXT), CAST(?3 AS TEXT), "
                "CAST(?4 AS TEXT), CAST(?5 AS TEXT), CAST(?6 AS BIGINT) WHERE "
                "(SELECT COUNT(*) FROM devices WHERE user_id = ?2) < ?7 "
                "ON CONFLICT DO NOTHING RETURNING " +
                std::string(kDeviceColumns);
            const auto inserted = connection->query(
                insert, {newId(), device.userID, device.name, device.platform,
                         optionalText(device.pairingFingerprint), device.createdAt,
                         static_cast<std::int64_t>(maxDevices)});
            if (!inserted.empty()) return {Registration::created, deviceFrom(inserted.front())};
            static const std::string select = "SELECT " + std::string(kDeviceColumns) +
                                              " FROM devices WHERE pairing_fingerprint = ?1";
            const auto holder =
                connection->query(select, {optionalText(device.pairingFingerprint)});
            // No holder means either the user is at the limit or the holder went away between the
            // two statements. Example with maxDevices 5: a count of 5 gives limitReached, while a
            // count of 4 retries the insert.
            if (holder.empty()) {
                const auto count = connection->query(
                    "SELECT COUNT(*) FROM devices WHERE user_id = ?1", {device.userID});
                if (integer(count.at(0).at(0)) >= static_cast<std::int64_t>(maxDevices))
                    return {Registration::limitReached, {}};
                continue;
            }
            auto existing = deviceFrom(holder.front());
            if (existing.userID != device.userID) return {Registration::someoneElses, {}};
            return {Registration::alreadyYours, std::move(existing)};
        }
        // Reached only when all three attempts found the fingerprint taken and then free again.
        throw StorageError("the device's fingerprint kept changing hands");
    }

    // id breaks ties between devices created in the same second, so the order is stable.
    std::vector<Device> devices(const std::string& userID) override {
        auto connection = lease();
        static const std::string select = "SELECT " + std::string(kDeviceColumns) +
                                          " FROM devices WHERE user_id = ?1 "
                                          "ORDER BY created_at, id";
        const auto rows = connection->query(select, {userID});
        std::vector<Device> result;
        result.reserve(rows.size());
        for (const auto& row : rows) result.push_back(deviceFrom(row));
        return result;
    }

    // Limited to the user: another user's device with this fingerprint gives nullopt.
    std::optional<Device> deviceByFingerprint(const std::string& userID,
                                              const std::string& fingerprint) override {
        auto connection = lease();
        static const std::string select =
            "SELECT " + std::string(kDeviceColumns) +
            " FROM devices WHERE pairing_fingerprint = ?1 AND user_id = ?2";
        return firstDevice(connection->query(select, {fingerprint, userID}));
    }

    // id and user must both match, so an unknown id and another user's device both give nullopt.
    // deleteDevice and reportConnection keep the same rule.
    std::optional<Device> renameDevice(const std::string& userID, const std::string& id,
                                       const std::string& name) override {
        auto connection = lease();
        static const std::string update =
            "UPDATE devices SET name = ?1 WHERE id = ?2 AND user_id = ?3 RETURNING " +
            std::string(kDeviceColumns);
        return firstDevice(connection->query(update, {name, id, userID}));
    }

    // RETURNING id turns "a row was deleted" into a row the code can test for.
    bool deleteDevice(const std::string& userID, const std::string& id) override {
        auto connection = lease();
        return !connection
                    ->query("DELETE FROM devices WHERE id = ?1 AND user_id = ?2 RETURNING id",
                            {id, userID})
                    .empty();
    }

    std::optional<Device> reportConnection(const std::string& userID, const std::string& id,
                                           const std::string& host, std::int64_t controlPort,
                                           std::int64_t mediaPort, std::int64_t now) override {
        auto connection = lease();
        static const std::string update =
            "UPDATE devices SET last_host = ?1, last_control_port = ?2, last_media_port = ?3, "
            "last_seen_at = ?4 WHERE id = ?5 AND user_id = ?6 RETURNING " +
            std::string(kDeviceColumns);
        return firstDevice(
            connection->query(update, {host, controlPort, mediaPort, now, id, userID}));
    }

  private:
    // Rolls back unless committed.
    class Transaction {
      public:
        // The migration flag chooses beginMigration over beginWrite; for SQLite both send BEGIN
        // IMMEDIATE.
        explicit Transaction(SqlConnection& connection, bool migration = false)
            : connection_(connection) {
            if (migration) {
                connection_.beginMigration();
            } else {
                connection_.beginWrite();
            }
        }
        // Only StorageError is swallowed, so a destructor running during unwinding never throws
        // it.
        ~Transaction() {
            if (open_) {
                try {
                    connection_.query("ROLLBACK");
                } catch (const StorageError&) {
                    // The connection is gone; the database drops the transaction with it.
                }
            }
        }
        // open_ is cleared only after COMMIT succeeds, so a failed commit still rolls back in the
        // destructor.
        void commit() {
            connection_.query("COMMIT");
            open_ = false;
        }

      private:
        SqlConnection& connection_;
        bool open_ = true;
    };

    // Brings the schema up to the latest version; instances starting at once take turns.
    void migrate() {
        auto connection = lease();
        Transaction transaction(*connection, true);
        connection->query(
            "CREATE TABLE IF NOT EXISTS schema_migrations (version BIGINT PRIMARY KEY)");
        const auto rows = connection->query("SELECT MAX(version) FROM schema_migrations");
        // A new database has no rows, so MAX gives NULL and current is 0. Example: with current 1,
        // only kMigrations[1] runs and then version 2 is recorded.
        const std::int64_t current = optionalInteger(rows.at(0).at(0)).value_or(0);
        // A database migrated by a build that knows more versions is refused rather than used.
        if (current > static_cast<std::int64_t>(kMigrations.size())) {
            throw StorageError("the database's schema (version " + std::to_string(current) +
                               ") is newer than this program knows");
        }
        for (std::size_t version = current + 1; version <= kMigrations.size(); ++version) {
            for (const auto statement : kMigrations[version - 1]) connection->query(statement);
            connection->query("INSERT INTO schema_migrations (version) VALUES (?1)",
                              {static_cast<std::int64_t>(version)});
        }
        transaction.commit();
    }

    // A connection of the pool for one operation, given back when it ends. Each thread of the
    // server gets one of its own, so that reads run side by side.
    class Lease {
      public:
        Lease(SqlStorage& storage, std::unique_ptr<SqlConnection> connection)
            : storage_(storage), connection_(std::move(connection)) {}
        // The connection goes back to the pool even after a query threw, so later leases reuse it.
        ~Lease() { storage_.giveBack(std::move(connection_)); }
        // With copy deleted, no move is declared either, so lease() can return a Lease only
        // through C++17 guaranteed elision of `return Lease(...)`.
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        SqlConnection* operator->() const { return connection_.get(); }
        SqlConnection& operator*() const { return *connection_; }

      private:
        SqlStorage& storage_;
        std::unique_ptr<SqlConnection> connection_;
    };

    // Waits up to timeout_ for an idle connection or for room to open one, and prefers idle ones
    // (last returned, first reused). A slot is reserved in opened_ under the lock and the
    // connection is opened outside it, so a slow open does not hold up others. If the open throws,
    // the slot is freed and one waiter is woken.
    Lease lease() {
        std::unique_lock lock(mutex_);
        if (!available_.wait_for(lock, timeout_,
                                 [&] { return !idle_.empty() || opened_ < kMaxConnections; })) {
            throw StorageError("no database connection came free in time");
        }
        if (!idle_.empty()) {
            auto connection = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(connection));
        }
        ++opened_;
        lock.unlock();
        try {
            return Lease(*this, open_());
        } catch (...) {
            lock.lock();
            --opened_;
            available_.notify_one();
            throw;
        }
    }

    // Wakes one caller waiting in lease().
    void giveBack(std::unique_ptr<SqlConnection> connection) {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(connection));
        available_.notify_one();
    }

    // More callers than this wait for a connection instead of opening more.
    static constexpr std::size_t kMaxConnections = 8;

    const std::function<std::unique_ptr<SqlConnection>()> open_;
    const std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<SqlConnection>> idle_;
    // Counts connections opened and not failed. Pooled connections are never closed, so idle ones
    // plus leased ones always add up to this.
    std::size_t opened_ = 0;
};

}  // namespace

std::unique_ptr<AccountStorage> openStorage(const std::string& database,
                                            std::chrono::milliseconds timeout) {
    if (database.starts_with("postgresql://") || database.starts_with("postgres://")) {
        return std::make_unique<SqlStorage>(
            [database, timeout] { return openPostgres(database, timeout); }, timeout);
    }
    return std::make_unique<SqlStorage>(
        [database, timeout] { return openSqlite(database, timeout); }, timeout);
}

}  // namespace harrowlin::account
