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
    EXPECT_EQ(line.host, "::1");
    EXPECT_EQ(line.port, 8443);
    EXPECT_EQ(line.certificateFile, "c.pem");
    EXPECT_EQ(line.keyFile, "k.pem");
    EXPECT_EQ(line.tokenKeyFile, "t");
    EXPECT_FALSE(line.maxConnections);

    const std::string_view bounded[] = {
        "--listen", "127.0.0.1:1", "--max-connections", "500", "--max-connections-per-address",
        "20"};
    const auto withBounds = parseRelayCommandLine(bounded);
    EXPECT_EQ(withBounds.maxConnections, 500u);
    EXPECT_EQ(withBounds.maxConnectionsPerAddress, 20u);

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
        EXPECT_THROW(parseRelayCommandLine(arguments), RelayCommandLineError) << arguments.size();
    }
}

}  // namespace
}  // namespace harrowlin::relay
