#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "harrowlin/protocol/bytes.h"
#include "harrowlin/protocol/raw_value.h"

namespace harrowlin::protocol {

// The body of both "clipboard.content" (agent to client) and "clipboard.set" (client to agent).
// kind says which of the optional parts carry the content; decoding does not check that they match.
struct ClipboardContent {
    enum class Kind : std::uint8_t { text, image, file, empty };

    Kind kind = Kind::empty;
    std::optional<std::string> text;
    std::optional<Bytes> imageData;  // PNG bytes when the agent sends it
    std::optional<std::string> fileName;
    std::optional<Bytes> fileData;

    // Factories that set kind and only the parts it names.
    static ClipboardContent fromText(std::string text) {
        return {Kind::text, std::move(text), std::nullopt, std::nullopt, std::nullopt};
    }
    static ClipboardContent fromImage(Bytes data) {
        return {Kind::image, std::nullopt, std::move(data), std::nullopt, std::nullopt};
    }
    static ClipboardContent fromFile(std::string name, Bytes data) {
        return {Kind::file, std::nullopt, std::nullopt, std::move(name), std::move(data)};
    }
    static ClipboardContent empty() { return {}; }

    bool operator==(const ClipboardContent&) const = default;
};

template <>
struct RawValues<ClipboardContent::Kind> {
    using Kind = ClipboardContent::Kind;
    static constexpr std::pair<Kind, std::string_view> table[] = {
        {Kind::text, "text"}, {Kind::image, "image"}, {Kind::file, "file"}, {Kind::empty, "empty"}};
};

// "clipboard.get". No fields.
struct ClipboardGetRequest {
    bool operator==(const ClipboardGetRequest&) const = default;
};

}  // namespace harrowlin::protocol
