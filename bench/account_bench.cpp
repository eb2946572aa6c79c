// The account service, in one run:
//  - sign-in + device registration + relay token, one after the other through the SDK's clients
//    (GitHub played by the bench on loopback): milliseconds per round trip;
//  - requests per second of GET /auth/me and POST /relay/token from keep-alive clients, beside a
//    minimal Beast HTTP server answering a fixed body to the same clients;
//  - resident memory of the service with 10,000 users of 3 devices each.
//
//   account_bench [seconds per rate run, default 3] [client connections, default 8]

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "fake_providers.h"
#include "harrowlin/core/async.h"
#include "harrowlin/sdk/auth_client.h"
#include "harrowlin/sdk/device_registry_client.h"
#include "harrowlin/sdk/relay_token_client.h"
#include "harrowlin/testing/account_process.h"
#include "harrowlin/testing/io_runner.h"
#include "harrowlin/testing/temporary_directory.h"
#include "process_stats.h"

namespace {

using namespace harrowlin;
namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string pairingCode(int n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
}

// One keep-alive HTTP/1.1 connection that sends a request and waits for its answer.
class BlockingClient {
  public:
    explicit BlockingClient(std::uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        socket_.set_option(tcp::no_delay(true));
    }

    int send(http::request<http::string_body>& request) {
        http::write(socket_, request);
        http::response<http::string_body> response;
        http::read(socket_, buffer_, response);
        return response.result_int();
    }

