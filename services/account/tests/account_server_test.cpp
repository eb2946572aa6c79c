// The server's own bounds, in process with short time-outs and small limits: slow, silent and
// too many clients, strangers trying to sign in, a database that another connection holds, users
// with too many devices or sign-ins, and the HTTP details a client relies on.

#include "harrowlin/account/account_server.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "address_limits.h"
#include "database_pool.h"
#include "fake_providers.h"
#include "harrowlin/account/account_storage.h"
#include "harrowlin/account/identity_providers.h"
#include "harrowlin/core/async.h"
#include "harrowlin/program/connection_count.h"
#include "harrowlin/sdk/auth_client.h"
#include "harrowlin/sdk/device_registry_client.h"
#include "harrowlin/testing/io_runner.h"
#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/wait_until.h"
#include "postgres_server.h"

namespace harrowlin::account {
namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace connection_count = program::connection_count;
using testing::FakeProviders;

// What came back for a request: status 0 when the connection closed without an answer.
struct Answer {
    int status = 0;
    std::string body;
    http::fields fields;
};

// One client connection from a loopback address of the test's choosing, speaking HTTP/1.1 as a
// browser does: a request, then its answer, again and again on the same connection.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port, const std::string& from = "127.0.0.1") : socket_(io_) {
        socket_.open(tcp::v4());
        socket_.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
        socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        // A server that never answers fails the test instead of hanging it.
        const timeval limit{30, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    void write(const std::string& text) {
        boost::system::error_code ignored;
        boost::asio::write(socket_, boost::asio::buffer(text), ignored);
    }

    // The next answer on the connection; the answer to a HEAD request has no body to read.
    Answer read(bool head = false) {
        http::response_parser<http::string_body> parser;
        parser.skip(head);
        boost::system::error_code ec;
        http::read(socket_, buffer_, parser, ec);
        if (ec) return {};
        auto& response = parser.get();
        return {static_cast<int>(response.result_int()), response.body(), response.base()};
    }

    Answer exchange(const std::string& text, bool head = false) {
        write(text);
        return read(head);
    }

    // Waits until the server closes the connection; false when data came instead.
    bool closedByServer() {
        char byte;
        boost::system::error_code ec;
        const auto n = socket_.read_some(boost::asio::buffer(&byte, 1), ec);
        return n == 0 && ec;
    }

  private:
    boost::asio::io_context io_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// A request's text, with a JSON body when there is one.
std::string request(const std::string& method, const std::string& target,
                    const std::string& body = {}, const std::string& headers = {}) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers;
    if (!body.empty() || method == "POST") {
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
    }
    return text + "\r\n" + body;
}

std::string signInBody(const std::string& code) {
    return R"({"provider":"github","token":")" + code + R"("})";
}

ProviderSettings settingsFor(const FakeProviders& providers) {
    ProviderSettings settings;
    settings.gitHubClientID = FakeProviders::kGitHubClientId;
    settings.githubClientSecret = FakeProviders::kGitHubSecret;
    settings.githubTokenURL = providers.baseURL() + "/login/oauth/access_token";
    settings.githubApiURL = providers.baseURL() + "/api";
    settings.googleClientID = FakeProviders::kGoogleClientId;
    settings.googleKeysURL = providers.baseURL() + "/oauth2/v3/certs";
    return settings;
}

std::string pairingCode(int n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
}

// The status of the error an operation throws; a test failure when it succeeds.
template <class T>
int refusal(asio::awaitable<T> operation) {
    try {
        blockingWait(std::move(operation));
    } catch (const sdk::AccountServiceError& error) {
        return error.status();
    }
    ADD_FAILURE() << "the operation succeeded";
    return 0;
}

// The server in this process over a database of the test's choosing, with GitHub played by the
// test.
class ServerFixture {
  protected:
    ~ServerFixture() {
        if (server_) server_->stop();
    }

