#pragma once

#include <string>

namespace harrowlin::protocol {

// The "error" body: the agent's answer to a request that failed. The client side raises or wraps
// the same value.
struct ProtocolError {
    std::string code;
    std::string message;

    bool operator==(const ProtocolError&) const = default;
};

// The "ack" body: the request was carried out. No fields.
struct Ack {
    bool operator==(const Ack&) const = default;
};

// The "ping" body. No fields.
struct PingRequest {
    bool operator==(const PingRequest&) const = default;
};

}  // namespace harrowlin::protocol
