// The SDK against the real harrowlin-agent program on loopback: the handshake, every command,
// chunked transfers byte for byte, a terminal session, and the screen stream decoded.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

#include "agent_process.h"
#include "harrowlin/sdk/agent_control_client.h"
#include "harrowlin/sdk/media_client.h"
#include "harrowlin/sdk/sdk_error.h"
#include "harrowlin/testing/first_key_frame.h"
#include "harrowlin/testing/x11_test_window.h"
#include "harrowlin/testing/xvfb_server.h"
#include "io_thread.h"

namespace harrowlin::sdk {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;
namespace FileTransfer = protocol::FileTransfer;
using testing::AgentProcess;
using testing::IoThread;

// "0011 2233-..." upper case, the way a user may type the code shown to them.
std::string groupedUpperCase(const std::string& code) {
    // Puts a separator before every fourth character, a dash where the index is a multiple of
    // eight and a space otherwise, and upper-cases each character; a 16-character code
    // "abcd1234ef567890" becomes "ABCD 1234-EF56 7890".
    std::string typed;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (i > 0 && i % 4 == 0) typed += (i % 8 == 0) ? "-" : " ";
        typed += static_cast<char>(std::toupper(static_cast<unsigned char>(code[i])));
    }
    return typed;
}

// Seeding with a fixed value makes the content repeatable, so a failing size can be rerun with the
// same bytes; each byte keeps only the low eight bits of a 32-bit draw, and a size of zero gives
// empty data.
Bytes randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes data(size);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    return data;
}

// Reads the whole file as raw bytes; a file that cannot be opened reads as empty, so comparing it
// with non-empty expected content fails instead of throwing.
Bytes fileContent(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Every test waits on its SDK awaitables through io_.run, which hands back the awaited result or
// rethrows the SDKError it raised.
class AgentProgramSDKTest : public ::testing::Test {
  protected:
    // Connects before authenticating, since authentication travels on the open connection; the
    // code is sent spaced, dashed and upper-cased, so each test using this helper also relies on
    // the agent accepting the code in that typed form.
    std::shared_ptr<AgentControlClient> pairedClient(AgentProcess& agent) {
        auto client = AgentControlClient::create(io_.executor());
        io_.run(client->connect("127.0.0.1", agent.controlPort()));
        io_.run(client->authenticate(groupedUpperCase(agent.pairingCode()), "sdk-test"));
        return client;
    }

    IoThread io_;
};

// Runs without a display: pairing and plain commands do not need an X server.
TEST_F(AgentProgramSDKTest, AWrongCodeIsRefusedByTheAgent) {
    AgentProcess agent(std::nullopt);
    auto client = AgentControlClient::create(io_.executor());
    io_.run(client->connect("127.0.0.1", agent.controlPort()));
    std::string wrong = agent.pairingCode();
    // Changes only the first character, '0' to '1' and anything else to '0', so the code keeps its
    // length and form but can no longer match.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    try {
        io_.run(client->authenticate(wrong, "sdk-test"));
        ADD_FAILURE() << "a wrong code was accepted";
    } catch (const SDKError& error) {
        // The refusal has to come from the agent's answer, carrying a protocol error code, not
        // from a local or transport failure.
        EXPECT_EQ(error.kind(), SDKError::Case::agent);
        EXPECT_FALSE(error.protocolError().code.empty());
    }
    // Unauthenticated, a command is refused too.
    EXPECT_THROW(io_.run(client->runCommand("true")), SDKError);
    // With the right code, the same connection goes on.
    io_.run(client->authenticate(agent.pairingCode(), "sdk-test"));
    // A ping that succeeds shows that the earlier refusal left the connection usable.
    io_.run(client->ping());
}

