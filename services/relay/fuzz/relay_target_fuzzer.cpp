// Any text as an upgrade request's target: either a clean refusal or a target whose room is a
// fingerprint, and which reads the same once written out again in the agent's own form.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "relay_target.h"

using namespace harrowlin::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parseRelayTarget(text);
    const auto* target = std::get_if<RelayTarget>(&parsed);
    if (!target) return 0;
    if (!isRelayRoom(target->room)) std::abort();

    // The same target as the agent and the clients write it.
    std::string again = "/relay/" + target->room + (target->media ? "-media" : "");
    std::string query;
    if (target->agent) query += "agent";
    if (target->token) {
        if (!query.empty()) query += "&";
        query += "token=";
        for (const unsigned char c : *target->token) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            query += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    if (!query.empty()) again += "?" + query;
    const auto reparsed = parseRelayTarget(again);
    const auto* same = std::get_if<RelayTarget>(&reparsed);
    if (!same || *same != *target) std::abort();
    return 0;
}
