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
    tls.set_verify_callback([named = boost::asio::ssl::host_name_verification(host)](
                                bool preverified, boost::asio::ssl::verify_context& context) {
        if (!preverified) return false;
        if (named(preverified, context)) return true;
        // Kept as the handshake's verification result, so that handshakeFailure can say
        // what was wrong rather than only that verification failed.
        X509_STORE_CTX_set_error(context.native_handle(), X509_V_ERR_HOSTNAME_MISMATCH);
        return false;
    });
    return {};
}

// Why a client's handshake after verifyServer failed, for the user: a certificate that does not
// name host says so; another verification failure says OpenSSL's reason; anything else is the
// error's own text.
template <class Stream>
std::string handshakeFailure(Stream& tls, const boost::system::error_code& error,
                             const std::string& host) {
    const long result = SSL_get_verify_result(tls.native_handle());
    if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH)
        return "the server's certificate does not name " + host +
               " (its subjectAltName must list the host of the URL)";
    if (result != X509_V_OK) return error.message() + ": " + X509_verify_cert_error_string(result);
    return error.message();
}

}  // namespace harrowlin::client_tls
