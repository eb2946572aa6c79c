#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::protocol {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(std::span<const std::uint8_t> bytes);

// Strict inverse of base64Encode: nothing for a length that is not a multiple of four, a
// character outside the alphabet, padding anywhere but at the end, or non-zero padding bits.
std::optional<Bytes> base64Decode(std::string_view text);

// URL-safe Base64 without padding (RFC 4648 section 5: "-" and "_" for "+" and "/", no "="), as
// PKCE and the relay's tokens write it.
std::string base64URLEncode(std::span<const std::uint8_t> bytes);

// Strict inverse of base64URLEncode: nothing for "=", "+" or "/", a length of 1 modulo 4, or
// non-zero trailing bits.
std::optional<Bytes> base64URLDecode(std::string_view text);

// Length of the Base64 text for byteCount bytes.
constexpr std::size_t base64EncodedLength(std::size_t byteCount) {
    return (byteCount + 2) / 3 * 4;
}

// Writes the Base64 text of bytes to out, which holds base64EncodedLength(bytes.size()) chars.
void base64EncodeInto(std::span<const std::uint8_t> bytes, char* out);

// Decodes text into out, which holds at least text.size() / 4 * 3 bytes; returns the number of
// bytes written, or nothing when the text is not strict Base64.
std::optional<std::size_t> base64DecodeInto(std::string_view text, std::uint8_t* out);

}  // namespace harrowlin::protocol
