#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace harrowlin::protocol {

// A small file (a key, a certificate, a secret) that cannot be read; what() names the file and why.
class SmallFileError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// The contents of a regular file of at most maxBytes, opened so that a FIFO or a device in its
// place fails at once instead of blocking. Throws SmallFileError.
std::string readSmallFile(const std::string& path, std::size_t maxBytes);

}  // namespace harrowlin::protocol
