#pragma once

#include <string>

#include "harrowlin/testing/scoped_environment_variable.h"
#include "harrowlin/testing/temporary_directory.h"

namespace harrowlin::testing {

// HOME pointed at a fresh directory for the object's life: shells that a test starts read none of
// the user's start-up files (which may be slow, print, or race each other) and write their
// history there instead of into the user's home.
class TemporaryHome {
  public:
    const std::string& path() const { return directory_.path(); }
    std::string operator/(std::string_view name) const { return directory_ / name; }

  private:
    TemporaryDirectory directory_;
    ScopedEnvironmentVariable variable_{"HOME", directory_.path()};
};

}  // namespace harrowlin::testing
