#include "harrowlin/protocol/message_id.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace harrowlin::protocol {

MessageID MessageID::generate() {
    // Straight from the kernel rather than OpenSSL's generator: identifiers are made on many
    // threads (terminal output is pushed from each session's reader), and OpenSSL would keep a
    // generator per thread for each of them.
    std::array<std::uint8_t, 16> uuid{};
    for (std::size_t got = 0; got < uuid.size();) {
        ssize_t n = getrandom(uuid.data() + got, uuid.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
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
