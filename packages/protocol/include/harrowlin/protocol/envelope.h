#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "harrowlin/protocol/bytes.h"
#include "harrowlin/protocol/coding_error.h"
#include "harrowlin/protocol/message_id.h"
#include "harrowlin/protocol/payload.h"

namespace harrowlin::protocol {

// One message of the control channel. A request has no correlationID; a reply carries its
// request's id there; pushed messages carry none.
struct Envelope {
    std::int64_t version = AgentProtocolVersion::current;
    MessageID id;
    std::optional<MessageID> correlationID;
    Payload payload;

    static Envelope request(Payload payload, MessageID id = MessageID::generate()) {
        return {AgentProtocolVersion::current, std::move(id), std::nullopt, std::move(payload)};
    }

    static Envelope response(MessageID requestID, Payload payload,
                             MessageID id = MessageID::generate()) {
        return {AgentProtocolVersion::current, std::move(id), std::move(requestID),
                std::move(payload)};
    }

    bool operator==(const Envelope&) const = default;
};

// The envelope as compact JSON. Throws EncodingError when a floating-point field is not finite.
Bytes encodeEnvelope(const Envelope& envelope);

// Decodes one envelope from JSON. Throws DecodingError naming what failed.
Envelope decodeEnvelope(std::span<const std::uint8_t> json);
Envelope decodeEnvelope(std::string_view json);

// ScreenFrameMeta as the JSON meta block of a media frame record.
Bytes encodeScreenFrameMeta(const ScreenFrameMeta& meta);
ScreenFrameMeta decodeScreenFrameMeta(std::span<const std::uint8_t> json);

}  // namespace harrowlin::protocol
