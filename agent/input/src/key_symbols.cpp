#include "harrowlin/input/key_symbols.h"

#include <array>
#include <utility>

namespace harrowlin::agent::key_symbols {
namespace {

// Named keysyms used below (values from the X keysym tables).
constexpr std::uint32_t kReturn = 0xff0d, kTab = 0xff09, kBackSpace = 0xff08, kEscape = 0xff1b,
                        kDelete = 0xffff, kClear = 0xff0b, kHelp = 0xff6a, kHome = 0xff50,
                        kEnd = 0xff57, kPageUp = 0xff55, kPageDown = 0xff56, kLeft = 0xff51,
                        kUp = 0xff52, kRight = 0xff53, kDown = 0xff54, kShiftL = 0xffe1,
                        kShiftR = 0xffe2, kControlL = 0xffe3, kControlR = 0xffe4,
                        kCapsLock = 0xffe5, kAltL = 0xffe9, kAltR = 0xffea, kSuperL = 0xffeb,
                        kSuperR = 0xffec, kKpEnter = 0xff8d, kKpMultiply = 0xffaa, kKpAdd = 0xffab,
                        kKpSubtract = 0xffad, kKpDecimal = 0xffae, kKpDivide = 0xffaf,
                        kKp0 = 0xffb0, kKpEqual = 0xffbd, kF1 = 0xffbe, kVolumeDown = 0x1008ff11,
                        kMute = 0x1008ff12, kVolumeUp = 0x1008ff13;

constexpr std::uint32_t f(int n) {
    return kF1 + static_cast<std::uint32_t>(n - 1);
}
constexpr std::uint32_t kp(int n) {
    return kKp0 + static_cast<std::uint32_t>(n);
}

// Virtual key code -> keysym. Letters, digits and punctuation give their unshifted symbol.
constexpr std::pair<std::uint16_t, std::uint32_t> kVirtualKeys[] = {
    {0x00, 'a'},       {0x01, 's'},       {0x02, 'd'},        {0x03, 'f'},
    {0x04, 'h'},       {0x05, 'g'},       {0x06, 'z'},        {0x07, 'x'},
    {0x08, 'c'},       {0x09, 'v'},       {0x0B, 'b'},        {0x0C, 'q'},
    {0x0D, 'w'},       {0x0E, 'e'},       {0x0F, 'r'},        {0x10, 'y'},
    {0x11, 't'},       {0x12, '1'},       {0x13, '2'},        {0x14, '3'},
    {0x15, '4'},       {0x16, '6'},       {0x17, '5'},        {0x18, '='},
    {0x19, '9'},       {0x1A, '7'},       {0x1B, '-'},        {0x1C, '8'},
    {0x1D, '0'},       {0x1E, ']'},       {0x1F, 'o'},        {0x20, 'u'},
    {0x21, '['},       {0x22, 'i'},       {0x23, 'p'},        {0x24, kReturn},
    {0x25, 'l'},       {0x26, 'j'},       {0x27, '\''},       {0x28, 'k'},
    {0x29, ';'},       {0x2A, '\\'},      {0x2B, ','},        {0x2C, '/'},
    {0x2D, 'n'},       {0x2E, 'm'},       {0x2F, '.'},        {0x30, kTab},
    {0x31, ' '},       {0x32, '`'},       {0x33, kBackSpace}, {0x35, kEscape},
    {0x36, kSuperR},   {0x37, kSuperL},   {0x38, kShiftL},    {0x39, kCapsLock},
    {0x3A, kAltL},     {0x3B, kControlL}, {0x3C, kShiftR},    {0x3D, kAltR},
    {0x3E, kControlR}, {0x40, f(17)},     {0x41, kKpDecimal}, {0x43, kKpMultiply},
    {0x45, kKpAdd},    {0x47, kClear},    {0x48, kVolumeUp},  {0x49, kVolumeDown},
    {0x4A, kMute},     {0x4B, kKpDivide}, {0x4C, kKpEnter},   {0x4E, kKpSubtract},
    {0x4F, f(18)},     {0x50, f(19)},     {0x51, kKpEqual},   {0x52, kp(0)},
    {0x53, kp(1)},     {0x54, kp(2)},     {0x55, kp(3)},      {0x56, kp(4)},
    {0x57, kp(5)},     {0x58, kp(6)},     {0x59, kp(7)},      {0x5A, f(20)},
    {0x5B, kp(8)},     {0x5C, kp(9)},     {0x60, f(5)},       {0x61, f(6)},
    {0x62, f(7)},      {0x63, f(3)},      {0x64, f(8)},       {0x65, f(9)},
    {0x67, f(11)},     {0x69, f(13)},     {0x6A, f(16)},      {0x6B, f(14)},
    {0x6D, f(10)},     {0x6F, f(12)},     {0x71, f(15)},      {0x72, kHelp},
    {0x73, kHome},     {0x74, kPageUp},   {0x75, kDelete},    {0x76, f(4)},
    {0x77, kEnd},      {0x78, f(2)},      {0x79, kPageDown},  {0x7A, f(1)},
    {0x7B, kLeft},     {0x7C, kRight},    {0x7D, kDown},      {0x7E, kUp},
};

constexpr auto kVirtualKeyTable = [] {
    std::array<std::uint32_t, 0x80> table{};
    for (const auto& [code, keysym] : kVirtualKeys) table[code] = keysym;
    return table;
}();

}  // namespace

std::optional<std::uint32_t> forVirtualKey(std::uint16_t keyCode) {
    if (keyCode >= kVirtualKeyTable.size() || kVirtualKeyTable[keyCode] == 0) return std::nullopt;
    return kVirtualKeyTable[keyCode];
}

std::optional<std::uint32_t> forCodePoint(char32_t cp) {
    if (cp == U'\n' || cp == U'\r') return kReturn;
    if (cp == U'\t') return kTab;
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return std::nullopt;  // control characters
    if (cp <= 0xff) return cp;  // Latin-1 keysyms equal their code points
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    return 0x01000000u + cp;
}

}  // namespace harrowlin::agent::key_symbols
