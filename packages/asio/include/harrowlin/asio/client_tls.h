#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string>

namespace harrowlin::client_tls {

// The TLS context of a client that verifies its servers: against the certificates of
// authoritiesPem (PEM) when given, and against the system's trust store (or what SSL_CERT_FILE /
// SSL_CERT_DIR name) when withSystemTrust says so. Throws std::runtime_error when authoritiesPem
// holds no certificate that loads.
std::shared_ptr<boost::asio::ssl::context> context(const std::optional<std::string>& authoritiesPem,
                                                   bool withSystemTrust);

// Before a client's handshake, whatever its context: names the server (SNI) and makes the
// handshake fail unless the server's certificate verifies and is issued to host. An error when
// the name cannot be set.
template <class Stream>
boost::system::error_code verifyServer(Stream& tls, const std::string& host) {
    if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
        return {static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category()};
    }
    tls.set_verify_mode(boost::asio::ssl::verify_peer);
    tls.set_verify_callback(boost::asio::ssl::host_name_verification(host));
    return {};
}

}  // namespace harrowlin::client_tls
