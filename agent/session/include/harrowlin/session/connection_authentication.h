#pragma once

#include <optional>
#include <string>

#include "harrowlin/core/agent_log.h"
#include "harrowlin/protocol/bytes.h"
#include "harrowlin/protocol/envelope.h"
#include "harrowlin/session/authenticator.h"

namespace harrowlin::agent {

// Authentication by challenge for one connection: "auth.begin" issues a nonce, "auth.complete"
// proves the pairing key over it. Also refuses the events only the agent sends, which are answered
// whether the connection is authenticated or not.
class ConnectionAuthentication {
  public:
    // No authenticator: the connection is authenticated from the start. peer: the peer's address,
    // for log lines.
    ConnectionAuthentication(std::optional<Authenticator> authenticator, std::string peer);

    // The reply to "auth.begin", "auth.complete" and the events only the agent sends; nothing for
    // any other request.
    std::optional<protocol::Envelope> answer(const protocol::Envelope& envelope);

    // Whether a challenge was answered (or no authentication is needed).
    bool authenticated() const { return authenticated_; }

  private:
    const std::optional<Authenticator> authenticator_;
    const std::string peer_;
    const AgentLog log_{"transport"};
    bool authenticated_;
    std::optional<protocol::Bytes> nonce_;
};

}  // namespace harrowlin::agent