  private:
    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

// Requests per second from `connections` clients, each on a thread of its own, for `duration`.
double rate(std::uint16_t port, int connections, std::chrono::seconds duration,
            const http::request<http::string_body>& request) {
    std::atomic<long> answered = 0;
    std::atomic<long> failed = 0;
    std::atomic<bool> measuring = false;
    std::atomic<bool> done = false;
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back([&] {
            BlockingClient client(port);
            auto copy = request;
            while (!done) {
                const int status = client.send(copy);
                if (!measuring) continue;
                if (status == 200) {
                    ++answered;
                } else {
                    ++failed;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    measuring = true;
    const auto start = Clock::now();
    std::this_thread::sleep_for(duration);
    const long counted = answered;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    for (auto& client : clients) client.join();
    if (failed) std::printf("  (%ld requests failed)\n", failed.load());
    return static_cast<double>(counted) / seconds;
}

// The yardstick: a Beast HTTP/1.1 server that answers every request with the same small body,
// on as many threads as the service has.
class FixedBodyServer {
  public:
    explicit FixedBodyServer(std::string body)
        : body_(std::move(body)), runner_(4), acceptor_(runner_.io) {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(runner_.io, accept(), asio::detached);
    }
    ~FixedBodyServer() {
        std::promise<void> closed;
        asio::post(runner_.io, [&] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            closed.set_value();
        });
        closed.get_future().wait();
    }
    std::uint16_t port() const { return port_; }

  private:
    asio::awaitable<void> serve(tcp::socket socket) {
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            auto [readError, n] = co_await http::async_read(socket, buffer, request, tuple);
            if (readError) co_return;
            http::response<http::string_body> response(http::status::ok, 11);
            response.set(http::field::content_type, "application/json");
            response.body() = body_;
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            auto [writeError, m] = co_await http::async_write(socket, response, tuple);
            if (writeError) co_return;
        }
    }
    asio::awaitable<void> accept() {
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        for (;;) {
            auto [ec, socket] =
                co_await acceptor_.async_accept(asio::make_strand(runner_.io), tuple);
            if (ec) co_return;
            const auto executor = socket.get_executor();
            asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
        }
    }

    // Before the runner, so that connections still open at the end find it.
    const std::string body_;
    testing::IoRunner runner_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
};

http::request<http::string_body> request(http::verb method, std::string target,
                                         const std::string& accessToken, std::string body = {}) {
    http::request<http::string_body> message(method, target, 11);
    message.set(http::field::host, "127.0.0.1");
    message.set(http::field::authorization, "Bearer " + accessToken);
    if (!body.empty()) {
        message.set(http::field::content_type, "application/json");
        message.body() = std::move(body);
    }
    message.keep_alive(true);
    message.prepare_payload();
    return message;
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 3);
    const int connections = argc > 2 ? std::atoi(argv[2]) : 8;

    testing::TemporaryDirectory directory;
    testing::FakeProviders providers;
    std::ofstream(directory / "relay.key") << "relay-token-key-for-the-bench\n";
    std::vector<std::string> arguments = {"--database",        directory / "account.sqlite",
                                          "--relay-token-key", directory / "relay.key",
                                          "--login-attempts",  "1000000"};
    for (const auto& option : providers.options()) arguments.push_back(option);
    testing::AccountProcess service(
        arguments, {{"HARROWLIN_GITHUB_CLIENT_SECRET", testing::FakeProviders::kGitHubSecret}});
    // The service logs every sign-in: its output is read on the side so that the pipe never fills.
    std::atomic<bool> finished = false;
    std::thread drain([&] {
        while (!finished) service.process().waitForExit(std::chrono::milliseconds(200));
    });
    auto session = std::make_shared<sdk::HttpSession>();
    const sdk::AuthClient auth(service.baseURL(), session);
    const long startKiB = bench::statusKiB(service.process().pid(), "VmRSS");

    // Sign-in, registration and relay token, one after the other.
    std::vector<double> roundTrips;
    sdk::AuthTokens tokens;
    std::string fingerprint;
    for (int i = 0; i < 200; ++i) {
        const std::string code = "bench-" + std::to_string(i);
        providers.addGitHubCode(code,
                                {1000 + i, "user" + std::to_string(i), "User", "u@example.com"});
        const auto start = Clock::now();
        tokens = blockingWait(auth.login("github", code));
        const sdk::DeviceRegistryClient registry(service.baseURL(), tokens.accessToken, session);
        const auto device = blockingWait(registry.registerDevice("Bench", "linux", pairingCode(i)));
        const sdk::RelayTokenClient relay(service.baseURL(), tokens.accessToken, session);
        blockingWait(relay.issueToken(*device.pairingFingerprint));
        roundTrips.push_back(bench::ms(Clock::now() - start));
        fingerprint = *device.pairingFingerprint;
    }
    std::sort(roundTrips.begin(), roundTrips.end());
    std::printf(
        "sign-in + registration + relay token: p50 %.2f ms, p99 %.2f ms (%zu round trips)\n",
        roundTrips[roundTrips.size() / 2], roundTrips[roundTrips.size() * 99 / 100],
        roundTrips.size());

    // Rates against the service and the fixed-body server, same clients.
    const auto me = request(http::verb::get, "/auth/me", tokens.accessToken);
    const auto relayToken = request(http::verb::post, "/relay/token", tokens.accessToken,
                                    "{\"fingerprint\":\"" + fingerprint + "\"}");
    FixedBodyServer yardstick(R"({"id":"0123456789abcdef0123456789abcdef","provider":"github"})");
    const double fixed = rate(yardstick.port(), connections, duration, me);
    const double meRate = rate(service.port(), connections, duration, me);
    const double tokenRate = rate(service.port(), connections, duration, relayToken);
    std::printf("fixed-body Beast server: %.0f requests/s (%d keep-alive connections)\n", fixed,
                connections);
    std::printf("GET /auth/me:      %.0f requests/s (%.2fx the fixed-body server)\n", meRate,
                meRate / fixed);
    std::printf("POST /relay/token: %.0f requests/s (%.2fx the fixed-body server)\n", tokenRate,
                tokenRate / fixed);

    // 10,000 users with 3 devices each, signed in and registered through the service itself.
    constexpr int kUsers = 10'000;
    constexpr int kThreads = 8;
    for (int i = 0; i < kUsers; ++i) {
        providers.addGitHubCode("many-" + std::to_string(i),
                                {100000 + i, "many" + std::to_string(i), "Many", "m@example.com"});
    }
    const auto filling = Clock::now();
    std::vector<std::thread> fillers;
    for (int t = 0; t < kThreads; ++t) {
        fillers.emplace_back([&, t] {
            for (int i = t; i < kUsers; i += kThreads) {
                const auto user = blockingWait(auth.login("github", "many-" + std::to_string(i)));
                const sdk::DeviceRegistryClient registry(service.baseURL(), user.accessToken,
                                                         session);
                for (int d = 0; d < 3; ++d) {
                    blockingWait(registry.registerDevice("Device", "linux",
                                                         pairingCode(1'000'000 + i * 3 + d)));
                }
            }
        });
    }
    for (auto& filler : fillers) filler.join();
    const long fullKiB = bench::statusKiB(service.process().pid(), "VmRSS");
    std::printf(
        "resident memory: %.1f MiB at start, %.1f MiB with %d users of 3 devices "
        "(filled in %.1f s)\n",
        startKiB / 1024.0, fullKiB / 1024.0, kUsers, bench::ms(Clock::now() - filling) / 1000);
    finished = true;
    drain.join();
    return 0;
}
