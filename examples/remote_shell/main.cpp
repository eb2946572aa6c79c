// remote_shell HOST PORT PAIRING-CODE [SHELL]
// remote_shell [--relay-ca FILE] RELAY-URL TOKEN PAIRING-CODE [SHELL]
//
// Pairs with an agent, directly or through a relay, opens a terminal session on it and passes
// this terminal's keyboard through: what is typed goes to the remote shell, what it writes comes
// out here. On a terminal, the keyboard is passed raw (Ctrl+C reaches the remote shell) and window
// size changes follow. Ends when the remote shell ends; the end of standard input ends the remote
// shell.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "harrowlin/sdk/agent_control_client.h"
#include "harrowlin/sdk/sdk_error.h"

namespace asio = boost::asio;
using harrowlin::sdk::AgentControlClient;
using harrowlin::sdk::TerminalSession;

namespace {

constexpr const char* kUsage =
    "usage: remote_shell HOST PORT PAIRING-CODE [SHELL]\n"
    "       remote_shell [--relay-ca FILE] RELAY-URL TOKEN PAIRING-CODE [SHELL]\n"
    "\n"
    "Opens a shell on a Harrowlin agent and passes this terminal to it.\n"
    "\n"
    "  HOST PORT       the agent's address and control port, as it prints them\n"
    "  RELAY-URL       the relay URL that the agent prints (ws:// or wss://)\n"
    "  TOKEN           a client token for it (harrowlin-relay --mint-client-token, or the\n"
    "                  account service); - for a relay that checks none\n"
    "  PAIRING-CODE    the code that the agent prints\n"
    "  SHELL           the shell to run (default: the user's login shell)\n"
    "  --relay-ca FILE also trust the certificates in this PEM file for the relay\n"
    "  --version       print the version and exit\n"
    "  -h, --help      show this text\n";

// Where the agent is and how to pair with it.
struct Target {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> relayURL;
    std::optional<std::string> token;  // with relayURL; nothing for "-"
    std::string caFile;                // --relay-ca
    std::string code;
    std::optional<std::string> shell;
};

// A command line it cannot follow; what() says why.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Target parseArguments(std::vector<std::string_view> arguments) {
    Target target;
    if (arguments.size() >= 2 && arguments[0] == "--relay-ca") {
        target.caFile = std::string(arguments[1]);
        arguments.erase(arguments.begin(), arguments.begin() + 2);
    }
    for (const auto argument : arguments) {
        if (argument.starts_with("-") && argument != "-")
            throw UsageError("unknown option \"" + std::string(argument) + "\"");
    }
    if (arguments.size() < 3 || arguments.size() > 4) throw UsageError("wrong number of arguments");
    const std::string first(arguments[0]);
    if (first.starts_with("ws://") || first.starts_with("wss://")) {
        target.relayURL = first;
        if (arguments[1] != "-") target.token = std::string(arguments[1]);
    } else {
        if (!target.caFile.empty()) throw UsageError("--relay-ca goes with a relay URL");
        const std::string port(arguments[1]);
        char* end = nullptr;
        const unsigned long value = std::strtoul(port.c_str(), &end, 10);
        if (port.empty() || *end != '\0' || value == 0 || value > 65535)
            throw UsageError("not a port: " + port);
        target.host = first;
        target.port = static_cast<std::uint16_t>(value);
    }
    target.code = std::string(arguments[2]);
    if (arguments.size() == 4) target.shell = std::string(arguments[3]);
    return target;
}

// The keyboard unprocessed while the object lives (when standard input is a terminal).
class RawKeyboard {
  public:
    RawKeyboard() {
        if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios raw = saved_;
        ::cfmakeraw(&raw);
        active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawKeyboard() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }

  private:
    termios saved_{};
    bool active_ = false;
};

// The open-file flags of standard input and output, put back when the object goes: Asio makes the
// descriptors it waits on non-blocking, and these are shared with the shell that started us, which
// would find its terminal non-blocking afterwards.
class SavedDescriptorFlags {
  public:
    SavedDescriptorFlags() {
        for (int fd : {STDIN_FILENO, STDOUT_FILENO}) saved_[fd] = ::fcntl(fd, F_GETFL);
    }
    ~SavedDescriptorFlags() {
        for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
            if (saved_[fd] >= 0) ::fcntl(fd, F_SETFL, saved_[fd]);
        }
    }

  private:
    int saved_[2] = {-1, -1};
};