    void startServer(AccountLimits limits, const std::string& database,
                     std::chrono::milliseconds databaseTimeout = kDatabaseTimeout) {
        storage_ = openStorage(database, databaseTimeout);
        AccountConfig config;
        config.limits = limits;
        server_.emplace(runner_.io, config, *storage_, providers_);
        port_ = server_->start();
    }

    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

    sdk::AuthTokens signIn(std::int64_t id, const std::string& login) {
        const std::string code = login + "-" + std::to_string(++codes_);
        fake_.addGitHubCode(code, {id, login, "Name of " + login, login + "@example.com"});
        return blockingWait(sdk::AuthClient(baseURL(), session_).login("github", code));
    }

    sdk::DeviceRegistryClient devices(const sdk::AuthTokens& tokens) const {
        return sdk::DeviceRegistryClient(baseURL(), tokens.accessToken, session_);
    }

    testing::TemporaryDirectory directory_;
    FakeProviders fake_;
    IdentityProviders providers_{settingsFor(fake_)};
    testing::IoRunner runner_;
    std::unique_ptr<AccountStorage> storage_;
    std::optional<AccountServer> server_;
    std::uint16_t port_ = 0;
    std::shared_ptr<sdk::HttpSession> session_ = std::make_shared<sdk::HttpSession>();
    int codes_ = 0;
};

class AccountServerTest : public ::testing::Test, public ServerFixture {
  protected:
    void start(AccountLimits limits) { startServer(limits, directory_ / "account.sqlite"); }
};

// How long the server keeps a connection on which the client wrote `sent` and then nothing.
Clock::duration heldFor(std::uint16_t port, const std::string& sent) {
    RawClient client(port);
    if (!sent.empty()) client.write(sent);
    const auto start = Clock::now();
    client.closedByServer();
    return Clock::now() - start;
}

TEST_F(AccountServerTest, SlowAndSilentClientsAreClosed) {
    AccountLimits limits;
    limits.idleTimeout = limits.requestTimeout = std::chrono::milliseconds(300);
    start(limits);
    for (const std::string& sent :
         {std::string(), std::string("GET /auth/me HTTP/1.1\r\nHost: x\r\n"),
          std::string("POST /auth/refresh HTTP/1.1\r\nHost: x\r\n"
                      "Content-Type: application/json\r\n"
                      "Content-Length: 100\r\n\r\n{\"refresh"),
          // One whole request, answered; then nothing more.
          std::string("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")}) {
        EXPECT_LT(heldFor(port_, sent), std::chrono::seconds(3)) << sent;
    }
}

TEST_F(AccountServerTest, ASilentConnectionClosesBeforeAnUnfinishedRequest) {
    AccountLimits limits;
    limits.idleTimeout = std::chrono::milliseconds(200);
    limits.requestTimeout = std::chrono::minutes(2);
    start(limits);
    RawClient midRequest(port_);
    midRequest.write("GET /nothing HTTP/1.1\r\n");
    RawClient silent(port_);
    RawClient answered(port_);
    EXPECT_EQ(answered.exchange(request("GET", "/nothing")).status, 404);
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_TRUE(answered.closedByServer());
    // Begun before the silent one came, it is still there after the silent one went.
    EXPECT_EQ(midRequest.exchange("Host: x\r\n\r\n").status, 404);
}

TEST_F(AccountServerTest, ConnectionsAreBoundedInAllAndPerAddress) {
    AccountLimits limits;
    limits.maxConnections = 3;
    limits.maxConnectionsPerAddress = 2;
    limits.idleTimeout = std::chrono::minutes(2);
    start(limits);
    const auto ask = [](RawClient& client) {
        return client.exchange(request("GET", "/nothing")).status;
    };
    auto first = std::make_unique<RawClient>(port_, "127.0.0.1");
    RawClient second(port_, "127.0.0.1");
    RawClient third(port_, "127.0.0.1");
    RawClient other(port_, "127.0.0.2");
    RawClient fourth(port_, "127.0.0.3");
    EXPECT_EQ(ask(*first), 404);
    EXPECT_EQ(ask(second), 404);
    EXPECT_EQ(ask(third), 0) << "a third from one address";
    EXPECT_EQ(ask(other), 404);
    EXPECT_EQ(ask(fourth), 0) << "a fourth in all";
    // A connection that ends makes room for another.
    first.reset();
    EXPECT_TRUE(testing::waitUntil([&] {
        RawClient again(port_, "127.0.0.1");
        return ask(again) == 404;
    }));
    EXPECT_EQ(ask(second), 404);
    EXPECT_EQ(ask(other), 404);
}

TEST_F(AccountServerTest, StrangersCannotShutSignInForOthers) {
    AccountLimits limits;
    limits.loginAttemptsPerMinute = 1;
    limits.maxTrackedAddresses = 50;
    start(limits);
    const auto signIn = [&](const std::string& from, const std::string& body) {
        RawClient client(port_, from);
        return client.exchange(request("POST", "/auth/login", body)).status;
    };
    // More addresses than the table holds, each using its minute.
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(signIn("127.0.1." + std::to_string(i), signInBody("wrong")), 401) << i;
    EXPECT_EQ(signIn("127.0.1.59", signInBody("wrong")), 429);

    // A newcomer is still let in.
    fake_.addGitHubCode("newcomer", {1, "new", "New", "new@example.com"});
    EXPECT_EQ(signIn("127.0.2.1", signInBody("newcomer")), 200);

    // Bodies that are no sign-in cost nothing of the address's minute.
    for (const std::string& body :
         {std::string(R"({"provider":"github")"), std::string(R"({"provider":"x","token":"t"})"),
          std::string(R"({"token":"t"})")}) {
        EXPECT_EQ(signIn("127.0.3.1", body), 400) << body;
    }
    fake_.addGitHubCode("after-garbage", {2, "real", "Real", "real@example.com"});
    EXPECT_EQ(signIn("127.0.3.1", signInBody("after-garbage")), 200);
    EXPECT_EQ(signIn("127.0.3.1", signInBody("wrong")), 429);
}

TEST(AddressLimitsTest, AnIPv6ClientIsCountedByItsNetwork) {
    const std::vector<std::pair<std::string, std::string>> same = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff"},
        {"2001:db8:1:2:a:b:c:d", "2001:0db8:0001:0002::"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
    };
    for (const auto& [a, b] : same) {
        EXPECT_EQ(connection_count::groupOf(a), connection_count::groupOf(b)) << a << " " << b;
    }
    const std::vector<std::pair<std::string, std::string>> apart = {
        {"2001:db8:1:2::1", "2001:db8:1:3::1"},
        {"192.0.2.7", "192.0.2.8"},
        {"::1", "::2:0:0:0:1"},
    };
    for (const auto& [a, b] : apart) {
        EXPECT_NE(connection_count::groupOf(a), connection_count::groupOf(b)) << a << " " << b;
    }

    SignInLimit limit(100);
    EXPECT_TRUE(limit.allow("2001:db8:1:2::1", 2));
    EXPECT_TRUE(limit.allow("2001:db8:1:2::2", 2));
    EXPECT_FALSE(limit.allow("2001:db8:1:2:8000::9", 2));
    EXPECT_TRUE(limit.allow("2001:db8:1:3::1", 2));
}

TEST_F(AccountServerTest, HttpDetailsAClientReliesOn) {
    start({});
    RawClient client(port_);
    // HEAD is answered as GET without the body, and the connection goes on in step.
    for (const std::string target : {"/auth/me", "/auth/login"}) {
        const auto head = client.exchange(request("HEAD", target), true);
        EXPECT_EQ(head.status, target == "/auth/me" ? 401 : 405) << target;
        EXPECT_NE(head.fields[http::field::content_length], "0") << target;
        EXPECT_EQ(client.exchange(request("GET", "/nothing")).status, 404) << target;
    }

    const auto tokens = signIn(3, "detail");
    const std::string bearer = "Authorization: Bearer " + tokens.accessToken + "\r\n";
    EXPECT_EQ(client.exchange(request("GET", "/auth/me", {}, bearer)).status, 200);
    struct Case {
        std::string what, text;
        int status;
    };
    const std::vector<Case> cases = {
        {"two Authorization headers", request("GET", "/auth/me", {}, bearer + bearer), 400},
        {"two Host headers", request("GET", "/auth/me", {}, bearer + "Host: y\r\n"), 400},
        {"an escaped slash", request("GET", "/auth%2fme", {}, bearer), 404},
        {"an escaped slash in capitals", request("GET", "/auth%2Fme", {}, bearer), 404},
        {"a media type with more after it",
         "POST /auth/refresh HTTP/1.1\r\nHost: x\r\nContent-Type: application/json garbage\r\n"
         "Content-Length: 2\r\n\r\n{}",
         415},
        {"a media type with parameters",
         "POST /auth/refresh HTTP/1.1\r\nHost: x\r\nContent-Type: application/json ; "
         "charset=utf-8\r\nContent-Length: 20\r\n\r\n{\"refreshToken\":\"x\"}",
         401},
    };
    for (const auto& c : cases) {
        RawClient one(port_);
        const auto answer = one.exchange(c.text);
        EXPECT_EQ(answer.status, c.status) << c.what;
        boost::system::error_code ec;
        const auto body = boost::json::parse(answer.body, ec);
        EXPECT_TRUE(!ec && body.is_object() && body.as_object().contains("error")) << c.what;
    }
}

TEST(DatabasePoolTest, AFullQueueRefusesAtOnce) {
    testing::IoRunner runner(2);
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    const auto blocked = [&] {
        started.set_value();
        released.wait();
        return 1;
    };
    DatabasePool pool(1, 1, std::chrono::minutes(1));
    auto first = asio::co_spawn(runner.io, pool.run(blocked), asio::use_future);
    started.get_future().wait();
    auto second = asio::co_spawn(runner.io, pool.run([] { return 2; }), asio::use_future);
    // Refused at once, not queued.
    EXPECT_THROW(pool.run([] { return 3; }), DatabaseBusy);
    release.set_value();
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(second.get(), 2);
    // The queue has room again.
    EXPECT_EQ(asio::co_spawn(runner.io, pool.run([] { return 4; }), asio::use_future).get(), 4);
}

TEST(DatabasePoolTest, ACallThatWaitedTooLongIsRefusedInsteadOfRunLate) {
    // One thread, so that the calls reach the pool in the order they are made.
    testing::IoRunner runner(1);
    DatabasePool pool(1, 1, std::chrono::milliseconds(100));
    const auto slow = [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return 1;
    };
    for (int attempt = 0;; ++attempt) {
        auto first = asio::co_spawn(runner.io, pool.run(slow), asio::use_future);
        auto second = asio::co_spawn(runner.io, pool.run([] { return 2; }), asio::use_future);
        try {
            first.get();
        } catch (const DatabaseBusy&) {
            // The first itself reached its thread too late: a machine this busy gets another try.
            ASSERT_LT(attempt, 10);
            second.wait();
            continue;
        }
        // It waited behind the first for longer than a call may.
        EXPECT_THROW(second.get(), DatabaseBusy);
        break;
    }
}

TEST(AccountStorageFilesTest, TheSqliteFileIsPrivateWhereverItIsMade) {
    testing::TemporaryDirectory directory;
    const std::string shared = directory / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    const auto modeOf = [](const std::string& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_mode & 07777;
    };
    for (const std::string& file :
         {shared + "/account.sqlite", directory / "new/deeper/a.sqlite"}) {
        const auto storage = openStorage(file);
        // A write, so that the write-ahead log and its index are there.
        storage->signIn("github", "1", std::nullopt, std::nullopt, 0);
        for (const std::string suffix : {"", "-wal", "-shm"}) {
            EXPECT_EQ(modeOf(file + suffix), 0600u) << file + suffix;
        }
    }
    EXPECT_EQ(modeOf(directory / "new"), 0700u);
    EXPECT_EQ(modeOf(directory / "new/deeper"), 0700u);
    // A FIFO is no database, and opening it waits for no writer.
    const std::string fifo = directory / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(openStorage(fifo), StorageError);
}

// Both databases: a database that another connection holds, and the bounds of each user's lists.
class AccountDatabaseTest : public ::testing::TestWithParam<std::string>, public ServerFixture {
  public:
    void SetUp() override {
        if (GetParam() == "postgres") {
            if (const auto why = testing::PostgresServer::unavailable()) GTEST_SKIP() << *why;
            database_ = testing::PostgresServer::shared().newDatabase();
        } else {
            database_ = directory_ / "account.sqlite";
        }
    }

