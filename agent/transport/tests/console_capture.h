#pragma once

// Captures standard output, where the agent's log lines are mirrored, for the life of a test.
// GoogleTest writes its failure messages there too, so a failing test's capture is passed on to
// standard error instead of being lost.

#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace harrowlin::testing {

class ConsoleCapture {
  public:
    ConsoleCapture() { ::testing::internal::CaptureStdout(); }
    ~ConsoleCapture() {
        if (!taken_) take();
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Everything written so far; ends the capture. Call once.
    std::string take() {
        taken_ = true;
        std::string text = ::testing::internal::GetCapturedStdout();
        if (::testing::Test::HasFailure()) std::cerr << text;
        return text;
    }

  private:
    bool taken_ = false;
};

}  // namespace harrowlin::testing