std::pair<std::uint16_t, std::uint16_t> windowSize() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0)
        return {size.ws_col, size.ws_row};
    return {80, 24};
}

// The shell's output to standard output, until it ends or nobody reads ours (a closed pipe).
asio::awaitable<void> showOutput(std::shared_ptr<TerminalSession> session,
                                 asio::posix::stream_descriptor out) {
    while (auto chunk = co_await session->output().next()) {
        boost::system::error_code ec;
        co_await asio::async_write(out, asio::buffer(*chunk),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    out.release();
}

// Standard input to the shell; its end is typed as Ctrl+D, which ends the shell.
asio::awaitable<void> passKeyboard(std::shared_ptr<TerminalSession> session,
                                   asio::posix::stream_descriptor& in) {
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await in.async_read_some(
            asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (n > 0) {
            // Named before awaiting (runOn in harrowlin/core/async.h says why).
            auto typed =
                session->send(harrowlin::protocol::Bytes(buffer.begin(), buffer.begin() + n));
            co_await std::move(typed);
        }
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) break;
    }
    auto endOfInput = session->send(harrowlin::protocol::Bytes{0x04});
    co_await std::move(endOfInput);
}

asio::awaitable<void> followWindowSize(std::shared_ptr<TerminalSession> session,
                                       asio::signal_set& resized) {
    for (;;) {
        boost::system::error_code ec;
        co_await resized.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        const auto [cols, rows] = windowSize();
        co_await session->resize(cols, rows);
    }
}

asio::awaitable<int> run(Target target) {
    auto executor = co_await asio::this_coro::executor;
    auto client = AgentControlClient::create(executor);
    if (target.relayURL) {
        harrowlin::sdk::RelayOptions options;
        options.caFile = target.caFile;
        // Named before awaiting (runOn in harrowlin/core/async.h says why).
        auto joining = client->connectViaRelay(*target.relayURL, target.token, options);
        co_await std::move(joining);
    } else {
        auto connecting = client->connect(target.host, target.port);
        co_await std::move(connecting);
    }
    auto pairing = client->authenticate(target.code, "remote-shell");
    co_await std::move(pairing);
    const auto [cols, rows] = windowSize();
    auto opening = client->openTerminal(target.shell, cols, rows);
    auto session = co_await std::move(opening);

    RawKeyboard keyboard;
    asio::posix::stream_descriptor in(executor, ::dup(STDIN_FILENO));
    asio::signal_set resized(executor, SIGWINCH);
    asio::co_spawn(executor, passKeyboard(session, in), asio::detached);
    asio::co_spawn(executor, followWindowSize(session, resized), asio::detached);
    auto output = showOutput(session, asio::posix::stream_descriptor(executor, STDOUT_FILENO));
    co_await std::move(output);

    boost::system::error_code ignored;
    in.cancel(ignored);
    resized.cancel(ignored);
    client->disconnect();
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    for (const auto argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (argument == "--version") {
            std::cout << "remote_shell, Harrowlin SDK " REMOTE_SHELL_SDK_VERSION "\n";
            return 0;
        }
    }
    Target target;
    try {
        target = parseArguments(arguments);
    } catch (const UsageError& error) {
        std::cerr << "remote_shell: " << error.what() << " (try --help)\n";
        return 2;
    }
    // A reader that goes away (remote_shell ... | head) ends the output, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    const SavedDescriptorFlags flags;

    asio::io_context io;
    auto result = asio::co_spawn(io, run(std::move(target)), asio::use_future);
    io.run();
    try {
        return result.get();
    } catch (const harrowlin::sdk::SDKError& error) {
        std::cerr << "remote_shell: " << error.what() << "\n";
    } catch (const std::exception& error) {
        std::cerr << "remote_shell: " << error.what() << "\n";
    }
    return 1;
}