    // Holds what a write of a device needs, from another connection, until released: SQLite's
    // one write lock, PostgreSQL's lock on the devices table (its other tables stay free).
    class HeldDatabase {
      public:
        explicit HeldDatabase(const std::string& database) {
            if (database.starts_with("postgresql://")) {
                postgres_ = PQconnectdb(database.c_str());
                exec("BEGIN");
                exec("LOCK TABLE devices IN EXCLUSIVE MODE");
            } else {
                EXPECT_EQ(sqlite3_open(database.c_str(), &sqlite_), SQLITE_OK);
                exec("BEGIN IMMEDIATE");
            }
        }
        ~HeldDatabase() {
            release();
            if (postgres_) PQfinish(postgres_);
            if (sqlite_) sqlite3_close(sqlite_);
        }
        void release() {
            if (held_) exec("ROLLBACK");
            held_ = false;
        }
        // How many other connections wait for the lock; nothing where the database cannot say.
        std::optional<int> waiting() {
            if (!postgres_) return std::nullopt;
            // Statistics are read once per transaction, and this connection is inside one.
            PQclear(PQexec(postgres_, "SELECT pg_stat_clear_snapshot()"));
            PGresult* result = PQexec(postgres_,
                                      "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                      "current_database() AND wait_event_type = 'Lock'");
            const int count = std::atoi(PQgetvalue(result, 0, 0));
            PQclear(result);
            return count;
        }

      private:
        void exec(const std::string& sql) {
            if (postgres_) {
                PGresult* result = PQexec(postgres_, sql.c_str());
                EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(postgres_);
                PQclear(result);
            } else {
                EXPECT_EQ(sqlite3_exec(sqlite_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
                    << sqlite3_errmsg(sqlite_);
            }
        }

        PGconn* postgres_ = nullptr;
        sqlite3* sqlite_ = nullptr;
        bool held_ = true;
    };

    // Registers a device through a connection of its own; the status.
    int registerDevice(const sdk::AuthTokens& tokens, int n) {
        RawClient client(port_);
        const auto body = R"({"name":"Desk","platform":"linux","pairingFingerprint":")" +
                          std::string(64 - pairingCode(n).size(), '0') + pairingCode(n) + "\"}";
        return client
            .exchange(request("POST", "/devices", body,
                              "Authorization: Bearer " + tokens.accessToken + "\r\n"))
            .status;
    }

    std::string database_;
};

TEST_P(AccountDatabaseTest, AHeldDatabaseHoldsOnlyTheCallsThatNeedIt) {
    startServer({}, database_, std::chrono::minutes(2));
    const auto tokens = signIn(1, "held");
    HeldDatabase held(database_);

    constexpr int kWriters = 4;
    std::atomic<int> finished = 0;
    std::vector<std::future<int>> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.push_back(std::async(std::launch::async, [&, i] {
            const int status = registerDevice(tokens, i);
            ++finished;
            return status;
        }));
    }
    if (held.waiting()) {
        EXPECT_TRUE(testing::waitUntil([&] { return held.waiting() == kWriters; },
                                       std::chrono::seconds(60)));
    }
    // While the writers wait: what needs no database, and what reads, or writes another table.
    RawClient client(port_);
    EXPECT_EQ(client.exchange(request("GET", "/no/such/path")).status, 404);
    EXPECT_EQ(client
                  .exchange(request("GET", "/auth/me", {},
                                    "Authorization: Bearer " + tokens.accessToken + "\r\n"))
                  .status,
              200);
    sdk::AuthTokens current = tokens;
    if (GetParam() == "postgres")
        current = blockingWait(sdk::AuthClient(baseURL(), session_).refresh(tokens.refreshToken));
    EXPECT_EQ(finished, 0);

