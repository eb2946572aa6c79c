// The harrowlin-agent program as a user runs it: started as a child process with a HOME of its
// own, paired with the code it prints, used over TCP, and ended with SIGTERM.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harrowlin/core/terminal_qr_code.h"
#include "harrowlin/protocol/pairing_secret.h"
#include "harrowlin/testing/child_process.h"
#include "harrowlin/testing/first_key_frame.h"
#include "harrowlin/testing/loopback_ports.h"
#include "harrowlin/testing/raw_control_client.h"
#include "harrowlin/testing/raw_media_client.h"
#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/wait_until.h"
#include "harrowlin/testing/x11_test_window.h"
#include "harrowlin/testing/xvfb_server.h"

namespace harrowlin::agent {
namespace {

using namespace std::chrono_literals;
using harrowlin::testing::RawControlClient;
using protocol::MessageType;
using protocol::Payload;

// The agent program as a child process with these arguments and environment changes.
harrowlin::testing::ChildProcess runAgent(
    const std::vector<std::string>& arguments,
    const std::map<std::string, std::optional<std::string>>& environment) {
    // HARROWLIN_AGENT_PATH names the agent executable. A nullopt value in the environment map
    // removes that variable for the child.
    return {HARROWLIN_AGENT_PATH, arguments, environment};
}

// Finds a banner line of two spaces, the label, one or more spaces and a value up to the newline.
// It returns the value, or an empty string when no such line exists. For example, "\n  control
// port  47800\n" gives "47800". The label goes into the pattern as written.
std::string reportValue(const std::string& output, const std::string& label) {
    std::smatch match;
    if (!std::regex_search(output, match, std::regex("\n  " + label + " +([^\n]+)\n"))) return {};
    return match[1];
}

// Each test gets its own HOME and a held pair of ports: port_ for control, port_ + 1 for media.
// port_ is declared after ports_, so it is initialised from an already built pair.
class AgentProgramTest : public ::testing::Test {
  protected:
    harrowlin::testing::TemporaryDirectory home_;
    const harrowlin::testing::HeldPortPair ports_;
    const std::uint16_t port_ = ports_.port();
};

TEST_F(AgentProgramTest, ServesAPairedClientUntilSIGTERM) {
    // The colour bars drawn on the virtual display are what the decoded key frame is compared
    // against later.
    harrowlin::testing::XvfbServer xvfb(1280, 720);
    harrowlin::testing::X11TestWindow window(xvfb.displayName(), 0, 0, 1280, 720);
    window.drawColourBars();
    window.sync();

    auto agent = runAgent({"--port", std::to_string(port_)},
                          {{"HOME", home_.path()}, {"DISPLAY", xvfb.displayName()}});
    // Output is read up to the line printed once the agent serves, so the banner is complete.
    const std::string output = agent.readOutputUntil("Press Ctrl+C to stop.");

    // What the user reads: where to connect, the code, the link and its QR code.
    EXPECT_EQ(reportValue(output, "address"), "127.0.0.1");
    EXPECT_EQ(reportValue(output, "control port"), std::to_string(port_));
    EXPECT_EQ(reportValue(output, "media port"), std::to_string(port_ + 1));
    EXPECT_EQ(reportValue(output, "mode"),
              "loopback only (no tailnet address found): reachable from this computer or through "
              "a relay");
    const std::string code = reportValue(output, "pairing code");
    // fromCode must accept the printed code. The printed link must carry that code, and its QR
    // code must appear in the output.
    const auto secret = protocol::PairingSecret::fromCode(code);
    ASSERT_TRUE(secret) << output;
    const std::string link = reportValue(output, "pairing link");
    EXPECT_NE(link.find("code=" + code), std::string::npos) << link;
    const auto qr = TerminalQRCode::asciiString(link, 2);
    ASSERT_TRUE(qr);
    EXPECT_NE(output.find(*qr), std::string::npos) << output;
    // With a display present, no service may report a failed start.
    EXPECT_EQ(agent.errors().find("failed to start"), std::string::npos) << agent.errors();

    RawControlClient client(port_);
    // Other requests are only answered after authentication with the pairing secret.
    ASSERT_EQ(client.authenticate(*secret).payload.messageType(), MessageType::ack);
    EXPECT_EQ(client.request(Payload::ping({})).payload.messageType(), MessageType::ack);

    // Echoing $HOME shows that the child's HOME reaches the shell that runs the command.
    const auto run = client.request(Payload::terminalRun({"echo $HOME", "/bin/sh"}));
    ASSERT_EQ(run.payload.messageType(), MessageType::terminalRunResult);
    EXPECT_EQ(run.payload.get<protocol::TerminalRunResult>().stdout, home_.path() + "\n");

    // Upload a file, find it listed, download it again.
    const protocol::Bytes content = {'h', 'a', 'r', 'r', 'o', 'w', 0, 255};
    EXPECT_EQ(client.request(Payload::fileUpload({home_ / "sent.bin", content, 0, true}))
                  .payload.messageType(),
              MessageType::ack);
    // "~" lists the agent's home, where the eight-byte file must appear.
    const auto listing = client.request(Payload::fileList({"~"}));
    ASSERT_EQ(listing.payload.messageType(), MessageType::fileListResult);
    const auto& entries = listing.payload.get<protocol::FileListResult>().entries;
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [](const auto& e) { return e.name == "sent.bin" && e.size == 8; }));
    // A download request that sets only the path must return the whole file with eof set.
    protocol::FileDownloadRequest download;
    download.path = home_ / "sent.bin";
    const auto downloaded = client.request(Payload::fileDownload(download));
    ASSERT_EQ(downloaded.payload.messageType(), MessageType::fileDownloadResult);
    EXPECT_EQ(downloaded.payload.get<protocol::FileDownloadResult>().data, content);
    EXPECT_TRUE(downloaded.payload.get<protocol::FileDownloadResult>().eof);