TEST_F(AgentProgramSDKTest, EveryCommandIsAnsweredAsItExpects) {
    // A real X server is needed because the input, screen, clipboard and display commands act on a
    // display.
    harrowlin::testing::XvfbServer xvfb(1280, 720);
    AgentProcess agent(xvfb.displayName());
    auto client = pairedClient(agent);
    const std::string home = agent.home().path();

    // Files.
    io_.run(client->uploadFile(home + "/a.txt", Bytes{'h', 'i'}));
    io_.run(client->moveFile(home + "/a.txt", home + "/b.txt"));
    const auto listing = io_.run(client->listFiles(home));
    EXPECT_EQ(listing.path, home);
    EXPECT_TRUE(std::any_of(listing.entries.begin(), listing.entries.end(),
                            [](const auto& e) { return e.name == "b.txt" && e.size == 2; }));
    // Asks for up to 10 bytes from offset 1 of the 2-byte file "hi", so only 'i' comes back, the
    // total is 2 and the end of file is reached.
    const auto chunk = io_.run(client->downloadChunk(home + "/b.txt", 1, 10));
    EXPECT_EQ(chunk.data, Bytes{'i'});
    EXPECT_EQ(chunk.totalSize, 2);
    EXPECT_TRUE(chunk.eof);
    // Writing one byte at offset 2, the current end, with the last-chunk flag set extends the file
    // to "hi!".
    io_.run(client->uploadChunk(home + "/b.txt", Bytes{'!'}, 2, true));
    EXPECT_EQ(io_.run(client->downloadFile(home + "/b.txt")), (Bytes{'h', 'i', '!'}));
    io_.run(client->removeFile(home + "/b.txt"));
    EXPECT_FALSE(std::filesystem::exists(home + "/b.txt"));
    try {
        // The file is already gone, so the agent must refuse a second removal.
        io_.run(client->removeFile(home + "/b.txt"));
        ADD_FAILURE() << "removed twice";
    } catch (const SDKError& error) {
        EXPECT_EQ(error.kind(), SDKError::Case::agent);
    }

    // A one-shot command.
    const auto run = io_.run(client->runCommand("echo out; echo err >&2; exit 3", "/bin/sh"));
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.stdout, "out\n");
    EXPECT_EQ(run.stderr, "err\n");

    // Input, screen and clipboard commands that answer "ack".
    using protocol::MouseButton;
    // Each lambda only builds its awaitable when called in the loop below, so the calls run one at
    // a time in this order; the order matters: the button goes down before up, the stream starts
    // before it stops, and the text clipboard is set after the file so getClipboard later sees
    // text.
    const std::vector<std::pair<std::string, std::function<asio::awaitable<void>()>>> acknowledged =
        {
            {"moveMouse", [&] { return client->moveMouse(0.5, 0.5); }},
            {"click", [&] { return client->click(0.25, 0.25, MouseButton::left); }},
            {"clickAtCursor", [&] { return client->clickAtCursor(MouseButton::right); }},
            {"setMouseButton down",
             [&] { return client->setMouseButton(true, MouseButton::left); }},
            {"setMouseButton up", [&] { return client->setMouseButton(false, MouseButton::left); }},
            {"moveMouseBy", [&] { return client->moveMouseBy(5, -5); }},
            {"sendMoveMouseBy", [&] { return client->sendMoveMouseBy(1, 1); }},
            {"pressKey", [&] { return client->pressKey(0, protocol::KeyAction::press); }},
            {"typeText", [&] { return client->typeText("hi"); }},
            {"scroll", [&] { return client->scroll(0, 40); }},
            {"sendScroll", [&] { return client->sendScroll(0, -40); }},
            {"drag", [&] { return client->drag(0.1, 0.1, 0.2, 0.2, MouseButton::left); }},
            {"startStream", [&] { return client->startStream(640, 360); }},
            {"stopStream", [&] { return client->stopStream(); }},
            {"setClipboardFile", [&] { return client->setClipboardFile("note.txt", Bytes{'n'}); }},
            {"setClipboardText", [&] { return client->setClipboardText("from the sdk"); }},
            {"ping", [&] { return client->ping(); }},
        };
    for (const auto& [name, call] : acknowledged) {
        // Names the failing entry in the report, since one loop covers every command.
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(io_.run(call()));
    }

    const auto displays = io_.run(client->listDisplays());
    // The Xvfb server has a single screen, so exactly one display is expected, with the width it
    // was started at.
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].width, 1280);
    EXPECT_TRUE(displays[0].isMain);

    const auto clipboard = io_.run(client->getClipboard());
    EXPECT_EQ(clipboard.kind, protocol::ClipboardContent::Kind::text);
    // Returns the text set last in the loop above, not the file set just before it.
    EXPECT_EQ(clipboard.text, "from the sdk");

    const auto ticket = io_.run(client->requestMediaTicket());
    EXPECT_EQ(ticket.size(), 64u);
}

