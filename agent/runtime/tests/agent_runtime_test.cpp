/*
 * Runs AgentRuntime end to end over loopback: each test builds Options around a held control port,
 * starts the runtime with blockingWait, talks to it through a RawControlClient, and stops it. The
 * fixture points HOME at a temporary directory and unsets DISPLAY, so the pairing store writes
 * under that directory and the screen, input and clipboard services fail to start. Log lines are
 * checked by capturing stdout or stderr around one call and filtering them with linesContaining.
 * The tests cover what a start reports, authentication before requests, repeated and failing
 * starts, relay URLs, keeping or renewing the pairing secret, and that stop closes ports and ends
 * long-running work.
 */
#include "harrowlin/runtime/agent_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "harrowlin/protocol/pairing_payload.h"
#include "harrowlin/protocol/pairing_secret.h"
#include "harrowlin/session/pairing_store.h"
#include "harrowlin/testing/loopback_ports.h"
#include "harrowlin/testing/raw_control_client.h"
#include "harrowlin/testing/scoped_environment_variable.h"
#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/wait_until.h"

namespace harrowlin::agent {
namespace {

using harrowlin::testing::acceptsConnections;
using harrowlin::testing::HeldPortPair;
using harrowlin::testing::LoopbackListener;
using harrowlin::testing::RawControlClient;
using harrowlin::testing::ScopedEnvironmentVariable;
using protocol::MessageType;
using protocol::Payload;

// Splits text at newlines with getline and keeps, in order, every line that contains needle,
// duplicates included; a last line without a newline is still read, and empty text gives an empty
// vector.
std::vector<std::string> linesContaining(const std::string& text, std::string_view needle) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
}

// Each test gets a HOME of its own (the pairing file goes there) and no X display, so the X11
// services fail to start and files and terminals serve; the control port pair is held for it.
class AgentRuntimeTest : public ::testing::Test {
  protected:
    // Control port port_ with the mvpDefault service set; resetPairing true makes every start of
    // that runtime draw a new pairing secret, as the reset test checks.
    AgentRuntime::Options options(bool resetPairing = false) const {
        AgentRuntime::Options options;
        options.config = {port_, service_kind::mvpDefault()};
        options.resetPairing = resetPairing;
        return options;
    }

    // HOME is home_, so this is where PairingStore::defaultStore() keeps the secret in these
    // tests.
    std::string pairingFile() const { return home_ / ".harrowlin/pairing"; }

    // Dereferences fromCode's result unchecked, so it expects pairingCode to be a code fromCode
    // accepts.
    static protocol::PairingSecret secretOf(const AgentServingInfo& info) {
        return *protocol::PairingSecret::fromCode(info.pairingCode);
    }

    // Authenticates with the served code and pings.
    static void expectServes(const AgentServingInfo& info) {
        RawControlClient client(info.controlPort);
        EXPECT_EQ(client.authenticate(secretOf(info)).payload.messageType(), MessageType::ack);
        EXPECT_EQ(client.request(Payload::ping({})).payload.messageType(), MessageType::ack);
    }