    // An interactive terminal: what is typed runs, and its output is pushed.
    const auto opened = client.request(Payload::terminalOpen({"/bin/sh", 80, 24}));
    ASSERT_EQ(opened.payload.messageType(), MessageType::terminalOpened);
    const std::string session = opened.payload.get<protocol::TerminalOpened>().sessionId;
    // The arithmetic expansion means "typed-42" can only come from the shell's output, not from
    // the terminal echoing the typed line.
    const std::string typed = "echo typed-$((6 * 7))\n";
    client.send(Payload::terminalInput({session, protocol::Bytes(typed.begin(), typed.end())}));
    std::string terminalOutput;
    // Collects TerminalOutput for this session from the pushed envelopes, clears them so none is
    // counted twice, and reports whether the marker has arrived.
    auto typedBack = [&] {
        for (const auto& pushed : client.pushed()) {
            if (const auto* out = pushed.payload.getIf<protocol::TerminalOutput>();
                out && out->sessionId == session)
                terminalOutput.append(out->data.begin(), out->data.end());
        }
        client.pushed().clear();
        return terminalOutput.find("typed-42") != std::string::npos;
    };
    // Output pushed during earlier requests is checked first. After that, each attempt receives
    // one more envelope, waiting up to 10 s, with no pause between attempts.
    EXPECT_TRUE(typedBack() || harrowlin::testing::waitUntil(
                                   [&] {
                                       client.pushed().push_back(client.receive(10s));
                                       return typedBack();
                                   },
                                   10s, 0ms))
        << terminalOutput;

    // The screen: a media ticket, the media port, then the stream, decoded to the colour bars.
    const auto ticket = client.request(Payload::mediaTicket({}));
    ASSERT_EQ(ticket.payload.messageType(), MessageType::mediaTicketResult);
    harrowlin::testing::RawMediaClient media(port_ + 1);
    media.sendTicket(ticket.payload.get<protocol::MediaTicketResult>().token);
    std::this_thread::sleep_for(100ms);  // the ticket gate admits the viewer before frames flow
    protocol::CaptureFrameRequest capture;
    capture.mode = protocol::CaptureMode::startStream;
    const auto started = client.request(Payload::screenCaptureFrame(capture));
    EXPECT_NE(started.payload.messageType(), MessageType::error);

