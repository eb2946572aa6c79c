#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "harrowlin/program/service_log.h"

// What the service programs' main functions do alike, around their own options and servers.
namespace harrowlin::program::service_process {

// First thing in main: a peer that goes away mid-write must not end the program (SIGPIPE is
// ignored), and since every connection is a descriptor it may hold all the system allows.
void prepare();

// Text on a standard stream, flushed at once: usage, warnings and the address served, before the
// log takes over.
void print(std::FILE* stream, const std::string& text);

// A command line the program cannot follow: "<program>: <why> (try --help)", one line on standard
// error. Returns the exit code for it, 2.
int refuseCommandLine(std::string_view program, std::string_view why);

// "<program> listening on <scheme>://<host>:<port>" and a line feed, an IPv6 host in brackets:
// the line by which people and tests learn where the program serves.
std::string listeningLine(std::string_view program, std::string_view scheme,
                          const std::string& host, std::uint16_t port);

// How a program runs its server once its command line is read.
struct ServeOptions {
    // The program's name, as its listening line, its errors and its last log line give it.
    std::string_view program;
    // The listening line's scheme ("ws", "wss", "http", "https") and host.
    std::string_view scheme;
    std::string host;
    // The threads that run the io_context; with one, main's own.
    int threads;
    // After the signal, how long the io_context runs on while the server closes its connections
    // (a closing handshake, say); zero ends them at once, with what is under way unanswered.
    std::chrono::milliseconds closingTime;
};

// Runs the io_context on options.threads threads until SIGINT or SIGTERM, then calls stop (on
// main's thread, with the io_context no longer running) and runs the io_context for at most
// options.closingTime more.
void serveUntilSignalled(boost::asio::io_context& io, const ServeOptions& options,
                         const std::function<void()>& stop);

// A service program's server from its start to its end: builds it on io with `arguments` and
// starts it ("<program>: could not start: <why>" and exit code 1 when either throws), calls
// `started` (for what holds only of a server that runs), prints the listening line, serves until
// a signal, stops the server and logs "<program> stopped" once it is gone. Returns main's exit
// code.
template <class Server, class... Arguments>
int runServer(boost::asio::io_context& io, const ServeOptions& options, ServiceLog& log,
              const std::function<void()>& started, Arguments&&... arguments) {
    std::optional<Server> server;
    std::uint16_t port = 0;
    try {
        server.emplace(io, std::forward<Arguments>(arguments)...);
        port = server->start();
    } catch (const std::exception& error) {
        print(stderr, std::string(options.program) + ": could not start: " + error.what() + "\n");
        return 1;
    }
    if (started) started();
    print(stdout, listeningLine(options.program, options.scheme, options.host, port));
    serveUntilSignalled(io, options, [&server] { server->stop(); });
    server.reset();
    // Through the log, which never blocks: the output may be a pipe nobody reads.
    log.plain(std::string(options.program) + " stopped\n");
    return 0;
}

}  // namespace harrowlin::program::service_process
