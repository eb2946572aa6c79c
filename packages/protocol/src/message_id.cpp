#include "harrowlin/protocol/message_id.h"

#include "harrowlin/protocol/auth_crypto.h"

namespace harrowlin::protocol {

MessageID MessageID::generate() {
    Bytes uuid = AuthCrypto::randomNonce(16);
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4 (random)
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kDigits[uuid[i] >> 4];
        text += kDigits[uuid[i] & 0x0F];
    }
    return MessageID{std::move(text)};
}

}  // namespace harrowlin::protocol
