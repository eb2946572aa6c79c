#include <libpq-fe.h>

#include <algorithm>

#include "harrowlin/account/account_storage.h"
#include "sql_connection.h"

namespace harrowlin::account {

namespace {

// Any number with which the service's instances agree to take turns migrating the schema.
constexpr std::int64_t kMigrationLock = 0x4861726f776c696e;  // "Harowlin"

// One PostgreSQL connection; a lost connection is opened again before the next statement.
class PostgresConnection final : public SqlConnection {
  public:
    PostgresConnection(std::string url, std::chrono::milliseconds timeout)
        : url_(std::move(url)), timeout_(timeout) {
        connect();
    }
    ~PostgresConnection() override { PQfinish(connection_); }

    std::vector<SqlRow> query(std::string_view sql,
                              std::initializer_list<SqlValue> parameters = {}) override {
        if (PQstatus(connection_) != CONNECTION_OK) {
            PQreset(connection_);
            if (PQstatus(connection_) != CONNECTION_OK) fail("reconnecting");
            boundWaits();
        }
        const std::string text = withDollarPlaceholders(sql);
        std::vector<std::string> values;
        std::vector<const char*> pointers;
        values.reserve(parameters.size());
        for (const auto& parameter : parameters) {
            if (const auto* number = std::get_if<std::int64_t>(&parameter)) {
                values.push_back(std::to_string(*number));
            } else if (const auto* string = std::get_if<std::string>(&parameter)) {
                values.push_back(*string);
            } else {
                values.emplace_back();
            }
        }
        std::size_t index = 0;
        for (const auto& parameter : parameters) {
            pointers.push_back(std::holds_alternative<std::nullptr_t>(parameter)
                                   ? nullptr
                                   : values[index].c_str());
            ++index;
        }
        PGresult* result =
            PQexecParams(connection_, text.c_str(), static_cast<int>(pointers.size()), nullptr,
                         pointers.data(), nullptr, nullptr, 0);
        const auto status = PQresultStatus(result);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            const std::string why = PQresultErrorMessage(result);
            PQclear(result);
            throw StorageError("PostgreSQL: " + why + " in \"" + std::string(sql.substr(0, 60)) +
                               "\"");
        }
        std::vector<SqlRow> rows;
        const int rowCount = PQntuples(result);
        const int columns = PQnfields(result);
        rows.reserve(rowCount);
        for (int r = 0; r < rowCount; ++r) {
            SqlRow row(columns);
            for (int c = 0; c < columns; ++c) {
                if (PQgetisnull(result, r, c)) continue;
                row[c] = std::string(PQgetvalue(result, r, c), PQgetlength(result, r, c));
            }
            rows.push_back(std::move(row));
        }
        PQclear(result);
        return rows;
    }

    void beginWrite() override { query("BEGIN"); }
    void beginMigration() override {
        query("BEGIN");
        query("SELECT pg_advisory_xact_lock(?1)", {kMigrationLock});
    }

  private:
    void connect() {
        // Connecting waits as long as a statement may, unless the URL says otherwise; the URL
        // comes later and overrides what comes before it.
        const std::string seconds =
            std::to_string(std::max<std::int64_t>(2, (timeout_.count() + 999) / 1000));
        const char* keywords[] = {"connect_timeout", "dbname", nullptr};
        const char* values[] = {seconds.c_str(), url_.c_str(), nullptr};
        connection_ = PQconnectdbParams(keywords, values, 1);
        if (PQstatus(connection_) != CONNECTION_OK) {
            const std::string why = PQerrorMessage(connection_);
            PQfinish(connection_);
            connection_ = nullptr;
            // The URL may hold a password: only the database's own words are repeated.
            throw StorageError("cannot connect to PostgreSQL: " + why);
        }
        try {
            boundWaits();
        } catch (...) {
            PQfinish(connection_);
            connection_ = nullptr;
            throw;
        }
    }

    // A statement that waits for a lock, or runs, longer than the time-out fails instead of
    // holding its caller. Set again on every new session (PQreset starts one).
    void boundWaits() {
        const std::string milliseconds = std::to_string(timeout_.count());
        for (const std::string setting : {"lock_timeout", "statement_timeout"}) {
            PGresult* result =
                PQexec(connection_, ("SET " + setting + " = " + milliseconds).c_str());
            const bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
            PQclear(result);
            if (!done) fail("setting " + setting);
        }
    }

    [[noreturn]] void fail(std::string_view what) const {
        throw StorageError("PostgreSQL " + std::string(what) + ": " + PQerrorMessage(connection_));
    }

    // The statements are written with SQLite's ?N; PostgreSQL numbers them $N.
    static std::string withDollarPlaceholders(std::string_view sql) {
        std::string text(sql);
        for (char& c : text) {
            if (c == '?') c = '$';
        }
        return text;
    }

    std::string url_;
    const std::chrono::milliseconds timeout_;
    PGconn* connection_ = nullptr;
};

}  // namespace

std::unique_ptr<SqlConnection> openPostgres(const std::string& url,
                                            std::chrono::milliseconds timeout) {
    return std::make_unique<PostgresConnection>(url, timeout);
}

}  // namespace harrowlin::account