    // Members are built in declaration order: home_ must exist before homeVariable_ reads its
    // path, and ports_ before port_ reads from it; destruction runs in reverse, so HOME and
    // DISPLAY are restored before the directory goes.
    harrowlin::testing::TemporaryDirectory home_;
    ScopedEnvironmentVariable homeVariable_{"HOME", home_.path()};
    ScopedEnvironmentVariable displayVariable_{"DISPLAY", std::nullopt};
    // The tests use port() as the control port and port() + 1 as the media port.
    const HeldPortPair ports_;
    const std::uint16_t port_ = ports_.port();
};

TEST_F(AgentRuntimeTest, ServesFilesAndTerminalsWithoutADisplay) {
    // Gives the listing and the cat command below a known file.
    std::ofstream(home_ / "note.txt") << "hello";
    AgentRuntime runtime(options());

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Capture covers only the start, so the checks below see only its log lines.
    const AgentServingInfo info = blockingWait(runtime.start());
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const std::string output = ::testing::internal::GetCapturedStdout();

    // No display is no fault: warnings, and one line saying what is served without it.
    const auto failures = linesContaining(errors, "failed to start ");
    // Asserted, not expected, because failures[0] to [2] are indexed next; the order checked is
    // screen, input, clipboard.
    ASSERT_EQ(failures.size(), 3u) << errors;
    EXPECT_NE(failures[0].find("[WARNING] runtime: failed to start screen-service: "),
              std::string::npos);
    EXPECT_NE(failures[1].find("[WARNING] runtime: failed to start input-service: "),
              std::string::npos);
    EXPECT_NE(failures[2].find("[WARNING] runtime: failed to start clipboard-service: "),
              std::string::npos);
    EXPECT_EQ(linesContaining(errors,
                              "[WARNING] runtime: no X display: files, commands and "
                              "terminals are served; screen, input and clipboard need "
                              "DISPLAY")
                  .size(),
              1u)
        << errors;
    EXPECT_TRUE(linesContaining(errors, "[ERROR]").empty()) << errors;
    const std::string serving =
        "[INFO] runtime: serving control=127.0.0.1:" + std::to_string(port_) +
        " media=" + std::to_string(port_ + 1) + " via tailscale";
    EXPECT_EQ(linesContaining(output, serving).size(), 1u) << output;

    EXPECT_TRUE(runtime.isRunning());
    EXPECT_EQ(info.controlAddress, "127.0.0.1");
    EXPECT_EQ(info.controlPort, port_);
    EXPECT_EQ(info.mediaPort, port_ + 1);
    EXPECT_EQ(info.mode, "tailscale");
    // The fingerprint must be the one of the secret the pairing code encodes.
    EXPECT_EQ(info.pairingFingerprint, secretOf(info).fingerprint());
    // The link is the URL of a pairing payload built from the address, both ports and the code.
    EXPECT_EQ(info.pairingLink,
              (protocol::PairingPayload{"127.0.0.1", port_, static_cast<std::uint16_t>(port_ + 1),
                                        info.pairingCode}
                   .url()));
    EXPECT_EQ(info.relayURL, std::nullopt);
    // Shows that start wrote the served secret to the store under HOME.
    EXPECT_EQ(PairingStore::defaultStore().load(), secretOf(info));
    struct stat folder {};
    ASSERT_EQ(::stat((home_ / ".harrowlin").c_str(), &folder), 0);
    // Masking with 0777 drops the file type bits and keeps the permission bits alone.
    EXPECT_EQ(folder.st_mode & 0777, 0700u) << "the agent's folder is its user's alone";

    RawControlClient client(info.controlPort);
    // Nothing but the challenge is served before authentication.
    EXPECT_EQ(client.request(Payload::ping({})).payload.messageType(), MessageType::error);
    ASSERT_EQ(client.authenticate(secretOf(info)).payload.messageType(), MessageType::ack);
    EXPECT_EQ(client.request(Payload::ping({})).payload.messageType(), MessageType::ack);

    const auto listing = client.request(Payload::fileList({home_.path()}));
    ASSERT_EQ(listing.payload.messageType(), MessageType::fileListResult);
    std::vector<std::string> names;
    for (const auto& entry : listing.payload.get<protocol::FileListResult>().entries)
        names.push_back(entry.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "note.txt"), names.end());

    // printf writes no newline, so stdout is exactly "note: hello" with the file's five bytes
    // appended.
    const auto run = client.request(
        Payload::terminalRun({"printf 'note: '; cat " + (home_ / "note.txt"), "/bin/sh"}));
    ASSERT_EQ(run.payload.messageType(), MessageType::terminalRunResult);
    EXPECT_EQ(run.payload.get<protocol::TerminalRunResult>().stdout, "note: hello");
    EXPECT_EQ(run.payload.get<protocol::TerminalRunResult>().exitCode, 0);

    // A service that could not start is still asked, and its failure answered.
    EXPECT_EQ(client.request(Payload::screenListDisplays({})).payload.messageType(),
              MessageType::error);

