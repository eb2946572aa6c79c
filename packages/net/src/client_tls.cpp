/*
 * Builds a client TLS context that trusts the system's default authorities, the given PEM
 * authorities, or both, and always asks to verify the server's certificate.
 */
#include "harrowlin/net/client_tls.h"

#include <boost/asio/buffer.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

namespace harrowlin::client_tls {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> context(const std::optional<std::string>& authoritiesPem,
                                      bool withSystemTrust) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (withSystemTrust) tls->set_default_verify_paths();
    if (authoritiesPem) {
        boost::system::error_code ec;
        tls->add_certificate_authority(boost::asio::buffer(*authoritiesPem), ec);
        // A bad PEM text throws, so no context with partial trust comes back.
        if (ec) throw std::runtime_error(ec.message());
    }
    tls->set_verify_mode(ssl::verify_peer);
    return tls;
}

}  // namespace harrowlin::client_tls
