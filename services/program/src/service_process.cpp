/*
 * Prepares a service process and runs its server until SIGINT or SIGTERM. A program calls prepare
 * first, uses print and refuseCommandLine while reading its command line, and announces itself
 * with listeningLine. serveUntilSignalled then runs the io_context on the requested number of
 * threads until a signal stops it, calls the given stop, and runs the io_context once more for the
 * closing time so that closing handshakes can finish.
 */
#include "harrowlin/program/service_process.h"

#include <sys/resource.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <thread>
#include <vector>

namespace harrowlin::program::service_process {

void prepare() {
    // With SIGPIPE ignored, a write to a closed pipe or socket fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    // The soft limit on open files is raised to the hard limit only when it is lower; if either
    // call fails, the old limit stays.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

void print(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
}

int refuseCommandLine(std::string_view program, std::string_view why) {
    print(stderr, std::string(program) + ": " + std::string(why) + " (try --help)\n");
    return 2;
}

std::string listeningLine(std::string_view program, std::string_view scheme,
                          const std::string& host, std::uint16_t port) {
    // An IPv6 host goes in brackets, so "::1" with port 8443 shows as "[::1]:8443".
    const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(program) + " listening on " + std::string(scheme) + "://" + shownHost + ":" +
           std::to_string(port) + "\n";
}

void serveUntilSignalled(boost::asio::io_context& io, const ServeOptions& options,
                         const std::function<void()>& stop) {
    // Kept until the end: a second signal while the server closes changes nothing.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // A cancelled wait sets ec and stops nothing; io.stop() makes every thread's run() return.
    signals.async_wait([&io](const boost::system::error_code& ec, int) {
        if (!ec) io.stop();
    });
    std::vector<std::thread> threads;
    // The count starts at 1 because the calling thread runs the io_context too, so threads = 1
    // adds none.
    for (int i = 1; i < options.threads; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& thread : threads) thread.join();
    stop();
    if (options.closingTime.count() > 0) {
        // A stopped io_context returns from run at once until restarted; run_for lets the closings
        // that stop() began proceed for at most the closing time.
        io.restart();
        io.run_for(options.closingTime);
    }
}

}  // namespace harrowlin::program::service_process
