#pragma once

#include <string>
#include <string_view>

#include "harrowlin/protocol/basic_messages.h"
#include "harrowlin/protocol/message_type.h"

// Every error the agent puts on the wire, with its exact code and text. The dispatcher and the
// connection context answer from this one table; nothing else builds an "error" body.
namespace harrowlin::agent::agent_errors {

// "bad_request": JSON that the dispatcher cannot decode as an envelope, with the decoder's
// description of what failed.
protocol::ProtocolError decodeFailed(std::string_view description);
// "bad_request": a frame that the connection context cannot decode.
protocol::ProtocolError frameDecodeFailed();
// "unauthorized": a request that needs authentication on an unauthenticated connection.
protocol::ProtocolError authenticationRequired();
// "unauthorized": "auth.complete" without an authenticator or before any "auth.begin".
protocol::ProtocolError noChallengeIssued();
// "unauthorized": "auth.complete" whose mac does not verify.
protocol::ProtocolError invalidCredentials();
// "unavailable": "media.ticket" without a ticket store.
protocol::ProtocolError mediaChannelNotAvailable();
// "unsupported": "screen.capture_frame" without a stream controller.
protocol::ProtocolError streamControllerNotConfigured();
// "unsupported": "screen.capture_frame" in mode "single".
protocol::ProtocolError singleFrameNotSupported();
// "unexpected_message": a message only the agent sends, received from a client.
protocol::ProtocolError serverOnlyEvent();
// "unexpected_message": a type the dispatcher has no handler for.
protocol::ProtocolError responseTypePayload(protocol::MessageType type);
// "internal": a service or controller failed, or a terminal session could not be opened.
protocol::ProtocolError internal(std::string description);

}  // namespace harrowlin::agent::agent_errors
