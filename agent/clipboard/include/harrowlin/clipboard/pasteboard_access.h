#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::agent {

// A file on the clipboard: its last path component and its whole contents.
struct PasteboardFile {
    std::string name;
    protocol::Bytes data;

    bool operator==(const PasteboardFile&) const = default;
};

// When a read of the clipboard must be over: the reads of one clipboard read share it.
using ReadDeadline = std::chrono::steady_clock::time_point;

// The clipboard service's failure.
class ClipboardError : public std::runtime_error {
  public:
    enum class Case {
        // The clipboard's owner did not hand over its content before the read's deadline.
        readTimedOut,
    };
    explicit ClipboardError(Case errorCase)
        : std::runtime_error("the clipboard's owner did not hand over its content in time"),
          case_(errorCase) {}
    Case errorCase() const { return case_; }

  private:
    Case case_;
};

// The clipboard the clipboard service works through. Reads give nothing when the clipboard holds
// nothing usable of that kind, and throw ClipboardError(readTimedOut) when they cannot finish by
// their deadline (an owner that answers slowly); writes that cannot be carried out leave the
// clipboard as it was. Nothing else is reported or thrown. Called from one thread at a time.
class PasteboardAccess {
  public:
    virtual ~PasteboardAccess() = default;

    virtual std::optional<std::string> readText(ReadDeadline deadline) = 0;
    // Replaces the clipboard's contents with the text.
    virtual void writeText(const std::string& text) = 0;
    // The clipboard's image as PNG, whatever format it was offered in.
    virtual std::optional<protocol::Bytes> readImagePNG(ReadDeadline deadline) = 0;
    // Replaces the contents with the image in data (PNG, or another format it can read); bytes
    // that are not a readable image change nothing.
    virtual void writeImagePNG(const protocol::Bytes& data) = 0;
    // The first file on the clipboard, read whole; nothing when it cannot be read.
    virtual std::optional<PasteboardFile> readFile(ReadDeadline deadline) = 0;
    // Puts a file with these contents on the clipboard.
    virtual void writeFile(const std::string& name, const protocol::Bytes& data) = 0;
    virtual void clear() = 0;
};

}  // namespace harrowlin::agent
