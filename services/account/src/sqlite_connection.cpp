/*
 * Implements SqlConnection over one SQLite file. The constructor creates any missing parent
 * folders and the file with owner-only permissions before SQLite opens it, then sets a busy
 * timeout, write-ahead logging, NORMAL sync and foreign keys. query() prepares each distinct SQL
 * text once, caches it in statements_, binds ?1, ?2, ... in order and returns every column as
 * text. The handle is opened with NOMUTEX, so one thread at a time may use it. beginWrite and
 * beginMigration both begin IMMEDIATE transactions.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "harrowlin/account/account_storage.h"
#include "sql_connection.h"

namespace harrowlin::account {

namespace {

// An SQLite file in write-ahead-log mode, its statements prepared once and kept.
class SqliteConnection final : public SqlConnection {
  public:
    // By the time sqlite3_open_v2 runs, the file already exists with mode 0600, so SQLite does not
    // create it with its own default mode.
    SqliteConnection(const std::string& path, std::chrono::milliseconds timeout) {
        makeParentFolder(path);
        createPrivately(path);
        const int opened = sqlite3_open_v2(
            path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
            nullptr);
        if (opened != SQLITE_OK) {
            // SQLite may hand back a handle even on failure: its message is preferred, and the
            // handle is closed either way.
            const std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(opened);
            sqlite3_close(db_);
            throw StorageError("cannot open the database \"" + path + "\": " + why);
        }
        // Another connection's write waits its turn, for a while, instead of failing at once.
        sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
        // When a constructor throws, the destructor does not run, so close() must be called here
        // to release the handle and any prepared statements.
        try {
            query("PRAGMA journal_mode = WAL");
            query("PRAGMA synchronous = NORMAL");
            query("PRAGMA foreign_keys = ON");
        } catch (...) {
            close();
            throw;
        }
    }
    ~SqliteConnection() override { close(); }

    // The cached statement may still hold the previous call's state, so it is reset and its
    // bindings cleared first. SQLITE_TRANSIENT makes SQLite copy each text. NULL columns stay
    // nullopt, and other types are read through sqlite3_column_text, so integers come back as
    // decimal text.
    std::vector<SqlRow> query(std::string_view sql,
                              std::initializer_list<SqlValue> parameters = {}) override {
        sqlite3_stmt* statement = prepared(sql);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        int index = 1;
        for (const auto& parameter : parameters) {
            int bound = SQLITE_OK;
            if (const auto* number = std::get_if<std::int64_t>(&parameter)) {
                bound = sqlite3_bind_int64(statement, index, *number);
            } else if (const auto* text = std::get_if<std::string>(&parameter)) {
                bound = sqlite3_bind_text(statement, index, text->data(),
                                          static_cast<int>(text->size()), SQLITE_TRANSIENT);
            } else {
                bound = sqlite3_bind_null(statement, index);
            }
            if (bound != SQLITE_OK) fail(sql);
            ++index;
        }
        std::vector<SqlRow> rows;
        for (;;) {
            const int step = sqlite3_step(statement);
            if (step == SQLITE_DONE) break;
            if (step != SQLITE_ROW) {
                // Resetting here leaves the cached statement ready for its next use before fail()
                // throws.
                sqlite3_reset(statement);
                fail(sql);
            }
            const int columns = sqlite3_column_count(statement);
            SqlRow row(columns);
            for (int c = 0; c < columns; ++c) {
                if (sqlite3_column_type(statement, c) == SQLITE_NULL) continue;
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
                row[c] = std::string(text, sqlite3_column_bytes(statement, c));
            }
            rows.push_back(std::move(row));
        }
        sqlite3_reset(statement);
        return rows;
    }

    // IMMEDIATE takes the write lock at BEGIN, where the busy timeout applies, rather than at the
    // first write.
    void beginWrite() override { query("BEGIN IMMEDIATE"); }
    void beginMigration() override { query("BEGIN IMMEDIATE"); }

  private:
    // Example "/var/lib/x/db.sqlite": the last slash is at index 10, so "/var", "/var/lib" and
    // "/var/lib/x" are made in turn; "data/db" makes only "data". A folder that already exists
    // keeps its mode.
    static void makeParentFolder(const std::string& path) {
        const auto slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return;
        // Each missing folder on the way, private to the user: the file holds sign-ins.
        for (auto at = path.find('/', 1); at != std::string::npos && at <= slash;
             at = path.find('/', at + 1)) {
            const std::string folder = path.substr(0, at);
            if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
                throw StorageError("cannot make the folder \"" + folder +
                                   "\": " + std::strerror(errno));
            }
        }
    }

    // Makes the file, when missing, readable by its owner only: it holds sign-ins. SQLite gives
    // its -wal and -shm files the database file's mode. Never opens what could block (a FIFO).
    static void createPrivately(const std::string& path) {
        // The 0600 mode applies only when the file is created, and the umask can narrow it
        // further. O_NONBLOCK keeps open from hanging on a FIFO, which fstat then rejects as not a
        // regular file.
        const int fd =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0) {
            throw StorageError("cannot open the database \"" + path +
                               "\": " + std::strerror(errno));
        }
        struct stat status {};
        const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
        ::close(fd);
        if (!regular) throw StorageError("the database \"" + path + "\" is not a regular file");
    }

    // Keyed by SQL text, so each distinct text is prepared once per connection and kept until
    // close().
    sqlite3_stmt* prepared(std::string_view sql) {
        if (auto found = statements_.find(sql); found != statements_.end()) return found->second;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                               SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
            fail(sql);
        }
        statements_.emplace(std::string(sql), statement);
        return statement;
    }

    // Only the first 60 characters of the SQL go into the message.
    [[noreturn]] void fail(std::string_view sql) const {
        throw StorageError("SQLite: " + std::string(sqlite3_errmsg(db_)) + " in \"" +
                           std::string(sql.substr(0, 60)) + "\"");
    }

    // Statements are finalized before the handle is closed, since SQLite will not close a handle
    // that still has statements. Closing a null handle does nothing.
    void close() {
        for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
        statements_.clear();
        sqlite3_close(db_);
        db_ = nullptr;
    }

    sqlite3* db_ = nullptr;
    // Looked up by the statement's text without copying it.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    // std::equal_to<> together with TextHash::is_transparent lets find() take a string_view
    // without building a std::string.
    std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements_;
};

}  // namespace

std::unique_ptr<SqlConnection> openSqlite(const std::string& path,
                                          std::chrono::milliseconds timeout) {
    return std::make_unique<SqliteConnection>(path, timeout);
}

}  // namespace harrowlin::account
