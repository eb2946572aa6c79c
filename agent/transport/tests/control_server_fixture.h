#pragma once

// The control server's test fixture: a server on loopback over a dispatcher, and the helpers its
// test files share.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harrowlin/protocol/auth_crypto.h"
#include "harrowlin/router/dispatcher.h"
#include "harrowlin/session/media_ticket_store.h"
#include "harrowlin/testing/raw_control_client.h"
#include "harrowlin/testing/temporary_home.h"
#include "harrowlin/transport/control_server.h"

namespace harrowlin::agent {

using namespace std::chrono_literals;
using protocol::Bytes;
using protocol::Envelope;
using protocol::MessageType;
using protocol::Payload;
using protocol::ProtocolError;
using testing::RawControlClient;

// A server on loopback over a dispatcher without services, its io_context run by two threads,
// and a HOME of the test's own.
class ControlServerTest : public ::testing::Test {
  protected:
    ~ControlServerTest() override {
        server_.reset();
        work_.reset();
        for (auto& thread : threads_) thread.join();
    }

    void SetUp() override {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    std::uint16_t startServer(ControlServerLimits limits = {}, bool authenticate = true,
                              std::shared_ptr<MediaTicketStore> tickets = nullptr,
                              std::uint16_t port = 0) {
        dispatcher_ = std::make_shared<Dispatcher>(io_.get_executor(), services_, nullptr);
        std::optional<Authenticator> authenticator;
        if (authenticate) authenticator = Authenticator{secret_};
        server_ = std::make_unique<ControlServer>(io_.get_executor(), dispatcher_, authenticator,
                                                  std::move(tickets), limits);
        return blockingWait(server_->start(port, {"127.0.0.1"}));
    }

    testing::TemporaryHome home_;  // for the shells of terminal sessions
    protocol::PairingSecret secret_ = protocol::PairingSecret::generate();
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::vector<std::thread> threads_;
    Dispatcher::Services services_;  // none unless the test gives some
    std::shared_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<ControlServer> server_;
};

// Whether every character is one of `allowed` and the text has the shape of `pattern`, where
// 'x' stands for an allowed character and anything else for itself.
inline bool matchesShape(const std::string& text, const std::string& pattern, const std::string& allowed) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (pattern[i] == 'x' ? allowed.find(text[i]) == std::string::npos : text[i] != pattern[i])
            return false;
    }
    return true;
}

inline std::optional<ProtocolError> errorOf(const Envelope& envelope) {
    if (auto* error = envelope.payload.getIf<ProtocolError>()) return *error;
    return std::nullopt;
}

inline Bytes macOver(const protocol::PairingSecret& secret, const Bytes& nonce) {
    return protocol::AuthCrypto::mac(secret.data, nonce);
}

}  // namespace harrowlin::agent
