#pragma once

#include <stdexcept>

namespace harrowlin::protocol {

// A message could not be decoded: malformed JSON, a missing required key, a value of the wrong
// type or range, bad Base64, an unknown enumeration text or message type. what() names what
// failed, e.g. `file.list: missing required key "path"`.
class DecodingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A message could not be encoded: a floating-point field holds NaN or an infinity, which JSON
// cannot express.
class EncodingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace harrowlin::protocol
