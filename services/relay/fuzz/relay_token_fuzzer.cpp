// Any string as a token, any room and any clock, checked as a client's and as an agent's token:
// never both kinds, and only what the key signed (the seeds hold minted tokens). Then the same
// room and clock with tokens the key does mint: each kind verifies exactly while it has not
// expired, as its own kind only.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "harrowlin/protocol/base64.h"
#include "harrowlin/protocol/relay_token.h"
#include "harrowlin/protocol/utf8.h"

using namespace harrowlin::protocol;

namespace {

constexpr std::uint8_t kKey[] = "relay token fuzzer key";

// The token minted anew from the room and expiry of a verified token's payload.
std::string reminted(std::span<const std::uint8_t> key, std::string_view token, bool agent) {
    const auto head = base64URLDecode(token.substr(0, token.find('.')));
    if (!head) std::abort();
    const auto payload = boost::json::parse(
        std::string_view(reinterpret_cast<const char*>(head->data()), head->size()));
    const auto& object = payload.as_object();
    const std::string_view room = object.at("room").as_string();
    const std::int64_t exp = object.at("exp").to_number<std::int64_t>();
    return agent ? mintAgentRelayToken(key, room, exp) : mintRelayToken(key, room, exp);
}

}  // namespace

// Input: 8 bytes of clock, 8 of expiry, then room and token separated by the first NUL.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 16) return 0;
    std::int64_t now = 0;
    std::int64_t expiry = 0;
    std::memcpy(&now, data, 8);
    std::memcpy(&expiry, data + 8, 8);
    const std::string_view rest(reinterpret_cast<const char*>(data + 16), size - 16);
    const auto split = rest.find('\0');
    const std::string_view room = rest.substr(0, split);
    const std::string_view token = split == std::string_view::npos ? "" : rest.substr(split + 1);
    const std::span<const std::uint8_t> key(kKey, sizeof kKey - 1);

    // Not minted by us: a forgery would have to guess the MAC.
    const bool client = verifyRelayToken(token, key, room, now);
    const bool agent = verifyAgentRelayToken(token, key, room, now);
    if (client && agent) std::abort();
    // Only a token the key signed verifies, and every such token here was minted (a seed): it
    // re-encodes to itself from what it says.
    if ((client || agent) && token != reminted(key, token, agent)) std::abort();

    // A payload is JSON text: only a room that is UTF-8 (as every fingerprint is) can be named.
    if (!utf8::isValid(room)) return 0;
    const auto mintedClient = mintRelayToken(key, room, expiry);
    const auto mintedAgent = mintAgentRelayToken(key, room, expiry);
    const bool live = expiry > now;
    if (verifyRelayToken(mintedClient, key, room, now) != live) std::abort();
    if (verifyAgentRelayToken(mintedAgent, key, room, now) != live) std::abort();
    if (verifyAgentRelayToken(mintedClient, key, room, now)) std::abort();
    if (verifyRelayToken(mintedAgent, key, room, now)) std::abort();
    return 0;
}
