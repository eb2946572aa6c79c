// remote_shell HOST PORT PAIRING-CODE [SHELL]
//
// Pairs with an agent, opens a terminal session on it and passes this terminal's keyboard
// through: what is typed goes to the remote shell, what it writes comes out here. On a terminal,
// the keyboard is passed raw (Ctrl+C reaches the remote shell) and window size changes follow.
// Ends when the remote shell ends; the end of standard input ends the remote shell.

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
#include <string>

#include "harrowlin/sdk/agent_control_client.h"
#include "harrowlin/sdk/sdk_error.h"

namespace asio = boost::asio;
using harrowlin::sdk::AgentControlClient;
using harrowlin::sdk::TerminalSession;

namespace {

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
            // Named before it is awaited: g++ 12 mishandles class temporaries in a co_await.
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

asio::awaitable<int> run(std::string host, std::uint16_t port, std::string code,
                         std::optional<std::string> shell) {
    auto executor = co_await asio::this_coro::executor;
    auto client = AgentControlClient::create(executor);
    co_await client->connect(host, port);
    co_await client->authenticate(code, "remote-shell");
    const auto [cols, rows] = windowSize();
    auto session = co_await client->openTerminal(shell, cols, rows);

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
    if (argc < 4 || argc > 5) {
        std::cerr << "usage: remote_shell HOST PORT PAIRING-CODE [SHELL]\n";
        return 2;
    }
    const unsigned long port = std::strtoul(argv[2], nullptr, 10);
    if (port == 0 || port > 65535) {
        std::cerr << "remote_shell: not a port: " << argv[2] << "\n";
        return 2;
    }
    // A reader that goes away (remote_shell ... | head) ends the output, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    const SavedDescriptorFlags flags;

    asio::io_context io;
    auto result =
        asio::co_spawn(io,
                       run(argv[1], static_cast<std::uint16_t>(port), argv[3],
                           argc == 5 ? std::optional<std::string>(argv[4]) : std::nullopt),
                       asio::use_future);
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
