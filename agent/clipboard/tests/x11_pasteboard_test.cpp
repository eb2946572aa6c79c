// The X11 clipboard against another application on a real X server.

#include "harrowlin/clipboard/x11_pasteboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>

#include "harrowlin/clipboard/clipboard_files.h"
#include "harrowlin/clipboard/clipboard_service.h"
#include "harrowlin/clipboard/image_codec.h"
#include "harrowlin/testing/scoped_environment_variable.h"
#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/xvfb_server.h"
#include "other_app.h"

namespace harrowlin::agent {
namespace {

namespace fs = std::filesystem;
using Snapshot = ClipboardService::ClipboardSnapshot;
using testing::OtherApp;

// A deadline that the reads of the tests below never reach: they test what is read.
ReadDeadline unhurried() {
    // Taken afresh at each call, so every read gets a full minute from its own start, not from the
    // start of the test.
    return std::chrono::steady_clock::now() + std::chrono::minutes(1);
}

// Copies the characters as raw bytes with no terminator, the form in which clipboard data is
// compared throughout.
protocol::Bytes bytes(std::string_view s) {
    return protocol::Bytes(s.begin(), s.end());
}

// Fills every pixel byte from a fixed seed, so equal sizes always give equal images; width is
// widened to size_t before multiplying so the product cannot wrap in 32 bits. Random bytes barely
// compress, which is what lets 1200 by 1100 by 4 channels (5,280,000 raw bytes) give a PNG over 5
// MB.
image_codec::Image noise(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    image_codec::Image image{width, height, channels,
                             std::vector<std::uint8_t>(std::size_t{width} * height * channels)};
    std::mt19937 random(42);
    // The cast keeps the low 8 bits of each 32-bit draw.
    for (auto& v : image.pixels) v = static_cast<std::uint8_t>(random());
    return image;
}

// Compresses tightly packed RGB (a pitch of 0 lets the library take width times 3) with 4:4:4
// sampling at quality 95; only the size of the result is checked later, since JPEG does not keep
// exact pixels.
protocol::Bytes jpegOf(const image_codec::Image& rgb) {
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(handle, rgb.pixels.data(), static_cast<int>(rgb.width), 0,
                static_cast<int>(rgb.height), TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
    // The output buffer belongs to turbojpeg, so it is copied out before tjFree releases it.
    protocol::Bytes jpeg(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    return jpeg;
}

class X11PasteboardTest : public ::testing::Test {
  protected:
    // One Xvfb server for the whole suite; each test connects a fresh pasteboard and a fresh other
    // application to it.
    static void SetUpTestSuite() {
        server_ = std::make_unique<harrowlin::testing::XvfbServer>(640, 480);
    }
    static void TearDownTestSuite() { server_.reset(); }

    // TMPDIR points into this test's own temporary directory and XDG_RUNTIME_DIR is given no
    // value, so the clipboard folder that written files land in is the one the file tests expect
    // under tmp_.
    void SetUp() override {
        tmp_ = directory_.path();
        tmpdir_.emplace("TMPDIR", tmp_.string());
        runtimeDir_.emplace("XDG_RUNTIME_DIR", std::nullopt);
        pasteboard_ = std::make_shared<X11Pasteboard>(server_->displayName());
        other_ = std::make_unique<OtherApp>(server_->displayName());
    }
    // Undoes SetUp in reverse: both X clients go before the environment is restored.
    void TearDown() override {
        other_.reset();
        pasteboard_.reset();
        runtimeDir_.reset();
        tmpdir_.reset();
    }

    static std::unique_ptr<harrowlin::testing::XvfbServer> server_;
    harrowlin::testing::TemporaryDirectory directory_;
    fs::path tmp_;
    // Optional so that they are set up only once tmp_ is known and are restored at a chosen point
    // in TearDown.
    std::optional<harrowlin::testing::ScopedEnvironmentVariable> tmpdir_, runtimeDir_;
    std::shared_ptr<X11Pasteboard> pasteboard_;
    std::unique_ptr<OtherApp> other_;
};
std::unique_ptr<harrowlin::testing::XvfbServer> X11PasteboardTest::server_;

// Our text must be listed under both UTF-8 targets and served under each with the asked-for type;
// a target never offered, such as image/png, is refused.
TEST_F(X11PasteboardTest, TextGoesBothWays) {
    const std::string text = "h\xC3\xA9llo \xE2\x9C\x93";
    pasteboard_->writeText(text);
    const auto targets = other_->targets();
    for (const char* name : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8"})
        EXPECT_NE(std::find(targets.begin(), targets.end(), name), targets.end()) << name;
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
        const auto received = other_->read(target);
        ASSERT_TRUE(received) << target;
        EXPECT_EQ(received->data, bytes(text));
        EXPECT_EQ(received->type, target);
    }
    EXPECT_FALSE(other_->read("image/png"));
    EXPECT_EQ(pasteboard_->readText(unhurried()), text);

    // Another application takes the clipboard: ours is given up and theirs is read.
    other_->offer({{"UTF8_STRING", bytes("from the other side")}});
    EXPECT_EQ(pasteboard_->readText(unhurried()), "from the other side");
    EXPECT_FALSE(pasteboard_->readImagePNG(unhurried()));
    EXPECT_FALSE(pasteboard_->readFile(unhurried()));
    // An offer of STRING alone is read back converted to UTF-8, as the expected bytes show.
    other_->offer({{"STRING", bytes("caf\xE9")}});
    EXPECT_EQ(pasteboard_->readText(unhurried()), "caf\xC3\xA9");
}

TEST_F(X11PasteboardTest, TextThatFitsLatin1IsAlsoServedAsStringAndText) {
    struct Case {
        const char* text;
        std::optional<std::string_view> latin1;  // nothing: not offered as STRING or TEXT
    };
    // A case with latin1 set expects STRING and TEXT both listed and served as those bytes; one
    // without expects neither listed and both refused.
    const Case cases[] = {
        {"plain ASCII\n\ttabbed", "plain ASCII\n\ttabbed"},
        {"caf\xC3\xA9 \xC2\xA0\xC3\xBF\xC2\x80", "caf\xE9 \xA0\xFF\x80"},
        {"check \xE2\x9C\x93", std::nullopt},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", std::nullopt},  // the euro sign is not Latin-1
        {"\xF0\x9F\x98\x80", std::nullopt},
    };
    for (const auto& [text, latin1] : cases) {
        pasteboard_->writeText(text);
        const auto targets = other_->targets();
        for (const char* target : {"STRING", "TEXT"}) {
            const bool listed = std::find(targets.begin(), targets.end(), target) != targets.end();
            // Read whether listed or not, so that a refusal is checked as well as an answer.
            const auto received = other_->read(target);
            EXPECT_EQ(listed, latin1.has_value()) << target << " for " << text;
            if (!latin1) {
                EXPECT_FALSE(received) << target << " for " << text;
                continue;
            }
            ASSERT_TRUE(received) << target << " for " << text;
            EXPECT_EQ(received->data, bytes(*latin1)) << target << " for " << text;
            // TEXT is answered with type STRING too, so both targets expect the same type.
            EXPECT_EQ(received->type, "STRING") << target << " for " << text;
        }
        // UTF8_STRING always carries the text unchanged, whether or not a Latin-1 form exists.
        EXPECT_EQ(other_->read("UTF8_STRING")->data, bytes(text));
        EXPECT_EQ(pasteboard_->readText(unhurried()), text);
    }

    // Large enough to go by INCR: the pieces still say they are STRING.
    std::string large;
    // Each piece is 6 bytes of UTF-8 and 4 of Latin-1, so 600,000 bytes are written and 400,000
    // are expected by INCR.
    for (int i = 0; i < 100'000; ++i) large += "\xC3\xA9t\xC3\xA9 ";
    pasteboard_->writeText(large);
    const auto received = other_->read("TEXT");
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->incr);
    EXPECT_EQ(received->type, "STRING");
    std::string latin1;
    for (int i = 0; i < 100'000; ++i) latin1 += "\xE9t\xE9 ";
    // Compared inside EXPECT_TRUE so that a failure prints no 400,000-byte values.
    EXPECT_TRUE(received->data == bytes(latin1));
}

TEST_F(X11PasteboardTest, ImagesGoBothWaysAsPng) {
    // A PNG we write is served byte for byte and read back unchanged, and one offered by the other
    // side is read as is.
    const auto png = image_codec::encodePng(noise(32, 24, 4));
    pasteboard_->writeImagePNG(png);
    auto received = other_->read("image/png");
    ASSERT_TRUE(received);
    EXPECT_EQ(received->data, png);
    EXPECT_EQ(pasteboard_->readImagePNG(unhurried()), png);

    other_->offer({{"image/png", png}});
    EXPECT_EQ(pasteboard_->readImagePNG(unhurried()), png);

    // A JPEG or a BMP offered by the other application is read back as PNG of the same size.
    const auto picture = noise(40, 30, 3);
    other_->offer({{"image/jpeg", jpegOf(picture)}});
    auto fromJpeg = pasteboard_->readImagePNG(unhurried());
    ASSERT_TRUE(fromJpeg);
    ASSERT_EQ(image_codec::sniff(*fromJpeg), image_codec::ImageFormat::png);
    auto decoded = image_codec::decode(*fromJpeg);
    EXPECT_EQ(std::pair(decoded->width, decoded->height), std::pair(40u, 30u));

    // BMP keeps exact pixels, so the converted PNG is compared pixel for pixel as a 2 by 1
    // four-channel image.
    protocol::Bytes bmp = {
        'B', 'M', 66, 0, 0, 0, 0, 0,  0, 0, 54, 0, 0, 0, 40,  0,   0, 0, 2, 0, 0,
        0,   1,   0,  0, 0, 1, 0, 24, 0, 0, 0,  0, 0, 8, 0,   0,   0, 0, 0, 0, 0,
        0,   0,   0,  0, 0, 0, 0, 0,  0, 0, 0,  0, 0, 0, 255, 255, 0, 0, 0, 0};  // one row: red,
                                                                                 // blue
    other_->offer({{"image/bmp", bmp}});
    auto fromBmp = pasteboard_->readImagePNG(unhurried());
    ASSERT_TRUE(fromBmp);
    EXPECT_EQ(image_codec::decode(*fromBmp),
              (image_codec::Image{2, 1, 4, {255, 0, 0, 255, 0, 0, 255, 255}}));

    // Bytes that are no image change nothing.
    pasteboard_->writeText("kept");
    // Invalid image bytes must leave the earlier text as the clipboard's content.
    pasteboard_->writeImagePNG(bytes("not an image"));
    EXPECT_EQ(other_->read("UTF8_STRING")->data, bytes("kept"));
}

TEST_F(X11PasteboardTest, FiveMegabyteImageTravelsByIncrBothWays) {
    const auto png = image_codec::encodePng(noise(1200, 1100, 4));
    // Guards the premise of the test: without more than 5 MB the transfer might not need INCR.
    ASSERT_GT(png.size(), 5'000'000u);

    pasteboard_->writeImagePNG(png);
    const auto received = other_->read("image/png");
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->incr);
    EXPECT_EQ(received->type, "image/png");
    EXPECT_TRUE(received->data == png);

    // The other side sends in 64 KiB pieces, so over 5,000,000 bytes take at least 77 pieces to
    // read.
    other_->offer({{"image/png", png}}, 64 * 1024);
    const auto read = pasteboard_->readImagePNG(unhurried());
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == png);
}

TEST_F(X11PasteboardTest, CopiedFilesAreReadAndDirectoriesPassedOver) {
    const auto file = tmp_ / "notes ü.txt";
    std::ofstream(file) << "file contents";
    const std::string uri = clipboard_files::fileUri(file);
    ClipboardService service(pasteboard_);

    // The comment line in the URI list is passed over and the one file is read with its name and
    // contents.
    other_->offer({{"text/uri-list", bytes("# copied\r\n" + uri + "\r\n")},
                   {"UTF8_STRING", bytes("notes ü.txt")}});
    EXPECT_EQ(blockingWait(service.read()),
              (Snapshot{Snapshot::File{"notes ü.txt", bytes("file contents")}}));

    other_->offer({{"x-special/gnome-copied-files", bytes("copy\n" + uri)}});
    EXPECT_EQ(pasteboard_->readFile(unhurried()),
              (PasteboardFile{"notes ü.txt", bytes("file contents")}));

    // With a directory listed first, the read gives the offered UTF8_STRING text and not the file
    // that follows it.
    other_->offer({{"text/uri-list", bytes(clipboard_files::fileUri(tmp_) + "\r\n" + uri + "\r\n")},
                   {"UTF8_STRING", bytes(tmp_.filename().string())}});
    EXPECT_EQ(blockingWait(service.read()), (Snapshot{Snapshot::Text{tmp_.filename().string()}}));
}

TEST_F(X11PasteboardTest, AFifoOrAnOversizedFileOnTheClipboardReadsAsItsNameAtOnce) {
    ClipboardService service(pasteboard_);
    const auto fifo = tmp_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    other_->offer({{"text/uri-list", bytes(clipboard_files::fileUri(fifo) + "\r\n")},
                   {"UTF8_STRING", bytes("pipe")}});
    // Run on another thread so that a read blocked opening the FIFO cannot hang the test; it gets
    // 5 seconds.
    auto read = std::async(std::launch::async, [&] { return blockingWait(service.read()); });
    const bool returned = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned) {
        // Give the waiting read a writer and end of file, so that the test can end.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(returned) << "reading a FIFO on the clipboard waited for a writer";
    EXPECT_EQ(read.get(), (Snapshot{Snapshot::Text{"pipe"}}));

    // One byte beyond the read limit (a sparse file: nothing is written to disk).
    const auto big = tmp_ / "big.bin";
    std::ofstream(big).close();
    // Grown one byte past the read limit, so readFile refuses it and the service falls back to the
    // offered name as text.
    fs::resize_file(big, X11Pasteboard::kMaxReadBytes + 1);
    other_->offer(
        {{"x-special/gnome-copied-files", bytes("copy\n" + clipboard_files::fileUri(big))},
         {"UTF8_STRING", bytes("big.bin")}});
    EXPECT_FALSE(pasteboard_->readFile(unhurried()));
    EXPECT_EQ(blockingWait(service.read()), (Snapshot{Snapshot::Text{"big.bin"}}));
}

TEST_F(X11PasteboardTest, WrittenFilesLandInTheClipboardFolderAndAreOffered) {
    // The pasteboard is expected to write into a per-user folder named with the effective user id
    // under TMPDIR.
    const auto folder = tmp_ / ("harrowlin-clipboard-" + std::to_string(::geteuid()));
    // Each pair is the name given and the name stored: an empty name and ".." become pasted-file,
    // and "a/b.txt" keeps only its last component.
    const std::pair<const char*, const char*> cases[] = {{"report.pdf", "report.pdf"},
                                                         {"", "pasted-file"},
                                                         {"a/b.txt", "b.txt"},
                                                         {"..", "pasted-file"}};
    for (const auto& [name, stored] : cases) {
        pasteboard_->writeFile(name, bytes(std::string("data of ") + name));
        const std::string uri = clipboard_files::fileUri(folder / stored);
        const auto list = other_->read("text/uri-list");
        ASSERT_TRUE(list) << name;
        EXPECT_EQ(list->data, bytes(uri + "\r\n")) << name;
        EXPECT_EQ(other_->read("x-special/gnome-copied-files")->data, bytes("copy\n" + uri))
            << name;
        // The file on disk holds exactly the data written, read within the same limit the
        // pasteboard uses.
        EXPECT_EQ(clipboard_files::readWhole(folder / stored, X11Pasteboard::kMaxReadBytes),
                  bytes(std::string("data of ") + name))
            << name;
        EXPECT_EQ(pasteboard_->readFile(unhurried()),
                  (PasteboardFile{stored, bytes(std::string("data of ") + name)}))
            << name;
    }
    // Shows that ".." did not place the file in the parent of the clipboard folder.
    EXPECT_FALSE(fs::exists(tmp_ / "pasted-file"));
}

TEST_F(X11PasteboardTest, AnOwnerThatDoesNotAnswerCountsAsEmptyAfterTwoSeconds) {
    ClipboardService service(pasteboard_);
    other_->offerSilently();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(blockingWait(service.read()), Snapshot{});
    const auto took = std::chrono::steady_clock::now() - start;
    // The read really waited for the silent owner before giving up.
    EXPECT_GE(took, X11Pasteboard::kReadTimeout);
    EXPECT_LT(took, 3 * X11Pasteboard::kReadTimeout);  // not once per kind of content

    // Writing still works, and a new owner is asked again.
    pasteboard_->writeText("after");
    EXPECT_EQ(other_->read("UTF8_STRING")->data, bytes("after"));
    other_->offer({{"UTF8_STRING", bytes("answering again")}});
    EXPECT_EQ(pasteboard_->readText(unhurried()), "answering again");
}

// An owner that answers every request, but each after a while, holds a read no longer than
// kReadTimeLimit in all, however many image types it offers or pieces it sends: the read fails
// then. The next owner, answering at once, is read as usual.
TEST_F(X11PasteboardTest, AReadOfASlowOwnerEndsAtItsTimeLimit) {
    ClipboardService service(pasteboard_);
    // Each answer well within kReadTimeout; all of them together well beyond the time limit.
    constexpr auto kDelay = std::chrono::milliseconds(300);
    constexpr int kAnswers = 40;
    // Forty answers at 300 ms take 12 s, more than twice the limit, so the read cannot end in time
    // whatever order it asks in.
    static_assert(kAnswers * kDelay > 2 * ClipboardService::kReadTimeLimit);
    std::map<std::string, protocol::Bytes> imageTypes;
    for (int i = 0; i < kAnswers; ++i)
        imageTypes["image/x-kind-" + std::to_string(i)] = bytes("not an image");
    const auto png = image_codec::encodePng(noise(64, 64, 4));
    struct Case {
        const char* what;
        std::map<std::string, protocol::Bytes> targets;
        std::size_t incrChunk;
    };
    const Case cases[] = {
        {"image types asked for in turn", imageTypes, 0},
        {"an image in small INCR pieces", {{"image/png", png}}, png.size() / kAnswers + 1},
    };
    for (const auto& c : cases) {
        other_->answerAfter(kDelay);
        other_->offer(c.targets, c.incrChunk);
        // Finishing the read counts as a failure; a ClipboardError must be the time-limit case,
        // and any other exception fails the test outright.
        try {
            const auto read = blockingWait(service.read());
            ADD_FAILURE() << c.what << ": read to its end";
        } catch (const ClipboardError& e) {
            EXPECT_EQ(e.errorCase(), ClipboardError::Case::readTimedOut) << c.what;
        }

        // Delay reset first, so that the next owner answers at once and the read after a timed-out
        // one is shown to work.
        other_->answerAfter(std::chrono::milliseconds(0));
        other_->offer({{"UTF8_STRING", bytes("at once")}});
        EXPECT_EQ(blockingWait(service.read()), (Snapshot{Snapshot::Text{"at once"}})) << c.what;
    }
}

TEST_F(X11PasteboardTest, ClearEmptiesTheClipboard) {
    ClipboardService service(pasteboard_);
    // With no owner at all, the service reads an empty snapshot rather than failing.
    EXPECT_EQ(blockingWait(service.read()), Snapshot{});
    pasteboard_->writeText("something");
    // Clearing after our own write leaves the other side nothing to read.
    pasteboard_->clear();
    EXPECT_FALSE(other_->read("UTF8_STRING"));
    other_->offer({{"UTF8_STRING", bytes("theirs")}});
    // Clearing while the other application owns the clipboard also leaves readText with nothing.
    pasteboard_->clear();
    EXPECT_FALSE(pasteboard_->readText(unhurried()));
}

}  // namespace
}  // namespace harrowlin::agent
