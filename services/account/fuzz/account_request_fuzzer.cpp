// Arbitrary bytes as the body of one of the service's operations (the first byte picks which):
// each reader either refuses the body with BadRequest or gives values that pass its own checks.

#include <cstdlib>
#include <string_view>

#include "harrowlin/account/request_bodies.h"

using namespace harrowlin::account;

// libFuzzer calls this once per input and always gets 0 back, so a reader that breaks its promise
// is reported only through std::abort.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without this, size - 1 would wrap around and the view would reach far past the input.
    if (size == 0) return 0;
    // The first byte only picks the reader, so a two-byte input gives a one-character body.
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    // Only BadRequest is caught below; any other exception leaving a reader also ends the run as a
    // failure.
    try {
        // For example, byte 0x0B is 11, and 11 % 6 is 5, which falls to the default and reads a
        // relay-token body.
        switch (data[0] % 6) {
            case 0: {
                const auto login = request_bodies::login(body);
                if (login.token.empty()) std::abort();
                break;
            }
            case 1:
                if (request_bodies::refresh(body).refreshToken.empty()) std::abort();
                break;
            case 2: {
                const auto device = request_bodies::newDevice(body);
                if (device.pairingFingerprint &&
                    !request_bodies::isFingerprint(*device.pairingFingerprint))
                    std::abort();
                break;
            }
            case 3:
                if (request_bodies::rename(body).name.empty()) std::abort();
                break;
            case 4: {
                const auto connection = request_bodies::connection(body);
                // The ports come back as 64-bit integers, so each is checked against the whole
                // range 1 to 65535.
                if (!request_bodies::isHost(connection.host) || connection.controlPort < 1 ||
                    connection.controlPort > 65535 || connection.mediaPort < 1 ||
                    connection.mediaPort > 65535)
                    std::abort();
                break;
            }
            default:
                if (!request_bodies::isFingerprint(request_bodies::relayToken(body).fingerprint))
                    std::abort();
        }
    } catch (const BadRequest&) {
    }
    return 0;
}
