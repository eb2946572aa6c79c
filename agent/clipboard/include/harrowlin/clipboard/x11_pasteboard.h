#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "harrowlin/clipboard/pasteboard_access.h"

namespace harrowlin::agent {

// The X11 CLIPBOARD selection as a PasteboardAccess.
//
// A write makes this object the selection owner, serving TARGETS, TIMESTAMP and the content's
// targets: text as UTF8_STRING and "text/plain;charset=utf-8" (and, when Latin-1 holds it, as
// STRING and as TEXT given in STRING form; otherwise neither), an image as "image/png", a file
// (kept in clipboard_files::folder()) as "text/uri-list" and "x-special/gnome-copied-files". Data
// larger than the server's maximum request goes in INCR steps.
//
// A read asks the current owner (answered from our own content while we own the selection):
// text from UTF8_STRING, "text/plain;charset=utf-8" or Latin-1 STRING; an image from
// "image/png" or any other image type offered that decodes (JPEG, BMP), converted to PNG; a file
// from the first local "file:" URI of "text/uri-list" or "x-special/gnome-copied-files". An owner
// that does not answer within kReadTimeout counts as an empty clipboard; one that answers, but
// not all it was asked before the read's deadline, fails the read (ClipboardError).
//
// The object has a connection and a thread of its own, which serves other applications at any
// time; the operations hand their work to that thread and wait for it, so they may be called from
// any thread.
class X11Pasteboard final : public PasteboardAccess {
  public:
    static constexpr std::chrono::milliseconds kReadTimeout{2000};
    // Data beyond this is not read from another application (a runaway INCR transfer), nor from a
    // copied file.
    static constexpr std::size_t kMaxReadBytes = std::size_t{256} << 20;

    // Connects to the display (DISPLAY when empty) and starts serving. Throws std::system_error
    // when the display cannot be opened.
    explicit X11Pasteboard(const std::string& displayName = {});
    ~X11Pasteboard() override;
    X11Pasteboard(const X11Pasteboard&) = delete;
    X11Pasteboard& operator=(const X11Pasteboard&) = delete;

    std::optional<std::string> readText(ReadDeadline deadline) override;
    void writeText(const std::string& text) override;
    std::optional<protocol::Bytes> readImagePNG(ReadDeadline deadline) override;
    void writeImagePNG(const protocol::Bytes& data) override;
    std::optional<PasteboardFile> readFile(ReadDeadline deadline) override;
    void writeFile(const std::string& name, const protocol::Bytes& data) override;
    void clear() override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace harrowlin::agent
