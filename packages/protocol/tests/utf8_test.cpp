#include "harrowlin/protocol/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace harrowlin::protocol {
namespace {

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each boundary of the encoding, on both sides: what decodes, to which code points, and what is
// refused.
TEST(Utf8Test, DecodesValidTextAndRefusesEverythingElse) {
    struct Case {
        std::string bytes;
        std::optional<std::u32string> codePoints;
    };
    const Case cases[] = {
        {"", U""},
        {"plain ascii\x7f", U"plain ascii\x7f"},
        {"\xC2\x80\xDF\xBF", U"\u0080\u07FF"},
        {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", U"\u0800\uD7FF\uE000\uFFFF"},
        {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", U"\U00010000\U0010FFFF"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", U"caf\u00E9 \U0001F600"},
        {"\xC0\xAF", std::nullopt},          // overlong "/"
        {"\xC1\xBF", std::nullopt},          // overlong two-byte form
        {"\xE0\x9F\xBF", std::nullopt},      // overlong three-byte form
        {"\xF0\x8F\xBF\xBF", std::nullopt},  // overlong four-byte form
        {"\xED\xA0\x80", std::nullopt},      // a surrogate
        {"\xF4\x90\x80\x80", std::nullopt},  // above U+10FFFF
        {"\xF5\x80\x80\x80", std::nullopt},  // no such lead byte
        {"\x80", std::nullopt},              // a lone continuation byte
        {"ab\xE2\x82", std::nullopt},        // cut short at the end
        {"\xE2\x28\xA1", std::nullopt},      // a continuation byte missing
        {"\xFF", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(utf8::decode(bytesOf(c.bytes)), c.codePoints);
        EXPECT_EQ(utf8::isValid(c.bytes), c.codePoints.has_value());
    }
}

}  // namespace
}  // namespace harrowlin::protocol
