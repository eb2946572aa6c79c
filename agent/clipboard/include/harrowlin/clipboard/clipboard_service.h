#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "harrowlin/clipboard/pasteboard_access.h"
#include "harrowlin/core/agent_log.h"
#include "harrowlin/core/agent_service.h"
#include "harrowlin/core/async.h"

namespace harrowlin::agent {

// Reads the clipboard for a remote client and replaces it with the text, image or file the client
// sends. Operations run on the service's own queue, one at a time. Only a read fails, when the
// clipboard's owner does not hand over its content within kReadTimeLimit: a slow owner holds the
// queue, and every other client's clipboard request behind it, that long at most.
class ClipboardService final : public AgentService {
  public:
    // What the clipboard holds, as the service reports it.
    struct ClipboardSnapshot {
        struct Text {
            std::string text;
            bool operator==(const Text&) const = default;
        };
        struct Image {
            protocol::Bytes png;
            bool operator==(const Image&) const = default;
        };
        struct File {
            std::string name;  // the last path component
            protocol::Bytes data;
            bool operator==(const File&) const = default;
        };
        struct Empty {
            bool operator==(const Empty&) const = default;
        };

        std::variant<Empty, Text, Image, File> value;

        bool operator==(const ClipboardSnapshot&) const = default;
    };

    explicit ClipboardService(std::shared_ptr<PasteboardAccess> pasteboard);
    ~ClipboardService() override;

    // The service over the CLIPBOARD selection of the X server `displayName` (DISPLAY when
    // empty). Throws std::system_error when the display cannot be opened.
    static std::shared_ptr<ClipboardService> createForX11(const std::string& displayName = {});

    const std::string& name() const override { return name_; }
    asio::awaitable<void> start() override;
    asio::awaitable<void> stop() override;

    // The longest a read takes in all: every kind of content asked for and every answer of the
    // clipboard's owner (the targets it offers, the data, each piece of a large transfer).
    static constexpr std::chrono::seconds kReadTimeLimit{5};

    // The first of: a non-empty file, a non-empty text, a non-empty image; else empty. Throws
    // ClipboardError(readTimedOut) when kReadTimeLimit runs out first.
    asio::awaitable<ClipboardSnapshot> read();
    asio::awaitable<void> writeText(std::string text);
    asio::awaitable<void> writeImage(protocol::Bytes data);
    asio::awaitable<void> writeFile(std::string name, protocol::Bytes data);

  private:
    ClipboardSnapshot readNow();

    const std::string name_ = "clipboard-service";
    const AgentLog log_{"clipboard"};
    const std::shared_ptr<PasteboardAccess> pasteboard_;
    SerialQueue queue_;  // last, so it drains before the fields above go
};

}  // namespace harrowlin::agent
