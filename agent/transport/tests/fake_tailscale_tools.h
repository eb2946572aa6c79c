#pragma once

// Small shell scripts that stand in for the tailscale tool, in a folder removed after the test.

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "harrowlin/testing/temporary_directory.h"

namespace harrowlin::testing {

class FakeTailscaleTools {
  public:
    // A new tool whose body is the given shell text; executable unless told otherwise.
    std::string tool(const std::string& body, bool executable = true) {
        const std::string path = dir_ / ("tailscale" + std::to_string(++count_));
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), executable ? 0755 : 0644);
        return path;
    }

    // The folder the tools are in, and paths inside it.
    const std::string& folder() const { return dir_.path(); }
    std::string operator/(std::string_view name) const { return dir_ / name; }

  private:
    TemporaryDirectory dir_;
    int count_ = 0;
};

}  // namespace harrowlin::testing
