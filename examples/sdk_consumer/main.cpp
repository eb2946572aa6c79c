// sdk_consumer HOST PORT PAIRING-CODE RELAY-URL
//
// Goes through what a viewer meets first, from coroutines of its own, and says how each step
// ended: joining a relay that refuses this viewer's token (RELAY-URL, a room of a relay that
// checks tokens) and one that is not there, each way an application may write the call; an agent
// that is not listening; a wrong pairing code; and a session with the agent at HOST:PORT (ping,
// one command). Exits with 0 when every step ended as expected and cleanly, else with 1.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "harrowlin/sdk/agent_control_client.h"
#include "harrowlin/sdk/media_client.h"
#include "harrowlin/sdk/sdk_error.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using harrowlin::sdk::AgentControlClient;
using harrowlin::sdk::MediaClient;
using harrowlin::sdk::RelayOptions;
using harrowlin::sdk::SDKError;

namespace {

int failures = 0;

void report(bool ok, const std::string& step, const std::string& outcome) {
    std::cout << (ok ? "ok    " : "FAIL  ") << step << ": " << outcome << std::endl;
    if (!ok) ++failures;
}

std::string describe(const SDKError& error) {
    return std::string(error.what()) + " (HTTP status " + std::to_string(error.httpStatus()) + ")";
}

// Joins the relay's room with a token it refuses, each way an application writes the call, and
// expects each to fail with httpStatus (0: no HTTP answer at all).
asio::awaitable<void> joinRelay(std::string what, std::string url, int httpStatus) {
    auto executor = co_await asio::this_coro::executor;
    const std::string token = "not-a-token";
    RelayOptions named;
    named.idleTimeout = 10s;
    const char* forms[] = {"options defaulted", "options built in the call", "options named"};
    for (int form = 0; form < 6; ++form) {
        const std::string step =
            what + (form < 3 ? ", control link, " : ", media link, ") + forms[form % 3];
        auto client = AgentControlClient::create(executor);
        auto media = MediaClient::create(executor, 5s);
        try {
            switch (form) {
                case 0:
                    co_await client->connectViaRelay(url, token);
                    break;
                case 1:
                    co_await client->connectViaRelay(url, token, RelayOptions{});
                    break;
                case 2:
                    co_await client->connectViaRelay(url, token, named);
                    break;
                case 3:
                    co_await media->connectViaRelay(url + "-media", token);
                    break;
                case 4:
                    co_await media->connectViaRelay(url + "-media", token, RelayOptions{});
                    break;
                default:
                    co_await media->connectViaRelay(url + "-media", token, named);
            }
            report(false, step, "joined");
        } catch (const SDKError& error) {
            report(error.kind() == SDKError::Case::connectionFailed &&
                       error.httpStatus() == httpStatus,
                   step, describe(error));
        }
        client->disconnect();
        media->disconnect();
    }
}

asio::awaitable<void> agentNotListening(std::string host, std::uint16_t port) {
    auto client = AgentControlClient::create(co_await asio::this_coro::executor);
    try {
        co_await client->connect(host, port);
        report(false, "agent not listening", "connected");
    } catch (const SDKError& error) {
        report(error.kind() == SDKError::Case::connectionFailed, "agent not listening",
               describe(error));
    }
    client->disconnect();
}

asio::awaitable<void> wrongPairingCode(std::string host, std::uint16_t port, std::string code) {
    auto client = AgentControlClient::create(co_await asio::this_coro::executor);
    co_await client->connect(host, port);
    // The same form, another secret.
    if (!code.empty()) code.back() = code.back() == '0' ? '1' : '0';
    try {
        co_await client->authenticate(code, "sdk-consumer");
        report(false, "wrong pairing code", "accepted");
    } catch (const SDKError& error) {
        report(
            error.kind() == SDKError::Case::agent && error.protocolError().code == "unauthorized",
            "wrong pairing code", describe(error));
    }
    client->disconnect();
}

asio::awaitable<void> session(std::string host, std::uint16_t port, std::string code) {
    auto client = AgentControlClient::create(co_await asio::this_coro::executor);
    co_await client->connect(host, port);
    co_await client->authenticate(code, "sdk-consumer");
    co_await client->ping();
    const auto result = co_await client->runCommand("echo from the consumer", "/bin/sh");
    report(result.exitCode == 0 && result.stdout == "from the consumer\n", "session",
           "ping answered, command exited with " + std::to_string(result.exitCode) +
               " and printed " + std::to_string(result.stdout.size()) + " bytes");
    client->disconnect();
}

asio::awaitable<void> run(std::string host, std::uint16_t port, std::string code,
                          std::string relayURL) {
    auto executor = co_await asio::this_coro::executor;
    // A port that nobody listens on while it is held: bound, never listened on.
    asio::ip::tcp::acceptor held(executor);
    held.open(asio::ip::tcp::v4());
    held.bind({asio::ip::address_v4::loopback(), 0});
    const std::uint16_t absent = held.local_endpoint().port();

    co_await joinRelay("relay refuses the token", relayURL, 403);
    co_await joinRelay(
        "relay not there",
        "ws://127.0.0.1:" + std::to_string(absent) + "/relay/" + std::string(64, 'a'), 0);
    co_await agentNotListening("127.0.0.1", absent);
    co_await wrongPairingCode(host, port, code);
    co_await session(host, port, code);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: sdk_consumer HOST PORT PAIRING-CODE RELAY-URL\n";
        return 2;
    }
    const unsigned long port = std::strtoul(argv[2], nullptr, 10);
    if (port == 0 || port > 65535) {
        std::cerr << "sdk_consumer: not a port: " << argv[2] << "\n";
        return 2;
    }
    asio::io_context io;
    auto done = asio::co_spawn(io, run(argv[1], static_cast<std::uint16_t>(port), argv[3], argv[4]),
                               asio::use_future);
    io.run();
    try {
        done.get();
    } catch (const std::exception& error) {
        report(false, "steps", error.what());
    }
    return failures == 0 ? 0 : 1;
}
