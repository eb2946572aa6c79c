#pragma once

// A small test screen drawn in steps through a test window, with a model of what it shows, for
// comparing captured or decoded pictures with what was drawn.

#include <cstdint>
#include <memory>
#include <string>

#include "harrowlin/testing/x11_test_window.h"
#include "test_pictures.h"

namespace harrowlin::agent::testing {

class DrawnScene {
  public:
    // Colour bars, a grey band across the middle and a square cursor of that size at (100, 330),
    // its hot spot at its top-left corner.
    DrawnScene(const std::string& display, int width, int height, int cursorSize)
        : window_(display, 0, 0, width, height), model_(width, height), cursorSize_(cursorSize) {
        using harrowlin::testing::X11TestWindow;
        for (int bar = 0; bar < 8; ++bar)
            fill(bar * width / 8, 0, width / 8, height,
                 X11TestWindow::kBarColours[static_cast<std::size_t>(bar)]);
        fill(0, 200, width, 100, 0x404040);
        window_.setSquareCursor(cursorSize, kCursorColour);
        window_.warpPointer(100, 330);
        model_.setCursor(100, 330, cursorSize, kCursorColour);
        window_.sync();
    }

    void fill(int x, int y, int width, int height, std::uint32_t rgb) {
        window_.fill(x, y, width, height, rgb);
        model_.fill(x, y, width, height, rgb);
    }
    // Moves the pointer as a user's mouse does.
    void movePointer(int x, int y) {
        window_.movePointer(x, y);
        model_.setCursor(x, y, cursorSize_, kCursorColour);
    }
    // Returns once the server has drawn everything asked before.
    void sync() { window_.sync(); }

    // The screen as a capture shows it: the drawing with the cursor over it.
    std::shared_ptr<PixelBuffer> expected() const { return model_.withCursor(); }

  private:
    static constexpr std::uint32_t kCursorColour = 0x123456;
    harrowlin::testing::X11TestWindow window_;
    ScreenModel model_;
    int cursorSize_;
};

}  // namespace harrowlin::agent::testing
