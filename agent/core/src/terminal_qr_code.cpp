#include "harrowlin/core/terminal_qr_code.h"

#include <qrencode.h>

#include <memory>

namespace harrowlin::agent::TerminalQRCode {

std::optional<QRMatrix> matrix(std::string_view text) {
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || code->width < 1) return std::nullopt;
    const int width = code->width;
    QRMatrix rows(width, std::vector<bool>(width));
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            rows[y][x] = (code->data[y * width + x] & 1) != 0;  // bit 0 is the module's colour
        }
    }
    return rows;
}

std::string asciiString(const QRMatrix& matrix, int quietZone) {
    if (matrix.empty() || matrix.front().empty()) return {};
    const std::size_t q = quietZone > 0 ? static_cast<std::size_t>(quietZone) : 0;
    const std::size_t width = matrix.front().size() + 2 * q;

    QRMatrix padded(q, std::vector<bool>(width, false));
    for (const auto& row : matrix) {
        std::vector<bool> line(width, false);
        for (std::size_t x = 0; x < row.size() && x + q < width; ++x) line[x + q] = row[x];
        padded.push_back(std::move(line));
    }
    padded.insert(padded.end(), q, std::vector<bool>(width, false));
    if (padded.size() % 2 != 0) padded.emplace_back(width, false);

    std::string out;
    for (std::size_t r = 0; r < padded.size(); r += 2) {
        if (r > 0) out += '\n';
        for (std::size_t x = 0; x < width; ++x) {
            const bool upper = padded[r][x];
            const bool lower = padded[r + 1][x];
            if (!upper && !lower)
                out += "\u2588";  // full block
            else if (!upper && lower)
                out += "\u2580";  // upper half block
            else if (upper && !lower)
                out += "\u2584";  // lower half block
            else
                out += ' ';
        }
    }
    return out;
}

std::optional<std::string> asciiString(std::string_view text, int quietZone) {
    auto rows = matrix(text);
    if (!rows) return std::nullopt;
    return asciiString(*rows, quietZone);
}

}  // namespace harrowlin::agent::TerminalQRCode
