/*
 * Checks how the agent's command line becomes an AgentCommandLine and how that value and an
 * AgentServingInfo are turned into output. Parsing is tested in two ways: accepted argument lists
 * must equal an expected aggregate, and refused ones must throw CommandLineError. runtimeOptions
 * is checked to carry the parsed port, relay settings and reset flag. The last test reads
 * servingReport's banner as text, looking for fixed lines, the QR code of the pairing link and the
 * reset notice.
 */
#include "harrowlin/runtime/agent_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harrowlin/core/terminal_qr_code.h"

namespace harrowlin::agent {
namespace {

// Lets each case hand a braced list of string_views straight to the parser.
AgentCommandLine parse(std::vector<std::string_view> arguments) {
    return parseAgentCommandLine(arguments);
}

TEST(AgentCommandLineTest, ReadsPortAndReset) {
    // The expected value is built in field order: port, reset-pairing, help, relay base, relay
    // access (token file, then CA file), version, print-fingerprint.
    struct Case {
        std::vector<std::string_view> arguments;
        AgentCommandLine expected;
    };
    // With no arguments the port defaults to 47800 and every flag is off. A repeated --port keeps
    // the last value, so 5000 then 6000 gives 6000. An empty relay base stays unset.
    const std::vector<Case> cases = {
        {{}, {47800, false, false}},
        {{"--port", "48000"}, {48000, false, false}},
        {{"--reset-pairing"}, {47800, true, false}},
        {{"--reset-pairing", "--port", "1"}, {1, true, false}},
        {{"--port", "65535"}, {65535, false, false}},  // refused by the runtime, with its reason
        {{"--port", "5000", "--port", "6000"}, {6000, false, false}},
        {{"-h"}, {47800, false, true}},
        {{"--help"}, {47800, false, true}},
        {{"--relay-base", "wss://relay.example:8443"},
         {47800, false, false, "wss://relay.example:8443"}},
        {{"--relay-base", "ws://[::1]:9000/base"}, {47800, false, false, "ws://[::1]:9000/base"}},
        {{"--relay-token-file", "agent.token", "--relay-base", "ws://r", "--relay-ca", "ca.pem"},
         {47800, false, false, "ws://r", {"agent.token", "ca.pem"}}},
        {{"--version"}, {47800, false, false, {}, {}, true}},
        {{"--print-fingerprint"}, {47800, false, false, {}, {}, false, true}},
    };
    // Printing the arguments names the case that failed.
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.arguments), c.expected) << testing::PrintToString(c.arguments);
    }
}

TEST(AgentCommandLineTest, RefusesWhatItCannotFollow) {
    // Refused inputs include a missing, empty, signed, padded or non-numeric port and any port
    // outside 1..65535. The --port=VALUE form, a bare number and an unknown option are refused
    // too. A relay base must be ws or wss with a host and no query, empty query or fragment. The
    // relay token file and CA need a relay base, and --print-fingerprint stands alone.
    const std::vector<std::vector<std::string_view>> cases = {
        {"--port"},
        {"--port", ""},
        {"--port", "0"},
        {"--port", "65536"},
        {"--port", "-1"},
        {"--port", "80x"},
        {"--port", " 80"},
        {"--port=48000"},
        {"--reset"},
        {"48000"},
        {"--relay-base"},
        {"--relay-base", "https://relay.example"},
        {"--relay-base", "relay.example"},
        {"--relay-base", "ws://"},
        {"--relay-base", "ws://relay.example/?room=1"},
        {"--relay-base", "ws://relay.example#top"},
        {"--relay-base", "wss://relay.example/base?"},
        {"--relay-token-file", "agent.token"},  // nothing to present it to
        {"--relay-ca", "ca.pem"},
        {"--relay-base", "ws://r", "--relay-ca"},
        // It only prints; a reset or a port beside it would be silently ignored or misleading.
        {"--print-fingerprint", "--reset-pairing"},
        {"--port", "48000", "--print-fingerprint"},
    };
    // Every case must throw CommandLineError, not any other exception.
    for (const auto& arguments : cases) {
        EXPECT_THROW(parse(arguments), CommandLineError) << testing::PrintToString(arguments);
    }
}

