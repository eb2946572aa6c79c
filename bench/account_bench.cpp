// The account service, in one run:
//  - sign-in + device registration + relay token, one after the other through the SDK's clients
//    (GitHub played by the bench on loopback): milliseconds per round trip;
//  - requests per second of GET /auth/me and POST /relay/token from keep-alive clients, beside
//    Boost's asynchronous HTTP server example answering a fixed body to the same clients on the
//    service's number of HTTP threads;
//  - resident memory of the service with 10,000 users of 3 devices each.
//
//   account_bench [seconds per rate run, default 3] [client connections, default 8]

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "fake_providers.h"
#include "harrowlin/core/async.h"
#include "harrowlin/sdk/auth_client.h"
#include "harrowlin/sdk/device_registry_client.h"
#include "harrowlin/sdk/relay_token_client.h"
#include "harrowlin/testing/account_process.h"
#include "harrowlin/testing/temporary_directory.h"
#include "process_stats.h"

namespace {

using namespace harrowlin;
namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Formats n as 32 zero-padded lowercase hex digits, plus the NUL that text[33] leaves room for; n
// = 255 gives 30 zeros then ff, and distinct n give distinct codes.
std::string pairingCode(int n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
}

// One keep-alive HTTP/1.1 connection that sends a request and waits for its answer.
class BlockingClient {
  public:
    // Each client owns its io_context and socket, so threads never share I/O state; no_delay sends
    // each small request at once instead of holding it for coalescing.
    explicit BlockingClient(std::uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        socket_.set_option(tcp::no_delay(true));
    }

    // Writes one request and reads exactly one response; buffer_ persists between calls because a
    // read can take in bytes past the response, which the next read must still see.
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
    // Shared by all client threads: answered and failed only grow while measuring is set, and done
    // tells every thread to stop after its current request.
    std::atomic<long> answered = 0;
    std::atomic<long> failed = 0;
    std::atomic<bool> measuring = false;
    std::atomic<bool> done = false;
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i) {
        // The lambda captures locals by reference; they stay alive because every thread is joined
        // before rate returns.
        clients.emplace_back([&] {
            BlockingClient client(port);
            auto copy = request;
            while (!done) {
                const int status = client.send(copy);
                // Answers that come before measuring is set are warm-up and go uncounted.
                if (!measuring) continue;
                if (status == 200) {
                    ++answered;
                } else {
                    ++failed;
                }
            }
        });
    }
    // 300 ms lets every client connect and reach a steady pace before counting starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    measuring = true;
    const auto start = Clock::now();
    std::this_thread::sleep_for(duration);
    // answered is read before done is set, and the interval comes from the clock rather than
    // duration, since the sleep may run long; 30,000 answers over 3.02 s give about 9,934 requests
    // per second.
    const long counted = answered;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    for (auto& client : clients) client.join();
    if (failed) std::printf("  (%ld requests failed)\n", failed.load());
    return static_cast<double>(counted) / seconds;
}

// The yardstick: Boost's asynchronous HTTP server example as Beast ships it (a listener that
// gives each connection a strand, a session that reads, answers and reads again through
// completion handlers, one io_context run by as many threads as the service answers HTTP on),
// answering every request with the same small body instead of a file.
class FixedBodyServer {
  public:
    // The service's HTTP threads (harrowlin-account's main.cpp).
    static constexpr int kThreads = 4;

