/*
 * Checks that the relay's command line is read into its fields, that bad listen addresses,
 * unpaired or unknown options and bad bounds throw RelayCommandLineError, and which combinations
 * of token-minting options are accepted.
 */
#include "harrowlin/relay/relay_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace harrowlin::relay {
namespace {

TEST(RelayCommandLineTest, ReadsItsOptions) {
    const std::string_view full[] = {"--listen", "[::1]:8443", "--cert",      "c.pem",
                                     "--key",    "k.pem",      "--token-key", "t"};
    const auto line = parseRelayCommandLine(full);
    // The brackets around an IPv6 address are not part of the host.
    EXPECT_EQ(line.host, "::1");
    EXPECT_EQ(line.port, 8443);
    EXPECT_EQ(line.certificateFile, "c.pem");
    EXPECT_EQ(line.keyFile, "k.pem");
    EXPECT_EQ(line.tokenKeyFile, "t");
    // Without --max-connections the bound stays unset.
    EXPECT_FALSE(line.maxConnections);

    const std::string_view bounded[] = {
        "--listen", "127.0.0.1:1", "--max-connections", "500", "--max-connections-per-address",
        "20"};
    const auto withBounds = parseRelayCommandLine(bounded);
    EXPECT_EQ(withBounds.maxConnections, 500u);
    EXPECT_EQ(withBounds.maxConnectionsPerAddress, 20u);

    // Refused in turn: no arguments, a listen address without a host, a port above 65535, an empty
    // port, a certificate without its key, --listen without a value, an unknown option, and a
    // zero, non-numeric or negative bound.
    const std::vector<std::vector<std::string_view>> refused = {
        {},
        {"--listen", "8080"},
        {"--listen", "127.0.0.1:70000"},
        {"--listen", "127.0.0.1:"},
        {"--listen", "127.0.0.1:1", "--cert", "c.pem"},
        {"--listen"},
        {"--listen", "127.0.0.1:1", "--verbose"},
        {"--listen", "127.0.0.1:1", "--max-connections", "0"},
        {"--listen", "127.0.0.1:1", "--max-connections", "many"},
        {"--listen", "127.0.0.1:1", "--max-connections-per-address", "-1"},
    };
    for (const auto& arguments : refused) {
        // The list's size is printed to tell a failing case apart.
        EXPECT_THROW(parseRelayCommandLine(arguments), RelayCommandLineError) << arguments.size();
    }
}

TEST(RelayCommandLineTest, MintsOneTokenOfEitherRoleWithoutServing) {
    const std::string room(64, 'a');
    using Role = RelayCommandLine::TokenRole;
    // Each case gives arguments and either the token request they should yield or nothing when
    // parsing must throw: minting needs a token key and a valid room name, cannot be combined with
    // --listen, and takes one role at a time.
    const struct {
        std::vector<std::string_view> arguments;
        std::optional<RelayCommandLine::MintToken> expected;  // nothing: refused
    } cases[] = {
        {{"--mint-agent-token", room, "--token-key", "k"}, {{Role::agent, room}}},
        {{"--mint-client-token", room, "--token-key", "k"}, {{Role::client, room}}},
        {{"--mint-client-token", room}, std::nullopt},  // no key to sign with
        {{"--mint-client-token", "abc", "--token-key", "k"}, std::nullopt},
        {{"--mint-client-token", room, "--token-key", "k", "--listen", "127.0.0.1:0"},
         std::nullopt},
        {{"--mint-agent-token", room, "--mint-client-token", room, "--token-key", "k"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        if (c.expected) {
            EXPECT_EQ(parseRelayCommandLine(c.arguments).mintToken, c.expected);
        } else {
            EXPECT_THROW(parseRelayCommandLine(c.arguments), RelayCommandLineError);
        }
    }
}

}  // namespace
}  // namespace harrowlin::relay
