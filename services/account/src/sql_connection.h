#pragma once

// The one thing the two databases differ in: how a statement is sent. The account logic and its
// SQL (sql_storage.cpp) are written once over this.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace harrowlin::account {

// A statement parameter: NULL, an integer or a text.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;
// One result row, each column as text (NULL as nothing).
using SqlRow = std::vector<std::optional<std::string>>;

// One open database connection, used by one thread at a time (SqlStorage lends it out).
class SqlConnection {
  public:
    virtual ~SqlConnection() = default;

    // Runs one statement whose parameters are written ?1, ?2, ... and returns its rows.
    // Throws StorageError with the database's message.
    virtual std::vector<SqlRow> query(std::string_view sql,
                                      std::initializer_list<SqlValue> parameters = {}) = 0;
    // Starts a transaction that will write: it waits for other writers up front rather than
    // failing half-way.
    virtual void beginWrite() = 0;
    // Starts a transaction that no other connection's migration runs beside.
    virtual void beginMigration() = 0;
};

// Each statement waits at most `timeout` for the database and then fails with StorageError.
std::unique_ptr<SqlConnection> openSqlite(const std::string& path,
                                          std::chrono::milliseconds timeout);
std::unique_ptr<SqlConnection> openPostgres(const std::string& url,
                                            std::chrono::milliseconds timeout);

}  // namespace harrowlin::account