    // Frames are pulled until one key frame decodes. Each frame must be H.264, and its metadata
    // byte count must match its payload size.
    const auto picture = harrowlin::testing::firstDecodedKeyFrame([&] {
        auto frame = media.receiveFrame(10s);
        if (frame) {
            EXPECT_EQ(frame->meta.codec, protocol::VideoCodec::h264);
            EXPECT_EQ(frame->meta.byteCount, static_cast<std::int64_t>(frame->payload.size()));
        }
        return frame;
    });
    ASSERT_TRUE(picture) << "the media connection ended before a key frame";
    harrowlin::testing::expectColourBars(*picture, 1280, 720);

    // SIGTERM must lead to a normal exit with status 0 after the streamer and runtime have logged
    // their stop.
    agent.signal(SIGTERM);
    const auto status = agent.waitForExit();
    ASSERT_TRUE(status) << "the agent did not end after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // Stopping ended the stream the client started, then the runtime.
    EXPECT_NE(agent.output().find("screen streamer stopped"), std::string::npos) << agent.output();
    EXPECT_NE(agent.output().find("runtime stopped"), std::string::npos) << agent.output();
    EXPECT_TRUE(client.closedByAgent(2s));
}

// Memory as the kernel accounts it for the agent: after a stream of a changing 1080p screen,
// started twice (the encoder is made anew each time), a command's output and a file sent up and
// fetched back, and once the client and its viewer have left, the anonymous memory resident comes
// back near its start size.
TEST_F(AgentProgramTest, AnAgentThatHasServedGivesItsMemoryBackOnceIdleAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Freed memory held back by the sanitizers would make the idle check fail.
    GTEST_SKIP() << "the sanitizers' allocators hold freed memory back on purpose";
#endif
    harrowlin::testing::XvfbServer xvfb(1920, 1080);
    harrowlin::testing::X11TestWindow window(xvfb.displayName(), 0, 0, 1920, 1080);
    window.drawColourBars();
    window.sync();
    auto agent = runAgent({"--port", std::to_string(port_)},
                          {{"HOME", home_.path()}, {"DISPLAY", xvfb.displayName()}});
    const std::string output = agent.readOutputUntil("Press Ctrl+C to stop.");
    const auto secret = protocol::PairingSecret::fromCode(reportValue(output, "pairing code"));
    ASSERT_TRUE(secret) << output;
    // Samples the child's RssAnon, in KiB, as the kernel reports it.
    const auto anonymousKiB = [&agent] {
        return harrowlin::testing::statusKiB(agent.pid(), "RssAnon");
    };
    const long startKiB = anonymousKiB();
    // A zero start value would mean the status could not be read.
    ASSERT_GT(startKiB, 0);
    long inUseKiB = 0;
    {
        RawControlClient client(port_);
        ASSERT_EQ(client.authenticate(*secret).payload.messageType(), MessageType::ack);
        const auto ticket = client.request(Payload::mediaTicket({}));
        harrowlin::testing::RawMediaClient media(port_ + 1);
        media.sendTicket(ticket.payload.get<protocol::MediaTicketResult>().token);
        protocol::CaptureFrameRequest capture;
        // Two start/stop cycles, each receiving 30 frames.
        for (int stream = 0; stream < 2; ++stream) {
            capture.mode = protocol::CaptureMode::startStream;
            ASSERT_EQ(client.request(Payload::screenCaptureFrame(capture)).payload.messageType(),
                      MessageType::ack);
            // Every frame that arrives, a square moves on.
            for (int frame = 0; frame < 30; ++frame) {
                ASSERT_TRUE(media.receiveFrame(10s)) << "the media connection ended";
                // The 320-pixel square moves 48 pixels per frame along row 300, then row 500. Its
                // colour alternates so each frame differs; at frame 29 it ends at x = 1392 + 320 =
                // 1712, inside 1920.
                window.fill(frame * 48, 300 + stream * 200, 320, 320,
                            frame % 2 == 0 ? 0x3060C0 : 0xC06030);
                window.sync();
            }
            // The peak is kept only for the failure message.
            inUseKiB = std::max(inUseKiB, anonymousKiB());
            capture.mode = protocol::CaptureMode::stopStream;
            ASSERT_EQ(client.request(Payload::screenCaptureFrame(capture)).payload.messageType(),
                      MessageType::ack);
        }

        // Three hundred thousand lines of output get a 30 s time-out instead of the default.
        const auto run = client.request(Payload::terminalRun({"seq 1 300000", "/bin/sh"}), 30s);
        ASSERT_EQ(run.payload.messageType(), MessageType::terminalRunResult);
        // 4 MiB goes up in sixteen 256 KiB chunks, each filled with its own index. Only the chunk
        // at offset 3840 KiB is marked final.
        constexpr std::int64_t kChunk = 256 * 1024, kFileSize = 4 * 1024 * 1024;
        const std::string path = home_ / "sent.bin";
        for (std::int64_t offset = 0; offset < kFileSize; offset += kChunk) {
            const protocol::Bytes chunk(kChunk, static_cast<std::uint8_t>(offset / kChunk));
            ASSERT_EQ(client
                          .request(Payload::fileUpload(
                              {path, chunk, offset, offset + kChunk == kFileSize}))
                          .payload.messageType(),
                      MessageType::ack);
        }
        // The file is fetched back in the same chunks; only the reply type is checked.
        for (std::int64_t offset = 0; offset < kFileSize; offset += kChunk) {
            ASSERT_EQ(
                client.request(Payload::fileDownload({path, offset, kChunk})).payload.messageType(),
                MessageType::fileDownloadResult);
        }
        inUseKiB = std::max(inUseKiB, anonymousKiB());
    }

    // Within 8 MiB of the start: threads' stacks and libraries' tables made on first use stay.
    long idleKiB = 0;
    // Polls every 50 ms for up to 20 s until resident anonymous memory is at most start + 8192
    // KiB.
    EXPECT_TRUE(harrowlin::testing::waitUntil(
        [&] {
            idleKiB = anonymousKiB();
            return idleKiB <= startKiB + 8 * 1024;
        },
        20s, 50ms))
        << "anonymous memory resident: " << startKiB << " KiB at the start, " << inUseKiB
        << " KiB in use, still " << idleKiB << " KiB with nobody connected";
}