    ::testing::internal::CaptureStdout();
    // Stdout is captured again around stop alone, so the start's lines are not counted here.
    blockingWait(runtime.stop());
    const std::string stopped = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(linesContaining(stopped, "[INFO] runtime: runtime stopped").size(), 1u) << stopped;
    // Services that could not even be built still say that they stopped.
    EXPECT_EQ(linesContaining(stopped, "[INFO] screen: screen-service stopped").size(), 1u)
        << stopped;
    EXPECT_EQ(linesContaining(stopped, "[INFO] input: input-service stopped").size(), 1u)
        << stopped;
    EXPECT_EQ(linesContaining(stopped, "[INFO] clipboard: clipboard-service stopped").size(), 1u)
        << stopped;
    EXPECT_FALSE(runtime.isRunning());
    // A stopped agent serves nobody: the listeners are closed and so is the client's connection.
    EXPECT_TRUE(client.closedByAgent());
    EXPECT_FALSE(acceptsConnections(port_));
    EXPECT_FALSE(acceptsConnections(port_ + 1));
}

// Only AgentRuntimeError is caught; any other exception escapes and fails the test.
TEST_F(AgentRuntimeTest, SecondStartFailsAndLeavesTheFirstRunServing) {
    AgentRuntime runtime(options());
    const AgentServingInfo info = blockingWait(runtime.start());
    try {
        blockingWait(runtime.start());
        FAIL() << "a second start succeeded";
    } catch (const AgentRuntimeError& error) {
        EXPECT_EQ(error.errorCase(), AgentRuntimeError::Case::alreadyRunning);
    }
    EXPECT_TRUE(runtime.isRunning());
    // The refused second start must not have touched the listeners or the secret of the first.
    expectServes(info);
    blockingWait(runtime.stop());
}

