#pragma once

#include <cstdint>
#include <optional>

namespace harrowlin::agent {

// X keysyms for what the client asks to press or type.
namespace key_symbols {

// The keysym of a client virtual key code (the ANSI key codes of the client's platform: 0 is A,
// 36 is Return, 55 is Command). Nothing for codes without an X counterpart.
std::optional<std::uint32_t> forVirtualKey(std::uint16_t keyCode);

// The keysym that types a Unicode code point: Latin-1 characters keep their own keysyms, line
// feed and carriage return are Return, tab is Tab, other characters are Unicode keysyms
// (0x01000000 + code point). Nothing for control characters and values that are not characters.
std::optional<std::uint32_t> forCodePoint(char32_t codePoint);

}  // namespace key_symbols
}  // namespace harrowlin::agent
