/*
 * These tests cover relay tokens: a base64url JSON payload and a base64url HMAC-SHA-256 signature
 * over that payload's text, joined by a dot. Tokens are minted from a shared key, a room and an
 * expiry, and verified against a key, a room and the current time. Agent tokens carry a role item
 * and pass only the agent check. signedToken builds tokens by hand, so payloads the minting
 * functions never write can still be put to the verifier.
 */
#include "harrowlin/protocol/relay_token.h"

#include <gtest/gtest.h>

#include <string>

#include "harrowlin/protocol/auth_crypto.h"
#include "harrowlin/protocol/base64.h"

namespace harrowlin::protocol {
namespace {

// Two distinct rooms of equal length, so a room mismatch is tested apart from any length
// difference.
const std::string kRoom(64, 'a');
const std::string kOtherRoom(64, 'b');
const Bytes kKey = {'s', 'h', 'a', 'r', 'e', 'd', '-', 'r', 'e', 'l', 'a', 'y', '-', 'k', 'e', 'y'};
// A fixed clock value; tokens here expire at kNow + 60, the 1800000060 written into the hand-built
// payloads.
constexpr std::int64_t kNow = 1'800'000'000;

std::string encodeText(const std::string& text) {
    return base64URLEncode(Bytes(text.begin(), text.end()));
}

// A token with this payload text, signed with the key.
std::string signedToken(const std::string& payload, const Bytes& key = kKey) {
    // The issuer's signing: the MAC over the first part's text.
    const std::string head = encodeText(payload);
    return head + "." + base64URLEncode(AuthCrypto::mac(key, Bytes(head.begin(), head.end())));
}

TEST(RelayTokenTest, AGoodTokenPassesForItsRoomUntilItExpires) {
    const auto token = mintRelayToken(kKey, kRoom, kNow + 60);
    // No padding and no + or / shows the token uses the URL-safe alphabet without padding.
    EXPECT_EQ(token.find('='), std::string::npos);
    EXPECT_EQ(token.find_first_of("+/"), std::string::npos);
    EXPECT_TRUE(verifyRelayToken(token, kKey, kRoom, kNow));
    EXPECT_TRUE(verifyRelayToken(token, kKey, kRoom, kNow + 59));
    EXPECT_FALSE(verifyRelayToken(token, kKey, kRoom, kNow + 60));  // expiry must be later than now
    EXPECT_FALSE(verifyRelayToken(token, kKey, kOtherRoom, kNow));
}

TEST(RelayTokenTest, RefusesWhatIsNotAValidToken) {
    const auto good = mintRelayToken(kKey, kRoom, kNow + 60);
    const auto dot = good.find('.');
    Bytes otherKey = kKey;
    otherKey.back() ^= 1;
    std::string flipped = good;
    // Swaps the second-to-last character before the dot, inside the signed payload text, so the
    // signature no longer matches.
    flipped[dot - 2] = flipped[dot - 2] == 'A' ? 'B' : 'A';
    const struct {
        const char* what;
        std::string token;
    } cases[] = {
        {"empty", ""},
        {"no dot", good.substr(0, dot)},
        {"no signature", good.substr(0, dot + 1)},
        {"another key", mintRelayToken(otherKey, kRoom, kNow + 60)},
        {"payload changed", flipped},
        {"padded signature", good + "="},
        {"standard alphabet", signedToken("{\"room\":\"" + kRoom + "\",\"exp\":1800000060}") + "+"},
        {"not JSON", signedToken("room")},
        {"not an object", signedToken("[1]")},
        {"no room", signedToken("{\"exp\":1800000060}")},
        {"room not a string", signedToken("{\"room\":1,\"exp\":1800000060}")},
        {"no exp", signedToken("{\"room\":\"" + kRoom + "\"}")},
        {"exp a fraction", signedToken("{\"room\":\"" + kRoom + "\",\"exp\":1800000060.5}")},
        {"exp a string", signedToken("{\"room\":\"" + kRoom + "\",\"exp\":\"1800000060\"}")},
        {"exp past", signedToken("{\"room\":\"" + kRoom + "\",\"exp\":1}")},
    };
    // Every case must fail for the right room at kNow: broken framing, a wrong key, a changed
    // payload, padding or standard-alphabet characters, or a signed payload without a string room
    // and an integer exp later than now.
    for (const auto& c : cases)
        EXPECT_FALSE(verifyRelayToken(c.token, kKey, kRoom, kNow)) << c.what;
    // The hand-signed form is the issuer's form.
    EXPECT_TRUE(verifyRelayToken(signedToken("{\"exp\":1800000060,\"room\":\"" + kRoom + "\"}"),
                                 kKey, kRoom, kNow));
}

TEST(RelayTokenTest, AgentAndClientTokensOpenOnlyTheirOwnSide) {
    const auto agent = mintAgentRelayToken(kKey, kRoom, kNow + 60);
    const auto client = mintRelayToken(kKey, kRoom, kNow + 60);
    EXPECT_TRUE(verifyAgentRelayToken(agent, kKey, kRoom, kNow));
    EXPECT_FALSE(verifyAgentRelayToken(agent, kKey, kRoom, kNow + 60));
    EXPECT_FALSE(verifyAgentRelayToken(agent, kKey, kOtherRoom, kNow));
    EXPECT_FALSE(verifyRelayToken(agent, kKey, kRoom, kNow));
    EXPECT_FALSE(verifyAgentRelayToken(client, kKey, kRoom, kNow));
    // The room and exp items shared by the hand-built payloads, with exp at kNow + 60.
    const std::string room = "\"room\":\"" + kRoom + "\",\"exp\":1800000060";
    const struct {
        const char* what;
        std::string payload;
    } notAgents[] = {
        {"role of another kind", "{" + room + ",\"role\":\"client\"}"},
        {"role not a string", "{" + room + ",\"role\":1}"},
        {"role null", "{" + room + ",\"role\":null}"},
    };
    for (const auto& c : notAgents) {
        // A role that is not the string "agent", including a number or null, passes neither check,
        // so the ordinary check refuses any role item at all.
        EXPECT_FALSE(verifyAgentRelayToken(signedToken(c.payload), kKey, kRoom, kNow)) << c.what;
        EXPECT_FALSE(verifyRelayToken(signedToken(c.payload), kKey, kRoom, kNow)) << c.what;
    }
    // The role comes first here, so item order in the payload does not matter.
    EXPECT_TRUE(
        verifyAgentRelayToken(signedToken("{\"role\":\"agent\"," + room + "}"), kKey, kRoom, kNow));
}

}  // namespace
}  // namespace harrowlin::protocol