TEST_F(AgentRuntimeTest, RelayLinksFollowTheBaseAndTheFingerprint) {
    // A 64-character fingerprint of 'c' characters; the third relayURL argument true adds "-media"
    // to the last segment.
    const std::string fingerprint(64, 'c');
    EXPECT_EQ(AgentRuntime::relayURL("wss://relay.example", fingerprint, false),
              "wss://relay.example/relay/" + fingerprint);
    EXPECT_EQ(AgentRuntime::relayURL("ws://127.0.0.1:9000/base", fingerprint, true),
              "ws://127.0.0.1:9000/base/relay/" + fingerprint + "-media");
    // A trailing slash is not doubled, and a base path of its own stays in front.
    EXPECT_EQ(AgentRuntime::relayURL("ws://127.0.0.1:9000/", fingerprint, false),
              "ws://127.0.0.1:9000/relay/" + fingerprint);
    EXPECT_EQ(AgentRuntime::relayURL("wss://relay.example/prefix/", fingerprint, true),
              "wss://relay.example/prefix/relay/" + fingerprint + "-media");
    // Rejected: a non-ws scheme, no scheme, a query, a fragment, and an empty query marked only by
    // "?"; each gives an empty optional.
    for (const char* base : {"https://relay.example", "relay.example", "ws://relay.example/?room=1",
                             "ws://relay.example#top", "ws://relay.example/base?"}) {
        EXPECT_FALSE(AgentRuntime::relayURL(base, fingerprint, false)) << base;
    }

    // Without a base, or with one that makes no URL, nothing joins a relay.
    for (const std::optional<std::string>& base :
         {std::optional<std::string>{}, std::optional<std::string>{"::"}}) {
        // Neither an absent base nor "::" stops the start; both just leave relayURL empty.
        auto withBase = options();
        withBase.relayBase = base;
        AgentRuntime runtime(withBase);
        const auto info = blockingWait(runtime.start());
        EXPECT_FALSE(info.relayURL);
        blockingWait(runtime.stop());
    }

    // A relay that cannot be reached: the start still serves, says where it joins, and the stop
    // ends the attempts at once.
    const HeldPortPair relayPorts;
    auto withBase = options();
    withBase.relayBase = "ws://127.0.0.1:" + std::to_string(relayPorts.port());
    AgentRuntime runtime(withBase);
    const auto info = blockingWait(runtime.start());
    // The joined URL is the base plus "/relay/" plus the served fingerprint, matching relayURL
    // above with media false.
    EXPECT_EQ(info.relayURL, *withBase.relayBase + "/relay/" + info.pairingFingerprint);
    EXPECT_EQ(info.mode, "tailscale");
    expectServes(info);
    // Stop must not wait out the relay's reconnection attempts.
    const auto stopping = std::chrono::steady_clock::now();
    blockingWait(runtime.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
}

TEST_F(AgentRuntimeTest, StopWithoutStartOnlyLogsRuntimeStopped) {
    AgentRuntime runtime(options());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    blockingWait(runtime.stop());
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(errors, "");
    // Exactly one newline means exactly one log line, the one looked for next.
    ASSERT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_NE(output.find(" [INFO] runtime: runtime stopped\n"), std::string::npos) << output;
    EXPECT_FALSE(runtime.isRunning());
    // Stop is idempotent.
    blockingWait(runtime.stop());
}

TEST_F(AgentRuntimeTest, RestartKeepsThePairingCodeUnlessResetIsAsked) {
    // A folder that an earlier version left readable to others is closed to them.
    ASSERT_EQ(::mkdir((home_ / ".harrowlin").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((home_ / ".harrowlin").c_str(), 0755), 0);
    std::string firstCode;
    {
        AgentRuntime runtime(options());
        const auto first = blockingWait(runtime.start());
        blockingWait(runtime.stop());
        // Restarting the same object reads the stored secret back, so code and fingerprint repeat.
        const auto second = blockingWait(runtime.start());
        expectServes(second);
        blockingWait(runtime.stop());
        EXPECT_EQ(second.pairingCode, first.pairingCode);
        EXPECT_EQ(second.pairingFingerprint, first.pairingFingerprint);
        firstCode = first.pairingCode;
    }

    AgentRuntime resetting(options(true));
    const auto renewed = blockingWait(resetting.start());
    blockingWait(resetting.stop());
    // Reset applies to every start of this runtime, not only the first, hence a third distinct
    // code.
    const auto renewedAgain = blockingWait(resetting.start());
    expectServes(renewedAgain);
    blockingWait(resetting.stop());
    EXPECT_NE(renewed.pairingCode, firstCode);
    EXPECT_NE(renewedAgain.pairingCode, renewed.pairingCode);
    EXPECT_NE(renewedAgain.pairingFingerprint, renewed.pairingFingerprint);
    // The renewed secret is the one kept for the next start.
    EXPECT_EQ(PairingStore::defaultStore().load(), secretOf(renewedAgain));
    struct stat folder {};
    ASSERT_EQ(::stat((home_ / ".harrowlin").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

// The media port sits one above the control port, so 65535 leaves it no room; the error names the
// port.
TEST_F(AgentRuntimeTest, ControlPort65535FailsBeforeAnythingIsBuilt) {
    auto highest = options();
    highest.config.controlPort = 65535;
    AgentRuntime runtime(highest);
    ::testing::internal::CaptureStderr();
    try {
        blockingWait(runtime.start());
        FAIL() << "port 65535 started";
    } catch (const AgentRuntimeError& error) {
        EXPECT_EQ(error.errorCase(), AgentRuntimeError::Case::controlPortTooHigh);
        EXPECT_NE(std::string(error.what()).find("65535"), std::string::npos);
    }
    // Empty stderr means no service warning was logged, so nothing was built.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no service was built or started";
    EXPECT_FALSE(runtime.isRunning());
    // The store was never opened, so no pairing file was created under HOME.
    EXPECT_FALSE(std::filesystem::exists(pairingFile())) << "the pairing store was not opened";
}

// What a client names can hold neither the agent nor its stop: a download of a FIFO is answered
// with an error at once, and a command that would run for a long time ends when the agent stops.
TEST_F(AgentRuntimeTest, NeitherAFifoNorALongCommandHoldsTheAgent) {
    const std::string fifo = home_ / "pipe";
    // Opening a FIFO for reading blocks until a writer appears, which is what the download must
    // not wait for.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    AgentRuntime runtime(options());
    ::testing::internal::CaptureStderr();
    const AgentServingInfo info = blockingWait(runtime.start());
    RawControlClient client(info.controlPort);
    ASSERT_EQ(client.authenticate(secretOf(info)).payload.messageType(), MessageType::ack);

    const auto download = client.request(Payload::fileDownload({fifo, 0, std::nullopt}));
    ASSERT_EQ(download.payload.messageType(), MessageType::error);
    EXPECT_NE(download.payload.get<protocol::ProtocolError>().message.find(
                  fifo + ": a FIFO, not a regular file"),
              std::string::npos);
    // The same connection still answers after the error.
    EXPECT_EQ(client.request(Payload::fileList({home_.path()})).payload.messageType(),
              MessageType::fileListResult);

    const std::string marker = home_ / "started";
    // Sent without waiting for a reply; the marker file shows the shell has started before it
    // sleeps.
    client.send(Payload::terminalRun({"touch '" + marker + "'; sleep 60", "/bin/sh"}));
    // Polls every 10 ms for up to 10 s.
    ASSERT_TRUE(harrowlin::testing::waitUntil([&] { return std::filesystem::exists(marker); },
                                              std::chrono::seconds(10),
                                              std::chrono::milliseconds(10)));
    const auto stopping = std::chrono::steady_clock::now();
    blockingWait(runtime.stop());
    ::testing::internal::GetCapturedStderr();
    // Stop must end the 60-second sleep instead of waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
    EXPECT_FALSE(runtime.isRunning());
}

// A pairing file that is there but cannot be read fails the start with the reason, and is left as
// it is: a new secret would unpair every client.
TEST_F(AgentRuntimeTest, AnUnreadablePairingFileFailsTheStartAndStaysAsItIs) {
    std::filesystem::create_directories(home_ / ".harrowlin");
    // A link that points to itself makes any open of it fail with ELOOP.
    ASSERT_EQ(::symlink("pairing", pairingFile().c_str()), 0);  // names itself: never readable
    AgentRuntime runtime(options());
    try {
        blockingWait(runtime.start());
        FAIL() << "started with a new secret";
    } catch (const std::system_error& error) {
        // The error carries the errno from the open and names the pairing file's path.
        EXPECT_EQ(error.code(), std::error_code(ELOOP, std::system_category()));
        EXPECT_NE(std::string(error.what()).find(pairingFile()), std::string::npos) << error.what();
    }
    EXPECT_FALSE(runtime.isRunning());
    EXPECT_FALSE(acceptsConnections(port_));
    // Still the same self-pointing link: start neither replaced nor removed it.
    EXPECT_TRUE(std::filesystem::is_symlink(pairingFile()));
    EXPECT_EQ(std::filesystem::read_symlink(pairingFile()), "pairing");
}

TEST_F(AgentRuntimeTest, TakenPortFailsTheStartAndLeavesNothingListening) {
    AgentRuntime runtime(options());
    // The control port taken: nothing listens afterwards. The media port taken: the control
    // listener opened before it is closed again.
    for (const std::uint16_t taken : {port_, static_cast<std::uint16_t>(port_ + 1)}) {
        SCOPED_TRACE(taken);
        // The blocker occupies the port on loopback so the runtime's bind on it fails.
        LoopbackListener blocker(taken);
        ASSERT_TRUE(blocker.listening());
        EXPECT_THROW(blockingWait(runtime.start()), std::system_error);
        EXPECT_FALSE(runtime.isRunning());
        // The blocker is closed first so that the two checks below see only what the runtime left
        // open.
        blocker.close();
        EXPECT_FALSE(acceptsConnections(port_));
        EXPECT_FALSE(acceptsConnections(port_ + 1));
    }
    // A later start begins clean and serves.
    const auto info = blockingWait(runtime.start());
    expectServes(info);
    blockingWait(runtime.stop());
}

}  // namespace
}  // namespace harrowlin::agent
