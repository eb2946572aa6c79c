#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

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

}  // namespace harrowlin::program::service_process
