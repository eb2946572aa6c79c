#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::sdk {

// What the account-service clients throw: `http` with the status and the whole body of an answer
// outside 200-299, `transport` with a description when no usable answer came (the URL could not
// be formed, the connection failed, the answer was not HTTP), `decoding` with a description when a
// 2xx body was not the expected record. `invalidPairingCode` is DeviceRegistryError's alone.
// Callers branch on kind() and status(); the texts are for people.
class AccountServiceError : public std::runtime_error {
  public:
    enum class Case { http, transport, decoding, invalidPairingCode };

    Case kind() const noexcept { return kind_; }
    // The HTTP status; 0 unless kind() is http.
    int status() const noexcept { return status_; }
    // The answer's bytes as received; empty unless kind() is http.
    const protocol::Bytes& body() const noexcept { return body_; }
    // The description carried by transport and decoding; empty otherwise.
    const std::string& text() const noexcept { return text_; }

  protected:
    AccountServiceError(const char* errorName, Case kind, int status, protocol::Bytes body,
                        std::string text);

  private:
    Case kind_;
    int status_;
    protocol::Bytes body_;
    std::string text_;
};

// The error class of one client: AccountServiceError with the client's name in what(), so that a
// caller catches exactly the errors of the client it called.
template <class Client>
class BasicAccountError : public AccountServiceError {
  public:
    static BasicAccountError http(int status, protocol::Bytes body) {
        return BasicAccountError(Case::http, status, std::move(body), {});
    }
    static BasicAccountError transport(std::string text) {
        return BasicAccountError(Case::transport, 0, {}, std::move(text));
    }
    static BasicAccountError decoding(std::string text) {
        return BasicAccountError(Case::decoding, 0, {}, std::move(text));
    }
    // A pairing code that is not one; nothing was sent.
    static BasicAccountError invalidPairingCode() requires Client::checksPairingCodes {
        return BasicAccountError(Case::invalidPairingCode, 0, {}, {});
    }

  private:
    BasicAccountError(Case kind, int status, protocol::Bytes body, std::string text)
        : AccountServiceError(Client::errorName, kind, status, std::move(body), std::move(text)) {}
};

struct AuthClientErrorTag {
    static constexpr const char* errorName = "AuthClientError";
    static constexpr bool checksPairingCodes = false;
};
struct DeviceRegistryErrorTag {
    static constexpr const char* errorName = "DeviceRegistryError";
    static constexpr bool checksPairingCodes = true;
};
struct RelayTokenErrorTag {
    static constexpr const char* errorName = "RelayTokenError";
    static constexpr bool checksPairingCodes = false;
};

using AuthClientError = BasicAccountError<AuthClientErrorTag>;
using DeviceRegistryError = BasicAccountError<DeviceRegistryErrorTag>;
using RelayTokenError = BasicAccountError<RelayTokenErrorTag>;

}  // namespace harrowlin::sdk