TEST_F(AgentProgramSDKTest, FilesTravelByteForByteInChunks) {
    AgentProcess agent(std::nullopt);
    auto client = pairedClient(agent);
    for (std::size_t size : {std::size_t{0}, FileTransfer::chunkSize, FileTransfer::chunkSize + 1,
                             std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        const auto path = agent.home() / ("file-" + std::to_string(size));
        const auto content = randomBytes(size, static_cast<unsigned>(size));
        io_.run(client->uploadFile(path, content));
        // Checked both on disk and through a download, so either direction failing on its own is
        // caught.
        EXPECT_EQ(fileContent(path), content);
        EXPECT_EQ(io_.run(client->downloadFile(path)), content);
    }
    // A streaming download reports cumulative counts, the last one the file's size.
    std::vector<std::int64_t> received;
    // Records only the running count; with a chunk size of FileTransfer::chunkSize on a file one
    // byte longer, two calls are expected, reporting chunkSize and then chunkSize + 1.
    AgentControlClient::OnChunk onChunk = [&](Bytes, std::int64_t soFar,
                                              std::int64_t total) -> asio::awaitable<void> {
        received.push_back(soFar);
        EXPECT_EQ(total, static_cast<std::int64_t>(FileTransfer::chunkSize + 1));
        co_return;
    };
    io_.run(client->downloadFileStreaming(
        agent.home() / ("file-" + std::to_string(FileTransfer::chunkSize + 1)),
        FileTransfer::chunkSize, onChunk));
    EXPECT_EQ(received,
              (std::vector<std::int64_t>{static_cast<std::int64_t>(FileTransfer::chunkSize),
                                         static_cast<std::int64_t>(FileTransfer::chunkSize + 1)}));
}

TEST_F(AgentProgramSDKTest, ATerminalSessionIsTypedIntoResizedAndClosed) {
    AgentProcess agent(std::nullopt);
    auto client = pairedClient(agent);
    auto session = io_.run(client->openTerminal("/bin/sh", 80, 24));
    EXPECT_FALSE(session->id().empty());

    std::string output;
    // Keeps reading output into one buffer until the marker appears; it gives up when the stream
    // ends or when the 10-second deadline has passed, which is checked only between chunks.
    auto readUntil = [&](const std::string& marker) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (output.find(marker) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            const auto chunk = io_.run(session->output().next());
            if (!chunk) return false;
            output.append(chunk->begin(), chunk->end());
        }
        return true;
    };
    // The arithmetic means "first-42" appears only once the shell has run the line, not from the
    // echo of the typed text; "stty size" prints rows then columns, so 80 by 24 shows as "24 80".
    io_.run(session->sendText("stty size; echo first-$((6 * 7))\n"));
    ASSERT_TRUE(readUntil("first-42")) << output;
    EXPECT_NE(output.find("24 80"), std::string::npos) << output;

    // Columns come first here, so the next "stty size" should print "30 100".
    io_.run(session->resize(100, 30));
    io_.run(session->sendText("stty size; echo second-$((6 * 7))\n"));
    ASSERT_TRUE(readUntil("second-42")) << output;
    // Output comes in the order the shell wrote it.
    const auto resized = output.find("30 100");
    ASSERT_NE(resized, std::string::npos) << output;
    // The first marker must come before the resized size, which shows chunks arrive in the order
    // the shell wrote them.
    EXPECT_LT(output.find("first-42"), resized);

    io_.run(session->close());
    // Drains until the stream ends so the session is known to be closed before the next checks.
    for (;;) {
        const auto chunk = io_.run(session->output().next());
        if (!chunk) break;
    }
    // The shell has gone: a command in it no longer runs, and the agent still answers.
    io_.run(session->sendText("touch " + agent.home() / "after-close" + "\n"));
    // A ping round trip gives the agent time to handle the text sent to the closed session before
    // the file is checked.
    io_.run(client->ping());
    EXPECT_FALSE(std::filesystem::exists(agent.home() / "after-close"));

    // A shell that exits by itself ends its stream.
    auto exiting = io_.run(client->openTerminal("/bin/sh", 80, 24));
    io_.run(exiting->sendText("exit 0\n"));
    // This loop ends only when the stream ends, so a shell exit that never closes the stream shows
    // up as a hang.
    for (;;) {
        const auto chunk = io_.run(exiting->output().next());
        if (!chunk) break;
    }
}

