#pragma once

#include <string>
#include <string_view>

namespace harrowlin::testing {

// A fresh directory under $TMPDIR (else /tmp) for one test, removed with everything in it when
// the object goes.
class TemporaryDirectory {
  public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string operator/(std::string_view name) const;

  private:
    std::string path_;
};

}  // namespace harrowlin::testing