TEST(AgentCommandLineTest, RuntimeOptionsCarryPortAllServicesAndReset) {
    // The relay access here has a token file and no CA file.
    const auto options =
        AgentCommandLine{48000, true, false, "ws://127.0.0.1:9000", {"agent.token", std::nullopt}}
            .runtimeOptions();
    EXPECT_EQ(options.config.controlPort, 48000);
    EXPECT_EQ(options.relayBase, "ws://127.0.0.1:9000");
    EXPECT_EQ(options.relayAccess.tokenFile, "agent.token");
    // The enabled services come from mvpDefault; no option chooses them.
    EXPECT_EQ(options.config.enabledServices, service_kind::mvpDefault());
    EXPECT_TRUE(options.resetPairing);
}

TEST(AgentCommandLineTest, ReportShowsWhereToConnectAndTheQRCodeOfTheLink) {
    AgentServingInfo info;
    info.controlAddress = "127.0.0.1";
    info.controlPort = 47800;
    info.mediaPort = 47801;
    info.mode = "tailscale";
    info.pairingCode = "00112233445566778899aabbccddeeff";
    info.pairingFingerprint = std::string(64, 'a');
    info.pairingLink =
        "harrowlin://pair?host=127.0.0.1&cp=47800&mp=47801&code=00112233445566778899aabbccddeeff";

    const std::string report = servingReport(info);
    // Each label is padded so its value starts at the same column, sixteen characters in.
    EXPECT_NE(report.find("  address       127.0.0.1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  control port  47800\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  media port    47801\n"), std::string::npos) << report;
    // On loopback the banner says so and why; the mode the runtime reports stays as it is.
    EXPECT_NE(report.find("  mode          loopback only (no tailnet address found): reachable "
                          "from this computer or through a relay\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("  pairing code  00112233445566778899aabbccddeeff\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("  fingerprint   " + info.pairingFingerprint + "\n"), std::string::npos)
        << report;
    // Without a reset the banner never uses the word "reset".
    EXPECT_EQ(report.find("reset"), std::string::npos) << report;
    EXPECT_NE(report.find("  pairing link  " + *info.pairingLink + "\n"), std::string::npos)
        << report;
    // The report must hold exactly this rendering of the link, at scale 2, on lines of its own.
    const auto qr = TerminalQRCode::asciiString(*info.pairingLink, 2);
    ASSERT_TRUE(qr);
    EXPECT_NE(report.find("\n" + *qr + "\n"), std::string::npos) << report;

    // With the media port and link unset, both lines show "-" and no QR code is drawn.
    info.mediaPort.reset();
    info.pairingLink.reset();
    const std::string withoutLink = servingReport(info);
    EXPECT_NE(withoutLink.find("  media port    -\n"), std::string::npos) << withoutLink;
    EXPECT_NE(withoutLink.find("  pairing link  -\n"), std::string::npos) << withoutLink;
    EXPECT_EQ(withoutLink.find("\xE2\x96\x88"), std::string::npos) << "no QR code without a link";
    // No relay line is printed while relayURL is unset.
    EXPECT_EQ(withoutLink.find("\n  relay "), std::string::npos) << withoutLink;

    info.relayURL = "wss://relay.example/relay/" + info.pairingFingerprint;
    EXPECT_NE(servingReport(info).find("  relay         " + *info.relayURL + "\n"),
              std::string::npos);

    info.controlAddress = "100.101.102.103";
    EXPECT_NE(servingReport(info).find("  mode          tailscale\n"), std::string::npos)
        << servingReport(info);

    // A reset says what it invalidated: earlier pairings and the relay's agent token.
    const std::string reset = servingReport(info, true);
    EXPECT_NE(reset.find("clients paired before must pair again"), std::string::npos) << reset;
    EXPECT_NE(reset.find("agent\ntoken minted for the old fingerprint no longer admits this agent"),
              std::string::npos)
        << reset;
}

}  // namespace
}  // namespace harrowlin::agent
