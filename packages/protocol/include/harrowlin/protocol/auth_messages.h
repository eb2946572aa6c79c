#pragma once

#include <string>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::protocol {

// "auth.begin": the client asks for a challenge. The agent carries deviceID but does not use it.
struct AuthBegin {
    std::string deviceID;

    bool operator==(const AuthBegin&) const = default;
};

// "auth.challenge": the nonce the client must authenticate with the pairing secret.
struct AuthChallenge {
    Bytes nonce;

    bool operator==(const AuthChallenge&) const = default;
};

// "auth.complete": HMAC-SHA256 of the nonce under the pairing secret.
struct AuthComplete {
    Bytes mac;

    bool operator==(const AuthComplete&) const = default;
};

}  // namespace harrowlin::protocol