    // The body is held once behind a shared_ptr to const that every session shares; io_ gets
    // kThreads as its concurrency hint, and the acceptor runs on a strand of its own.
    explicit FixedBodyServer(std::string body)
        : body_(std::make_shared<const std::string>(std::move(body))),
          io_(kThreads),
          acceptor_(asio::make_strand(io_)) {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen(asio::socket_base::max_listen_connections);
        port_ = acceptor_.local_endpoint().port();
        // The first accept is queued before the threads start, so io_.run() finds work and does
        // not return at once.
        accept();
        for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // stop makes every run() return even with operations pending, so the joins end.
    ~FixedBodyServer() {
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }
    std::uint16_t port() const { return port_; }

  private:
    // Each pending handler holds a shared_ptr to the session; once a handler returns without
    // queuing another, the last one goes and the session, with its socket, is destroyed.
    class Session : public std::enable_shared_from_this<Session> {
      public:
        Session(tcp::socket&& socket, std::shared_ptr<const std::string> body)
            : stream_(std::move(socket)), body_(std::move(body)) {}

        // Starts the first read on the stream's executor, the strand the acceptor gave this
        // socket.
        void run() {
            asio::dispatch(stream_.get_executor(),
                           beast::bind_front_handler(&Session::read, shared_from_this()));
        }

      private:
        void read() {
            // The request is cleared each round so the next parse starts from an empty message.
            request_ = {};
            // A connection idle for 30 seconds fails its read, and onRead then returns without
            // reading again.
            stream_.expires_after(std::chrono::seconds(30));
            http::async_read(stream_, buffer_, request_,
                             beast::bind_front_handler(&Session::onRead, shared_from_this()));
        }

        void onRead(beast::error_code ec, std::size_t) {
            // end_of_stream means the client closed its side; any other error ends the session.
            if (ec == http::error::end_of_stream) return close();
            if (ec) return;
            http::response<http::string_body> response(http::status::ok, request_.version());
            response.set(http::field::server, BOOST_BEAST_VERSION_STRING);
            response.set(http::field::content_type, "application/json");
            response.keep_alive(request_.keep_alive());
            response.body() = *body_;
            response.prepare_payload();
            // Read before the response is moved into the generator, after which it must not be
            // used.
            const bool keepAlive = response.keep_alive();
            beast::async_write(
                stream_, http::message_generator(std::move(response)),
                beast::bind_front_handler(&Session::onWrite, shared_from_this(), keepAlive));
        }

        void onWrite(bool keepAlive, beast::error_code ec, std::size_t) {
            if (ec) return;
            if (!keepAlive) return close();
            read();
        }

        void close() {
            beast::error_code ignored;
            // Only the sending side is shut and its error ignored; the socket closes when the
            // session is destroyed.
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }

        beast::tcp_stream stream_;
        beast::flat_buffer buffer_;
        std::shared_ptr<const std::string> body_;
        http::request<http::string_body> request_;
    };

    // Each accepted socket gets a fresh strand, and accept queues itself again; an accept error
    // stops accepting for good.
    void accept() {
        acceptor_.async_accept(asio::make_strand(io_),
                               [this](beast::error_code ec, tcp::socket socket) {
                                   if (ec) return;
                                   std::make_shared<Session>(std::move(socket), body_)->run();
                                   accept();
                               });
    }

    std::shared_ptr<const std::string> body_;
    // io_ is declared before acceptor_ because the acceptor is built from it; the threads are
    // joined in the destructor before the members go.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
};

// Builds an HTTP/1.1 keep-alive request with a bearer token; the JSON content type is set only
// with a body, and prepare_payload writes the Content-Length.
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
    // The temporary stream is flushed and closed at the end of this statement, before the service
    // reads the key.
    std::ofstream(directory / "relay.key") << "relay-token-key-for-the-bench\n";
    std::vector<std::string> arguments = {"--database",        directory / "account.sqlite",
                                          "--relay-token-key", directory / "relay.key",
                                          "--login-attempts",  "1000000"};
    for (const auto& option : providers.options()) arguments.push_back(option);
    testing::AccountProcess service(
        arguments, {{"HARROWLIN_GITHUB_CLIENT_SECRET", testing::FakeProviders::kGitHubSecret}});
    // The service logs every sign-in: its output is read on the side so that the pipe never fills.
    std::atomic<bool> finished = false;
    // finished is checked between waits of up to 200 ms, so the join at the end returns soon after
    // it is set.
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
    // 200 users, each with a new code and GitHub id 1000 + i, timed from sign-in to relay token.
    for (int i = 0; i < 200; ++i) {
        const std::string code = "bench-" + std::to_string(i);
        providers.addGitHubCode(code,
                                {1000 + i, "user" + std::to_string(i), "User", "u@example.com"});
        const auto start = Clock::now();
        tokens = blockingWait(auth.login("github", code));
        const sdk::DeviceRegistryClient registry(service.baseURL(), tokens.accessToken, session);
        // The relay token is asked for with the fingerprint the registration returned for this
        // device.
        const auto device = blockingWait(registry.registerDevice("Bench", "linux", pairingCode(i)));
        const sdk::RelayTokenClient relay(service.baseURL(), tokens.accessToken, session);
        blockingWait(relay.issueToken(*device.pairingFingerprint));
        roundTrips.push_back(bench::ms(Clock::now() - start));
        // tokens and fingerprint keep the last user's, for the rate runs below.
        fingerprint = *device.pairingFingerprint;
    }
    // With 200 sorted samples, p50 is index 100 and p99 index 198.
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
    // The example runs first, then the service with the same request, then the relay token, each
    // with the same clients and duration.
    const double fixed = rate(yardstick.port(), connections, duration, me);
    const double meRate = rate(service.port(), connections, duration, me);
    const double tokenRate = rate(service.port(), connections, duration, relayToken);
    std::printf(
        "Boost's async HTTP server example, fixed body: %.0f requests/s (%d threads, %d "
        "keep-alive connections)\n",
        fixed, FixedBodyServer::kThreads, connections);
    std::printf("GET /auth/me:      %.0f requests/s (%.2fx the example)\n", meRate, meRate / fixed);
    std::printf("POST /relay/token: %.0f requests/s (%.2fx the example)\n", tokenRate,
                tokenRate / fixed);

    // 10,000 users with 3 devices each, signed in and registered through the service itself.
    constexpr int kUsers = 10'000;
    // Thread t signs in users t, t + 8, t + 16 and so on; with t = 3 that is 3, 11, 19, so each
    // user is filled exactly once.
    constexpr int kThreads = 8;
    // All codes are added before any filler starts, so the fillers never run beside addGitHubCode.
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
                    // 1'000'000 + i*3 + d gives user 0 codes 1000000 to 1000002 and user 9999
                    // codes 1029997 to 1029999, apart from the first loop's 0 to 199.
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
