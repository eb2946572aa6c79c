/*
 * Turns an optional PEM certificate chain and private key into a TLS server context, or into no
 * context when neither is given, so the caller can then serve plain connections.
 */
#include "harrowlin/net/server_tls.h"

#include <boost/asio/buffer.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

namespace harrowlin::server_tls {

namespace ssl = boost::asio::ssl;

std::optional<ssl::context> context(const std::optional<std::string>& certificateChainPem,
                                    const std::optional<std::string>& privateKeyPem) {
    // Giving one without the other throws, so both must be absent (plain) or both present (TLS).
    if (certificateChainPem.has_value() != privateKeyPem.has_value()) {
        throw std::runtime_error("a certificate needs its private key, and a key its certificate");
    }
    if (!certificateChainPem) return std::nullopt;
    std::optional<ssl::context> tls(std::in_place, ssl::context::tls_server);
    // SSL 2, SSL 3, TLS 1.0 and TLS 1.1 are all switched off, so a client must handshake with TLS
    // 1.2 or later.
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // A chain or key that does not parse surfaces as a runtime_error carrying the library's own
    // message.
    try {
        tls->use_certificate_chain(boost::asio::buffer(*certificateChainPem));
        tls->use_private_key(boost::asio::buffer(*privateKeyPem), ssl::context::pem);
    } catch (const boost::system::system_error& error) {
        throw std::runtime_error(std::string("the certificate or key does not load: ") +
                                 error.what());
    }
    return tls;
}

}  // namespace harrowlin::server_tls
