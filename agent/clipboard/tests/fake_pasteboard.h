#pragma once

#include <optional>
#include <string>
#include <vector>

#include "harrowlin/clipboard/pasteboard_access.h"

namespace harrowlin::agent {

// A PasteboardAccess for tests: reads give the fields a test set, writes replace every field (as
// a real clipboard does) and every call is recorded by name. Read or set the fields only while no
// service operation runs.
class FakePasteboard final : public PasteboardAccess {
  public:
    std::optional<std::string> text;
    std::optional<protocol::Bytes> imagePNG;
    std::optional<PasteboardFile> file;
    // Reads fail as those of an owner that does not hand over its content in time.
    bool timesOut = false;
    std::vector<std::string> calls;

    std::optional<std::string> readText(ReadDeadline) override {
        calls.push_back("readText");
        if (timesOut) throw ClipboardError(ClipboardError::Case::readTimedOut);
        return text;
    }
    void writeText(const std::string& t) override {
        calls.push_back("writeText");
        replace(t, std::nullopt, std::nullopt);
    }
    std::optional<protocol::Bytes> readImagePNG(ReadDeadline) override {
        calls.push_back("readImagePNG");
        if (timesOut) throw ClipboardError(ClipboardError::Case::readTimedOut);
        return imagePNG;
    }
    void writeImagePNG(const protocol::Bytes& data) override {
        calls.push_back("writeImagePNG");
        replace(std::nullopt, data, std::nullopt);
    }
    std::optional<PasteboardFile> readFile(ReadDeadline) override {
        calls.push_back("readFile");
        if (timesOut) throw ClipboardError(ClipboardError::Case::readTimedOut);
        return file;
    }
    void writeFile(const std::string& name, const protocol::Bytes& data) override {
        calls.push_back("writeFile");
        replace(std::nullopt, std::nullopt, PasteboardFile{name, data});
    }
    void clear() override {
        calls.push_back("clear");
        replace(std::nullopt, std::nullopt, std::nullopt);
    }

  private:
    void replace(std::optional<std::string> t, std::optional<protocol::Bytes> png,
                 std::optional<PasteboardFile> f) {
        text = std::move(t);
        imagePNG = std::move(png);
        file = std::move(f);
    }
};

}  // namespace harrowlin::agent
