/*
 * Tests ClipboardService against FakePasteboard: the order in which read looks for a file, text
 * and an image, that each write reaches the matching pasteboard call, and the service's name,
 * start and stop. Each operation is awaited with blockingWait, so every assertion sees the
 * finished result.
 */
#include "harrowlin/clipboard/clipboard_service.h"

#include <gtest/gtest.h>

#include "fake_pasteboard.h"

namespace harrowlin::agent {
namespace {

using Snapshot = ClipboardService::ClipboardSnapshot;

protocol::Bytes bytes(std::string_view s) {
    return protocol::Bytes(s.begin(), s.end());
}

// A non-empty file wins over text, and text wins over an image. An empty file, empty text or an
// empty image counts as absent, and with nothing usable the snapshot is Empty. A file whose name
// is also offered as text still reads as the file.
TEST(ClipboardServiceTest, ReadTakesFileThenTextThenImageAndPassesOverEmptyParts) {
    struct Case {
        const char* what;
        std::optional<PasteboardFile> file;
        std::optional<std::string> text;
        std::optional<protocol::Bytes> png;
        Snapshot expected;
    };
    const PasteboardFile report{"report.pdf", bytes("%PDF")};
    const Case cases[] = {
        {"file with its name as text",
         report,
         "report.pdf",
         std::nullopt,
         {Snapshot::File{"report.pdf", bytes("%PDF")}}},
        {"text only", std::nullopt, "hello", std::nullopt, {Snapshot::Text{"hello"}}},
        {"empty file, one letter",
         PasteboardFile{"e.txt", {}},
         "x",
         std::nullopt,
         {Snapshot::Text{"x"}}},
        {"text over image", std::nullopt, "caption", bytes("png"), {Snapshot::Text{"caption"}}},
        {"empty text, image", std::nullopt, "", bytes("png"), {Snapshot::Image{bytes("png")}}},
        {"empty image", std::nullopt, std::nullopt, protocol::Bytes{}, {Snapshot::Empty{}}},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, {Snapshot::Empty{}}},
    };
    for (const auto& c : cases) {
        auto pasteboard = std::make_shared<FakePasteboard>();
        pasteboard->file = c.file;
        pasteboard->text = c.text;
        pasteboard->imagePNG = c.png;
        // A fresh fake and service for each case keeps recorded calls and fields from carrying
        // over between cases.
        ClipboardService service(pasteboard);
        EXPECT_EQ(blockingWait(service.read()), c.expected) << c.what;
    }
}

// With only text present, read asks for a file and then for text, and never asks for an image.
TEST(ClipboardServiceTest, ReadStopsAtTheFirstKindFound) {
    auto pasteboard = std::make_shared<FakePasteboard>();
    pasteboard->text = "t";
    ClipboardService service(pasteboard);
    blockingWait(service.read());
    EXPECT_EQ(pasteboard->calls, (std::vector<std::string>{"readFile", "readText"}));
}

// Each write replaces all of the fake's content, so each field is checked right after its own
// write. The file name is passed through as given, path and all.
TEST(ClipboardServiceTest, WritesGoToTheMatchingPasteboardOperation) {
    auto pasteboard = std::make_shared<FakePasteboard>();
    ClipboardService service(pasteboard);
    blockingWait(service.writeText(std::string(100, 'w')));
    EXPECT_EQ(pasteboard->text, std::string(100, 'w'));
    blockingWait(service.writeImage(bytes("image bytes")));
    EXPECT_EQ(pasteboard->imagePNG, bytes("image bytes"));
    blockingWait(service.writeFile("a/b.txt", bytes("contents")));
    EXPECT_EQ(pasteboard->file, (PasteboardFile{"a/b.txt", bytes("contents")}));
    EXPECT_EQ(pasteboard->calls,
              (std::vector<std::string>{"writeText", "writeImagePNG", "writeFile"}));
}

// Start and stop must both complete when awaited, in that order.
TEST(ClipboardServiceTest, StartsAndStopsAndHasItsName) {
    ClipboardService service(std::make_shared<FakePasteboard>());
    EXPECT_EQ(service.name(), "clipboard-service");
    blockingWait(service.start());
    blockingWait(service.stop());
}

}  // namespace
}  // namespace harrowlin::agent