TEST_F(AgentProgramSDKTest, TheScreenStreamDecodesToTheDrawnPicture) {
    harrowlin::testing::XvfbServer xvfb(1280, 720);
    harrowlin::testing::X11TestWindow window(xvfb.displayName(), 0, 0, 1280, 720);
    // The bars are drawn and synced before the agent starts, so the first captured frame can
    // already hold them.
    window.drawColourBars();
    window.sync();
    AgentProcess agent(xvfb.displayName());
    auto client = pairedClient(agent);
    // Atomic because the handler can run on the I/O thread while the test reads the flag.
    std::atomic<bool> disconnected = false;
    client->setOnDisconnect([&] { disconnected = true; });

    auto media = MediaClient::create(io_.executor(), 5s);
    const auto ticket = io_.run(client->requestMediaTicket());
    auto frames = io_.run(media->connect("127.0.0.1", agent.mediaPort(), ticket));
    // The ticket gate admits the viewer before the stream starts.
    EXPECT_NE(
        agent.process().readOutputUntil("media viewer admitted").find("media viewer admitted"),
        std::string::npos);
    io_.run(client->startStream());

    // Frames are pulled one at a time until one decodes as a key frame; returning an empty frame
    // ends the search, and each frame's declared byte count must match its payload.
    const auto picture = harrowlin::testing::firstDecodedKeyFrame([&] {
        auto frame = io_.run(frames.next());
        if (frame) {
            EXPECT_EQ(frame->meta.byteCount, static_cast<std::int64_t>(frame->payload.size()));
        }
        return frame;
    });
    ASSERT_TRUE(picture) << "the stream ended before a key frame";
    harrowlin::testing::expectColourBars(*picture, 1280, 720);

    // A ticket is good once: a second connection with it ends without a frame.
    auto reused = MediaClient::create(io_.executor(), 5s);
    auto refused = io_.run(reused->connect("127.0.0.1", agent.mediaPort(), ticket));
    // The connection opens but its first read ends the stream, since the ticket was used by the
    // first viewer.
    EXPECT_EQ(io_.run(refused.next()), std::nullopt);

    // Disconnecting ends the stream after the frames it holds.
    io_.run(client->stopStream());
    media->disconnect();
    // Drains the frames still held until the stream reports its end.
    while (io_.run(frames.next())) {
    }
    client->disconnect();
    // The handler must not have run for a disconnect the client asked for itself.
    EXPECT_FALSE(disconnected);
}

}  // namespace
}  // namespace harrowlin::sdk
