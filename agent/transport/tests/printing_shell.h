#pragma once

// A shell that prints a long run of numbered lines once the test says so, for the tests of what
// holds a busy terminal back, and the check that its output arrived whole.

#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace harrowlin::testing