TEST_F(AgentProgramTest, WithoutADisplayServesFilesAndTerminalsAndEndsOnSIGINT) {
    // DISPLAY is removed from the environment, so the display-bound services cannot start.
    auto agent = runAgent({"--port", std::to_string(port_)},
                          {{"HOME", home_.path()}, {"DISPLAY", std::nullopt}});
    const std::string output = agent.readOutputUntil("Press Ctrl+C to stop.");
    const auto secret = protocol::PairingSecret::fromCode(reportValue(output, "pairing code"));
    ASSERT_TRUE(secret) << output;
    // Each display-bound service reports its failed start on standard error, yet the agent still
    // serves files and terminals.
    for (const char* name : {"screen-service", "input-service", "clipboard-service"}) {
        EXPECT_NE(agent.errors().find(std::string("failed to start ") + name + ": "),
                  std::string::npos)
            << agent.errors();
    }

    RawControlClient client(port_);
    ASSERT_EQ(client.authenticate(*secret).payload.messageType(), MessageType::ack);
    const auto run = client.request(Payload::terminalRun({"echo ok", "/bin/sh"}));
    ASSERT_EQ(run.payload.messageType(), MessageType::terminalRunResult);
    EXPECT_EQ(run.payload.get<protocol::TerminalRunResult>().stdout, "ok\n");

    // SIGINT ends the agent with status 0, the same as SIGTERM.
    agent.signal(SIGINT);
    const auto status = agent.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// The agent with its standard output on a pipe that the test holds, standard error discarded.
class PipedAgent {
  public:
    // Both pipe ends are close-on-exec. The dup2 action gives the child its write end as standard
    // output only, and closing the test's copy afterwards lets reads see end-of-file once the
    // child's end is gone.
    PipedAgent(const std::string& home, std::uint16_t port) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        output_.reset(fds[0]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        // Standard error goes to /dev/null, so only standard output can fill or close.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const std::string portText = std::to_string(port);
        std::vector<std::string> environment;
        // The test's environment is copied without HOME and DISPLAY, then HOME is added; the agent
        // runs with no display.
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (entry.rfind("HOME=", 0) != 0 && entry.rfind("DISPLAY=", 0) != 0)
                environment.push_back(entry);
        }
        environment.push_back("HOME=" + home);
        // envp points into the environment strings, which must outlive posix_spawn.
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        // The executable path doubles as argv[0].
        char* argv[] = {const_cast<char*>(HARROWLIN_AGENT_PATH), const_cast<char*>("--port"),
                        const_cast<char*>(portText.c_str()), nullptr};
        const int error =
            posix_spawn(&pid_, HARROWLIN_AGENT_PATH, &actions, nullptr, argv, envp.data());
        // The file actions are released and the write end closed whether or not the spawn worked.
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (error != 0) throw std::system_error(error, std::generic_category(), "posix_spawn");
    }
    // A child not yet reaped is killed and waited for, so none outlives the test.
    ~PipedAgent() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        closeOutput();
    }

    // Reads what the agent printed until `marker`, or at most `limit` bytes.
    std::string read(const std::string& marker, std::size_t limit = 1 << 20) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (text.find(marker) == std::string::npos && text.size() < limit &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{output_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n =
                ::read(output_.get(), buffer, std::min(sizeof buffer, limit - text.size()));
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    void closeOutput() { output_.reset(); }
    // The wait status once the agent ended, or nothing after the time-out.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
        int status = 0;
        if (!harrowlin::testing::waitUntil(
                [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout, 20ms))
            return std::nullopt;
        exited_ = true;
        return status;
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    UniqueFd output_;
    bool exited_ = false;
};

// Log lines the agent writes while serving: failed authentications.
void failAuthentications(RawControlClient& client, int count) {
    for (int i = 0; i < count; ++i) {
        client.request(Payload::authBegin({"x"}));
        const auto reply = client.request(Payload::authComplete({protocol::Bytes(32, 0)}));
        ASSERT_EQ(reply.payload.get<protocol::ProtocolError>().code, "unauthorized");
    }
}

// `harrowlin-agent | head -c 50`: the agent outlives its reader, goes on serving and stops
// cleanly; and an output nobody reads (a full pipe) neither stalls it nor keeps it from stopping.
TEST_F(AgentProgramTest, ClosedOrFullStandardOutputNeitherKillsNorStallsTheAgent) {
    // With closeIt true the read end is closed, so the agent's writes have no reader. With it
    // false the pipe is never read, and 1500 failures are meant to fill it.
    for (const bool closeIt : {true, false}) {
        SCOPED_TRACE(closeIt ? "closed output" : "full output");
        PipedAgent agent(home_.path(), port_);
        ASSERT_NE(agent.read("Press Ctrl+C to stop.").find("Press Ctrl+C to stop."),
                  std::string::npos);
        if (closeIt) agent.closeOutput();
        RawControlClient client(port_);
        // Far more than a pipe holds.
        failAuthentications(client, closeIt ? 20 : 1500);
        // The still-unauthenticated client gets an error for a ping, which shows the agent is
        // still answering.
        EXPECT_EQ(client.request(Payload::ping({})).payload.messageType(), MessageType::error);
        ::kill(agent.pid(), SIGTERM);
        const auto status = agent.waitForExit(10s);
        ASSERT_TRUE(status) << "the agent did not end after SIGTERM";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
}

// A port the runtime refuses exits with status 1. Command-line errors exit with status 2. Each
// reason appears on standard error.
TEST_F(AgentProgramTest, AFailedStartIsReportedWithANonZeroStatus) {
    struct Case {
        std::vector<std::string> arguments;
        std::string reason;  // in the text on standard error
        int status;
    };
    const std::vector<Case> cases = {
        {{"--port", "65535"}, "65535", 1},
        {{"--port", "seven"}, "--port expects a port number", 2},
        {{"--bogus"}, "unknown option \"--bogus\"", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto agent = runAgent(c.arguments, {{"HOME", home_.path()}, {"DISPLAY", std::nullopt}});
        const auto status = agent.waitForExit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), c.status);
        EXPECT_NE(agent.errors().find(c.reason), std::string::npos) << agent.errors();
    }

    // A control port that another program holds.
    harrowlin::testing::LoopbackListener blocker(port_);
    ASSERT_TRUE(blocker.listening());
    auto agent = runAgent({"--port", std::to_string(port_)},
                          {{"HOME", home_.path()}, {"DISPLAY", std::nullopt}});
    const auto status = agent.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_NE(agent.errors().find("could not start"), std::string::npos) << agent.errors();
}

}  // namespace
}  // namespace harrowlin::agent
