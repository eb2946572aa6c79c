#include "harrowlin/core/terminal_qr_code.h"

#include <gtest/gtest.h>
#include <zbar.h>

namespace harrowlin::agent {
namespace {

const std::string kLink =
    "harrowlin://pair?host=100.64.0.7&cp=47800&mp=47801&code=00112233445566778899aabbccddeeff";

// Reads a matrix back with zbar: 4 pixels a module and a 4-module quiet zone, black on white.
std::vector<std::string> decode(const QRMatrix& m) {
    const int scale = 4, quiet = 4;
    const int size = (static_cast<int>(m.size()) + 2 * quiet) * scale;
    std::vector<unsigned char> grey(static_cast<std::size_t>(size * size), 255);
    for (std::size_t y = 0; y < m.size(); ++y)
        for (std::size_t x = 0; x < m[y].size(); ++x)
            if (m[y][x])
                for (int dy = 0; dy < scale; ++dy)
                    for (int dx = 0; dx < scale; ++dx)
                        grey[((y + quiet) * scale + dy) * size + (x + quiet) * scale + dx] = 0;
    zbar::ImageScanner scanner;
    scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::Image image(size, size, "Y800", grey.data(), grey.size());
    scanner.scan(image);
    std::vector<std::string> texts;
    for (auto s = image.symbol_begin(); s != image.symbol_end(); ++s)
        texts.push_back(s->get_data());
    return texts;
}

TEST(TerminalQRCodeTest, MatrixIsSquareAndReadsBackAsTheText) {
    auto m = TerminalQRCode::matrix(kLink);
    ASSERT_TRUE(m.has_value());
    const std::size_t w = m->size();
    for (const auto& row : *m) ASSERT_EQ(row.size(), w);
    // Finder patterns at the top left, top right and bottom left: a dark 7x7 ring.
    for (auto [ox, oy] : {std::pair<std::size_t, std::size_t>{0, 0}, {w - 7, 0}, {0, w - 7}}) {
        for (std::size_t i = 0; i < 7; ++i) {
            EXPECT_TRUE((*m)[oy][ox + i]);
            EXPECT_TRUE((*m)[oy + 6][ox + i]);
            EXPECT_TRUE((*m)[oy + i][ox]);
        }
        EXPECT_FALSE((*m)[oy + 1][ox + 1]);
        EXPECT_TRUE((*m)[oy + 3][ox + 3]);
    }
    EXPECT_EQ(decode(*m), std::vector<std::string>{kLink});
    EXPECT_EQ(decode(*TerminalQRCode::matrix("héllo ✓")), std::vector<std::string>{"héllo ✓"});
}

TEST(TerminalQRCodeTest, TextTooLongForAnySymbolYieldsNothing) {
    EXPECT_FALSE(TerminalQRCode::matrix(std::string(5000, 'x')).has_value());
    EXPECT_FALSE(TerminalQRCode::asciiString(std::string(5000, 'x'), 2).has_value());
}

// Splits into lines and counts characters (each block character is one code point).
std::vector<std::u32string> lines(const std::string& s) {
    std::vector<std::u32string> out(1);
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            out.emplace_back();
            ++i;
            continue;
        }
        if (c < 0x80) {
            out.back() += c;
            ++i;
            continue;
        }
        // the block characters are three bytes: E2 96 xx
        char32_t cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        out.back() += cp;
        i += 3;
    }
    return out;
}

TEST(TerminalQRCodeTest, AsciiGeometryWithQuietZone) {
    auto m = *TerminalQRCode::matrix(kLink);
    const std::size_t w = m.size();
    auto text = *TerminalQRCode::asciiString(kLink, 2);
    EXPECT_NE(text.back(), '\n');
    auto rows = lines(text);
    EXPECT_EQ(rows.size(), (w + 4 + 1) / 2);
    for (const auto& row : rows) EXPECT_EQ(row.size(), w + 4);
    EXPECT_EQ(rows.front(), std::u32string(w + 4, U'\u2588'));
    EXPECT_EQ(*TerminalQRCode::asciiString(kLink, -3), TerminalQRCode::asciiString(m, 0));
}

TEST(TerminalQRCodeTest, CharacterTableAndOddRows) {
    // Rows: (light, dark) over (light, dark), then a last odd row padded with a light one.
    QRMatrix m{{false, false, true, true}, {false, true, false, true}, {true, false, true, false}};
    EXPECT_EQ(TerminalQRCode::asciiString(m, 0), "\u2588\u2580\u2584 \n\u2584\u2588\u2584\u2588");
    EXPECT_EQ(TerminalQRCode::asciiString(QRMatrix{}, 2), "");
    EXPECT_EQ(TerminalQRCode::asciiString(QRMatrix{{}}, 2), "");
}

}  // namespace
}  // namespace harrowlin::agent
