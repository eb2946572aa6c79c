#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "harrowlin/core/agent_log.h"
#include "harrowlin/core/agent_service.h"
#include "harrowlin/core/async.h"
#include "harrowlin/protocol/screen_messages.h"
#include "harrowlin/screen/pixel_buffer.h"

namespace harrowlin::agent {

namespace x11 {
class DisplayDirectory;
class X11Display;
}  // namespace x11

// The screen service's own failure.
class ScreenError : public std::runtime_error {
  public:
    enum class Case { noDisplay };
    explicit ScreenError(Case errorCase) : std::runtime_error("no display"), case_(errorCase) {}
    Case errorCase() const { return case_; }

  private:
    Case case_;
};

// Lists the displays that can be captured and takes still images of the main one. Streaming is
// the stream coordinator's. Operations run one at a time on the service's own queue, which the
// X round trips never take from the caller.
class ScreenService final : public AgentService {
  public:
    explicit ScreenService(std::shared_ptr<x11::X11Display> display);
    ~ScreenService() override;

    // The service over the X server of displayName (DISPLAY when empty). Throws std::system_error
    // when the display cannot be opened.
    static std::shared_ptr<ScreenService> createForX11(const std::string& displayName = {});

    // The display list the service reads, for those that place pointer events on the same displays.
    std::shared_ptr<x11::DisplayDirectory> displays() const;

    const std::string& name() const override { return name_; }
    asio::awaitable<void> start() override;
    asio::awaitable<void> stop() override;

    // The displays in the desktop's order, with pixel sizes, names and the main flag; possibly
    // empty. Throws the X error when the list cannot be read.
    asio::awaitable<std::vector<protocol::DisplayInfo>> listDisplays();

    // One image of the main display at its pixel size, read through MIT-SHM, without the cursor.
    // Throws ScreenError(noDisplay) when there is no display, else the X error.
    asio::awaitable<std::shared_ptr<const PixelBuffer>> captureMainDisplay();

  private:
    const std::string name_ = "screen-service";
    const AgentLog log_{"screen"};
    const std::shared_ptr<x11::X11Display> display_;
    SerialQueue queue_;  // last, so it drains before the fields above go
};

}  // namespace harrowlin::agent
