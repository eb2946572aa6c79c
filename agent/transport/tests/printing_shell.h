#pragma once

// A shell that prints a long run of numbered lines once the test says so, for the tests of what
// holds a busy terminal back, and the check that its output arrived whole; and a shell that tells
// which thread started it.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>

#include "harrowlin/testing/temporary_directory.h"

namespace harrowlin::testing {

// The line to type into the shell: it waits for the file "go" in `directory`, prints "begin", the
// lines 1 to `lines` and "done", and then creates the file "printed" there. The echo of the typed
// line itself contains "printed", but neither "begin" nor "done" on a line of their own.
inline std::string printWhenTold(const TemporaryDirectory& directory, int lines) {
    return "while [ ! -e " + (directory / "go") + " ]; do sleep 0.05; done; echo be''gin; seq " +
           std::to_string(lines) + "; echo do''ne; touch " + (directory / "printed") + "\n";
}

// Expects the terminal's output to hold, between "begin" and "done", the lines 1 to `lines` as a
// terminal shows them, whole and in order.
inline void expectNumberedLines(const std::string& output, int lines) {
    std::string expected;
    for (int i = 1; i <= lines; ++i) expected += std::to_string(i) + "\r\n";
    const auto begin = output.find("begin\r\n");
    ASSERT_NE(begin, std::string::npos) << "no begin";
    const auto end = output.find("done\r\n", begin);
    ASSERT_NE(end, std::string::npos) << "no end";
    const std::string printed = output.substr(begin + 7, end - begin - 7);
    if (printed != expected) {
        const auto differs =
            std::mismatch(printed.begin(), printed.end(), expected.begin(), expected.end());
        ADD_FAILURE() << "the output differs from byte " << differs.first - printed.begin()
                      << " on (" << printed.size() << " of " << expected.size() << " bytes)";
    }
}

// A shell that prints "niceness N" with its own niceness, and ends. A process inherits the
// niceness of the thread that starts it: once setNiceness() set the networking threads apart, it
// shows whether a terminal was opened on one of them.
inline std::string nicenessShell(const TemporaryDirectory& directory) {
    const std::string shell = directory / "niceness-shell";
    std::ofstream(shell) << "#!/bin/sh\necho \"niceness $(nice)\"\n";
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    return shell;
}

// The calling thread's niceness.
inline int ownNiceness() {
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

// Gives each of the `threads` threads that run `io` the niceness `niceness` (at most 19).
inline void setNiceness(boost::asio::io_context& io, std::ptrdiff_t threads, int niceness) {
    // Each thread takes one of these, as each waits for all the others. The latch is shared: a
    // thread may still be leaving it when the caller goes on.
    auto all = std::make_shared<std::latch>(threads);
    for (std::ptrdiff_t i = 0; i < threads; ++i) {
        boost::asio::post(io, [all, niceness] {
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness);
            all->arrive_and_wait();
        });
    }
    all->wait();
}

}  // namespace harrowlin::testing
