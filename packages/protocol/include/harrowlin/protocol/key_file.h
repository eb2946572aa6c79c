#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::protocol::key_file {

// A key, certificate or secret file the services cannot use; what() names the file and why.
class KeyFileError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// The contents of a regular file of at most maxBytes, opened so that a FIFO or a device cannot
// block the program. Throws KeyFileError.
std::string readSmallFile(const std::string& path, std::size_t maxBytes);

// The relay token key, shared by the relay and the account service, from its file's contents: one
// trailing line feed dropped; at least 16 bytes. Throws KeyFileError.
Bytes relayTokenKey(std::string contents);

}  // namespace harrowlin::protocol::key_file
