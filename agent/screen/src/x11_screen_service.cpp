/*
 * Serves screen requests over one X connection. Listing displays and grabbing one picture of the
 * main display run as blocking calls on the service's queue executor through runOn. start and stop
 * only log.
 */
#include <cstring>

#include "harrowlin/screen/screen_service.h"
#include "harrowlin/x11/x11_display.h"
#include "x11_shm_image.h"

namespace harrowlin::agent {

ScreenService::ScreenService(std::shared_ptr<x11::X11Display> display)
    : display_(std::move(display)) {}

ScreenService::~ScreenService() = default;

std::shared_ptr<ScreenService> ScreenService::createForX11(const std::string& displayName) {
    return std::make_shared<ScreenService>(std::make_shared<x11::X11Display>(displayName));
}

// The X11Display itself serves as the display directory.
std::shared_ptr<x11::DisplayDirectory> ScreenService::displays() const {
    return display_;
}

asio::awaitable<void> ScreenService::start() {
    log_.info("screen-service started");
    co_return;
}

asio::awaitable<void> ScreenService::stop() {
    log_.info("screen-service stopped");
    co_return;
}

asio::awaitable<std::vector<protocol::DisplayInfo>> ScreenService::listDisplays() {
    x11::X11Display* display = display_.get();
    // Only the raw pointer is captured, so the service must outlive the queued call.
    auto list = [display] {
        std::vector<protocol::DisplayInfo> result;
        for (const auto& d : display->displays())
            result.push_back({d.id, d.name, d.width, d.height, d.isMain});
        return result;
    };
    co_return co_await runOn(queue_.executor(), std::move(list));
}

asio::awaitable<std::shared_ptr<const PixelBuffer>> ScreenService::captureMainDisplay() {
    x11::X11Display* display = display_.get();
    auto capture = [display]() -> std::shared_ptr<const PixelBuffer> {
        auto main = x11::mainDisplay(display->displays());
        // With no main display the call throws ScreenError noDisplay from the queue.
        if (!main) throw ScreenError(ScreenError::Case::noDisplay);
        // A one-off segment of the main display's size, made, read and freed within this call.
        ShmImage image(*display, main->width, main->height);
        image.grab(main->x, main->y);
        auto picture = PixelBuffer::make(main->width, main->height);
        // The copy lets the picture outlive the segment, which is detached when image goes out of
        // scope.
        std::memcpy(picture->data(), image.data(),
                    static_cast<std::size_t>(picture->stride()) *
                        static_cast<std::size_t>(picture->height));
        return picture;
    };
    co_return co_await runOn(queue_.executor(), std::move(capture));
}

}  // namespace harrowlin::agent
