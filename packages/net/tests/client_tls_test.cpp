/*
 * Tests the client TLS context and its server-name check by running real handshakes over loopback
 * against a server whose certificate comes from a test CA. Each check builds its own io_context
 * with an accepting server coroutine and a connecting client coroutine, and returns once both end.
 * SSL_CERT_FILE points into the test's own directory, so system trust knows nothing of the test
 * CA. Loading failures and the wording of verification errors are checked too.
 */
#include "harrowlin/net/client_tls.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>

#include "harrowlin/net/server_tls.h"
#include "harrowlin/testing/scoped_environment_variable.h"
#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/test_certificates.h"

namespace harrowlin::client_tls {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Reads a whole file into a string; a file that cannot be opened yields an empty string.
std::string contents(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The fixture's members are built in declaration order: the directory, then the certificates
// written into it, then the server context read from them, then the trust override.
class ClientTlsTest : public ::testing::Test {
  protected:
    // Whether a client with this context, checking this host name, completes a handshake with
    // a server whose certificate names "localhost" and 127.0.0.1 and is issued by the test CA.
    bool handshakes(ssl::context& client, const std::string& host) {
        return !handshakeError(client, host);
    }

    // Nothing when the handshake completes, else handshakeFailure's text.
    std::optional<std::string> handshakeError(ssl::context& client, const std::string& host) {
        // A fresh io_context per call means run() returns as soon as both coroutines have ended.
        asio::io_context io;
        // Port 0 lets the system choose a free port, which the client then reads back from
        // local_endpoint().
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        ssl::stream<tcp::socket> serverSide(io, *server_);
        ssl::stream<tcp::socket> clientSide(io, client);
        // The text stays "never tried" if the client coroutine throws before its handshake
        // finishes, for example on a failed connect, because detached drops that exception; the
        // handshake then counts as failed.
        std::optional<std::string> failure = "never tried";
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await acceptor.async_accept(serverSide.next_layer(), asio::use_awaitable);
                // as_tuple keeps a refused handshake from throwing on the server side, where a
                // failure is expected in several tests.
                co_await serverSide.async_handshake(ssl::stream_base::server,
                                                    asio::as_tuple(asio::use_awaitable));
            },
            asio::detached);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await clientSide.next_layer().async_connect(acceptor.local_endpoint(),
                                                               asio::use_awaitable);
                // Setting up the name check itself must succeed; whether the name matches shows
                // only in the handshake.
                EXPECT_FALSE(verifyServer(clientSide, host));
                auto [ec] = co_await clientSide.async_handshake(
                    ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
                failure.reset();
                if (ec) {
                    failure = handshakeFailure(clientSide, ec, host);
                    // Closing the server's socket ends a server handshake still waiting for the
                    // client, so io.run() can return.
                    serverSide.next_layer().close();
                }
            },
            asio::detached);
        io.run();
        return failure;
    }

    harrowlin::testing::TemporaryDirectory directory_;
    harrowlin::testing::TestCertificates certificates_{directory_.path()};
    std::optional<ssl::context> server_ = server_tls::context(
        contents(certificates_.certificateFile), contents(certificates_.keyFile));
    // The system's trust, as far as a test can tell it: one that knows nothing of the test CA.
    harrowlin::testing::ScopedEnvironmentVariable systemTrust_{"SSL_CERT_FILE",
                                                               directory_ / "none.pem"};
};

// With or without system trust, the given CA makes the server trusted for both names its
// certificate holds, while a name it lacks still fails.
TEST_F(ClientTlsTest, TrustsTheGivenAuthoritiesWithOrWithoutTheSystems) {
    const auto ca = contents(certificates_.caFile);
    for (const bool withSystemTrust : {false, true}) {
        auto client = context(ca, withSystemTrust);
        EXPECT_TRUE(handshakes(*client, "localhost")) << withSystemTrust;
        EXPECT_TRUE(handshakes(*client, "127.0.0.1")) << withSystemTrust;
        // Verified, but issued to another name.
        EXPECT_FALSE(handshakes(*client, "relay.example")) << withSystemTrust;
    }
}

TEST_F(ClientTlsTest, WithoutTheAuthorityTheServerIsNotTrusted) {
    // System trust alone is the empty test file here, so the test CA, and the server it issued,
    // are unknown.
    auto systemOnly = context(std::nullopt, true);
    EXPECT_FALSE(handshakes(*systemOnly, "localhost"));
}

TEST_F(ClientTlsTest, AFailedVerificationSaysWhatWasWrong) {
    auto client = context(contents(certificates_.caFile), false);
    for (const std::string host : {"relay.example", "127.0.0.2"}) {
        const auto failure = handshakeError(*client, host);
        ASSERT_TRUE(failure) << host;
        EXPECT_EQ(*failure, "the server's certificate does not name " + host +
                                " (its subjectAltName must list the host of the URL)");
    }
    // An unknown issuer gives the handshake's own reason followed by the verification result's
    // text.
    const auto untrusted = handshakeError(*context(std::nullopt, true), "localhost");
    ASSERT_TRUE(untrusted);
    EXPECT_TRUE(untrusted->starts_with("certificate verify failed") &&
                untrusted->ends_with(": unable to get local issuer certificate"))
        << *untrusted;
}

TEST_F(ClientTlsTest, AuthoritiesThatDoNotLoadAreRefused) {
    // An empty text, text that is not PEM, and a private key given where certificates are expected
    // must each throw.
    for (const std::string& pem :
         {std::string(), std::string("not a certificate"), contents(certificates_.keyFile)}) {
        EXPECT_THROW(context(pem, false), std::runtime_error) << pem;
    }
}

}  // namespace
}  // namespace harrowlin::client_tls
