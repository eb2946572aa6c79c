#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harrowlin::agent {

// Rows from the symbol's top, each from left to right; true is a dark module.
using QRMatrix = std::vector<std::vector<bool>>;

// QR codes of a text (the pairing link): as a module matrix, and as half-block characters for a
// terminal. Stateless; nothing is cached.
namespace TerminalQRCode {

// The QR symbol (byte mode, error correction M) of the text's UTF-8 bytes, one cell per module,
// without a border; nothing when no symbol can be made (for instance, a text too long for QR).
std::optional<QRMatrix> matrix(std::string_view text);

// The terminal drawing of matrix(text) with quietZone light modules around it (negative counts as
// 0); nothing when there is no matrix. Light modules are ink, for light-on-dark terminals.
std::optional<std::string> asciiString(std::string_view text, int quietZone);

// The drawing of a given matrix; the empty text for an empty matrix.
std::string asciiString(const QRMatrix& matrix, int quietZone);

}  // namespace TerminalQRCode
}  // namespace harrowlin::agent