    // Once the lock goes, every write that waited is made.
    held.release();
    for (auto& writer : writers) EXPECT_EQ(writer.get(), 201);
    EXPECT_EQ(blockingWait(devices(current).listDevices()).size(), std::size_t{kWriters});
}

TEST_P(AccountDatabaseTest, AWriteThatWaitsTooLongIsAnswered503) {
    startServer({}, database_, std::chrono::seconds(1));
    const auto tokens = signIn(1, "late");
    {
        HeldDatabase held(database_);
        EXPECT_EQ(registerDevice(tokens, 1), 503);
    }
    EXPECT_EQ(registerDevice(tokens, 1), 201);
    EXPECT_EQ(blockingWait(devices(tokens).listDevices()).size(), 1u);
}

TEST_P(AccountDatabaseTest, DevicesAndSignInsPerUserAreBounded) {
    AccountLimits limits;
    limits.maxDevicesPerUser = 3;
    limits.maxSessionsPerUser = 2;
    startServer(limits, database_);
    const auto auth = sdk::AuthClient(baseURL(), session_);

    const auto oldest = signIn(1, "many");
    const auto middle = signIn(1, "many");
    const auto latest = signIn(1, "many");
    EXPECT_EQ(refusal(auth.me(oldest.accessToken)), 401);
    EXPECT_EQ(refusal(auth.refresh(oldest.refreshToken)), 401);
    EXPECT_EQ(blockingWait(auth.me(middle.accessToken)).id, oldest.user.id);
    EXPECT_EQ(blockingWait(auth.me(latest.accessToken)).id, oldest.user.id);
    // Another user's sign-ins are not counted with them.
    const auto other = signIn(2, "other");
    EXPECT_EQ(blockingWait(auth.me(middle.accessToken)).id, oldest.user.id);

    const auto registry = devices(latest);
    blockingWait(registry.registerDevice("A", "linux", pairingCode(1)));
    blockingWait(registry.registerDevice("B", "linux", std::nullopt));
    const auto third = blockingWait(registry.registerDevice("C", "linux", pairingCode(3)));
    try {
        blockingWait(registry.registerDevice("D", "linux", pairingCode(4)));
        ADD_FAILURE() << "a fourth device was registered";
    } catch (const sdk::AccountServiceError& error) {
        EXPECT_EQ(error.status(), 403);
        const std::string body(error.body().begin(), error.body().end());
        EXPECT_NE(body.find("remove one"), std::string::npos) << body;
    }
    EXPECT_EQ(refusal(registry.registerDevice("E", "linux", std::nullopt)), 403);
    // Registering one already there is still "already registered", which the application
    // counts as success.
    EXPECT_EQ(refusal(registry.registerDevice("A", "linux", pairingCode(1))), 409);
    EXPECT_EQ(blockingWait(registry.listDevices()).size(), 3u);
    blockingWait(registry.deleteDevice(third.id));
    blockingWait(registry.registerDevice("D", "linux", pairingCode(4)));
    // The bound is each user's own.
    blockingWait(devices(other).registerDevice("Other", "linux", pairingCode(5)));
}

INSTANTIATE_TEST_SUITE_P(Storage, AccountDatabaseTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace harrowlin::account
