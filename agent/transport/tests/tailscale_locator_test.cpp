/*
 * Tests for TailscaleLocator, mostly by running fake tool scripts that the FakeTailscaleTools
 * fixture provides. currentIPv4 runs each candidate path in turn and takes an address only from a
 * tool that exits cleanly with one valid IPv4 address as its first non-empty output line. Other
 * tests pin the default install paths, the strict IPv4 grammar of isValidIPv4, and how
 * parseSelfIPv4 reads the Self.TailscaleIPs array from status JSON.
 */
#include "harrowlin/transport/tailscale_locator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fake_tailscale_tools.h"

namespace harrowlin::agent {
namespace {

using namespace std::chrono_literals;

// Each test gets its own FakeTailscaleTools; tool() turns a shell body into a path that
// currentIPv4 can run, and executable=false makes a path that exists but cannot be run.
class FakeTools : public ::testing::Test {
  protected:
    std::string tool(const std::string& body, bool executable = true) {
        return tools_.tool(body, executable);
    }

    testing::FakeTailscaleTools tools_;
};

// An expected value of nullopt means the locator must report no address for that tool.
struct OutputCase {
    const char* name;
    const char* script;  // the fake tool's body
    std::optional<std::string> expected;
};

// The cases fix the rules: surrounding whitespace, including a no-break space, is trimmed; line
// and form-feed separators end a line; the tool receives the arguments "ip -4". A first line
// holding IPv6 gives nothing rather than a later IPv4 line. Any nonzero exit or signal, non-UTF-8
// output, a suffix, or an address only on stderr also gives nothing.
TEST_F(FakeTools, ReadsTheFirstNonEmptyLineOfTheToolsOutput) {
    const OutputCase cases[] = {
        {"plain", "printf '100.64.0.7\\n'", "100.64.0.7"},
        {"no newline", "printf '100.64.0.7'", "100.64.0.7"},
        {"spaces and tab trimmed", "printf '  100.64.0.7\\t\\n'", "100.64.0.7"},
        {"no-break space trimmed", "printf '\\302\\240100.64.0.7\\n'", "100.64.0.7"},
        {"empty lines skipped", "printf '\\n\\r\\n100.64.0.7\\r\\n'", "100.64.0.7"},
        {"line separator ends the line", "printf '100.64.0.7\\342\\200\\250junk'", "100.64.0.7"},
        {"form feed ends the line", "printf '100.64.0.7\\fjunk'", "100.64.0.7"},
        {"arguments are ip -4", "[ \"$1 $2\" = 'ip -4' ] && echo 10.0.0.1", "10.0.0.1"},
        {"IPv6 first, IPv4 second", "printf 'fd7a:115c:a1e0::7\\n100.64.0.7\\n'", std::nullopt},
        {"valid address but exit 1", "echo 100.64.0.7; exit 1", std::nullopt},
        {"killed by a signal", "echo 100.64.0.7; kill -9 $$", std::nullopt},
        {"empty output", "exit 0", std::nullopt},
        {"only blank lines", "printf '\\n\\n\\r\\n'", std::nullopt},
        {"not UTF-8", "printf '100.64.0.7\\n\\377\\n'", std::nullopt},
        {"not an address", "echo 'tailscale is stopped'", std::nullopt},
        {"address with a suffix", "echo 100.64.0.7/32", std::nullopt},
        {"address only on stderr", "echo 100.64.0.7 >&2", std::nullopt},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case name, since all cases share one EXPECT.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TailscaleLocator::currentIPv4({tool(c.script)}), c.expected);
    }
}

TEST_F(FakeTools, TriesThePathsInOrderUntilOneAnswers) {
    const std::string missing = tools_ / "missing";
    const std::string notExecutable = tool("echo 10.0.0.1", false);
    const std::string failing = tool("exit 3");
    const std::string second = tool("echo 10.0.0.2");
    const std::string third = tool("echo 10.0.0.3");
    EXPECT_EQ(TailscaleLocator::currentIPv4(
                  {missing, tools_.folder(), notExecutable, failing, second, third}),
              "10.0.0.2");
    EXPECT_EQ(TailscaleLocator::currentIPv4({missing, notExecutable, failing}), std::nullopt);
    EXPECT_EQ(TailscaleLocator::currentIPv4({}), std::nullopt);
}

TEST_F(FakeTools, MuchOutputOnStandardErrorDoesNotStallTheTool) {
    // Far more than a pipe holds, written before the address.
    const std::string noisy = tool("head -c 4000000 /dev/zero >&2; echo 100.64.0.9");
    EXPECT_EQ(TailscaleLocator::currentIPv4({noisy}), "100.64.0.9");
}

// With a 200ms limit, both slow tools must count as failures. The second prints a valid address
// and closes its outputs but does not exit, so an address only counts once the process has ended
// in time. The 5s bound shows neither sleep 30 was waited out.
TEST_F(FakeTools, AToolThatHangsCountsAsAFailedPathAfterTheTimeOut) {
    const std::string hangs = tool("sleep 30; echo 10.0.0.1");
    const std::string closesOutputAndHangs = tool("echo 10.0.0.1; exec >&- 2>&-; sleep 30");
    const std::string answers = tool("echo 10.0.0.3");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(TailscaleLocator::currentIPv4({hangs, closesOutputAndHangs, answers}, 200ms),
              "10.0.0.3");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The defaults are tried in this order: /usr/bin, then /usr/local/bin, then /snap/bin.
TEST(TailscaleLocatorTest, DefaultPathsAreTheLinuxInstallPlaces) {
    EXPECT_EQ(TailscaleLocator::defaultToolPaths(),
              (std::vector<std::string>{"/usr/bin/tailscale", "/usr/local/bin/tailscale",
                                        "/snap/bin/tailscale"}));
}

// Octets may carry leading zeros up to three digits ("010", "002"), but four digits, values above
// 255, signs, empty parts, surrounding whitespace, a trailing newline, non-ASCII bytes, and any
// count of parts other than four are rejected.
TEST(TailscaleLocatorTest, IPv4Validation) {
    for (const char* valid :
         {"0.0.0.0", "01.002.3.4", "100.64.0.7", "255.255.255.255", "010.1.1.1"}) {
        EXPECT_TRUE(TailscaleLocator::isValidIPv4(valid)) << valid;
    }
    for (const char* invalid : {"", "1.2.3.4.5", "1..2.3", "1.2.3.", ".1.2.3", "256.1.1.1",
                                "1.2.3.-4", "1.2.3.+4", "1.2.3.4a", "1.2.3", "0001.2.3.4",
                                " 1.2.3.4", "1.2.3.4 ", "1.2.\xd9\xa3.4", "1.2.3.4\n"}) {
        EXPECT_FALSE(TailscaleLocator::isValidIPv4(invalid)) << invalid;
    }
}

// The first IPv4 entry of Self.TailscaleIPs wins even after IPv6 entries, and extra keys such as
// Peer are ignored. Any non-string element, a wrong type at any level, a top-level array,
// truncated JSON or empty input gives nothing.
TEST(TailscaleLocatorTest, SelfAddressFromStatusJSON) {
    struct Case {
        const char* json;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {R"({"Self":{"TailscaleIPs":["100.64.0.7","fd7a::7"]}})", "100.64.0.7"},
        {R"({"Self":{"TailscaleIPs":["fd7a::7","100.64.0.8"]},"Peer":{}})", "100.64.0.8"},
        {R"({"Self":{"TailscaleIPs":["fd7a::7"]}})", std::nullopt},
        {R"({"Self":{"TailscaleIPs":[]}})", std::nullopt},
        {R"({"Self":{"TailscaleIPs":["100.64.0.7",5]}})", std::nullopt},
        {R"({"Self":{"TailscaleIPs":"100.64.0.7"}})", std::nullopt},
        {R"({"Self":{}})", std::nullopt},
        {R"({"Self":[]})", std::nullopt},
        {R"([{"Self":{"TailscaleIPs":["100.64.0.7"]}}])", std::nullopt},
        {R"({"Self":{"TailscaleIPs":["100.64.0.7"]})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string_view text(c.json);
        // parseSelfIPv4 takes raw bytes, so the text is viewed as a span of uint8 without copying.
        EXPECT_EQ(TailscaleLocator::parseSelfIPv4(
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
                  c.expected)
            << c.json;
    }
}

}  // namespace
}  // namespace harrowlin::agent
