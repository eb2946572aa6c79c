#pragma once

#include <boost/asio/ssl/context.hpp>
#include <optional>
#include <string>

namespace harrowlin::server_tls {

// The TLS context of a server that serves this certificate chain and key (PEM), TLS 1.2 or later;
// nothing when neither is given. One without the other, or either failing to load, throws
// std::runtime_error saying so.
std::optional<boost::asio::ssl::context> context(
    const std::optional<std::string>& certificateChainPem,
    const std::optional<std::string>& privateKeyPem);

}  // namespace harrowlin::server_tls
