#pragma once

#include <array>
#include <cstdint>
#include <string>

struct xcb_connection_t;

namespace harrowlin::testing {

// A window of a test X client with known content: an override-redirect window (no window manager
// moves it) at a root position, mapped, drawn with solid rectangles. Colours are 0xRRGGBB on a
// 24-bit TrueColor screen, so a captured pixel reads back exactly. One thread at a time.
class X11TestWindow {
  public:
    X11TestWindow(const std::string& displayName, int x, int y, int width, int height);
    ~X11TestWindow();
    X11TestWindow(const X11TestWindow&) = delete;
    X11TestWindow& operator=(const X11TestWindow&) = delete;

    // White, yellow, cyan, green, magenta, red, blue, black.
    static constexpr std::array<std::uint32_t, 8> kBarColours = {
        0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};

    // How far a decoded picture of drawColourBars (BGRA, `width` pixels a row, rows `stride` bytes
    // apart, the window at its top left) is from each bar's colour: the largest difference of the
    // three channels at the middle of the bar on row y.
    static std::array<int, 8> colourBarErrors(const std::uint8_t* bgra, int width, int stride,
                                              int y);

    // Fills a rectangle in window coordinates.
    void fill(int x, int y, int width, int height, std::uint32_t rgb);
    // Eight vertical bars of kBarColours across the window, bar i from x = i * width / 8.
    void drawColourBars();
    // Shows a solid square cursor of that colour, hot spot at its top-left, over this window.
    void setSquareCursor(int size, std::uint32_t rgb);
    // Puts the pointer at a root position, as a program does (no device motion is reported).
    void warpPointer(int rootX, int rootY);
    // Moves the pointer to a root position as a user's mouse does (through XTest).
    void movePointer(int rootX, int rootY);
    // Returns once the server has carried out everything asked before.
    void sync();

    int width() const { return width_; }
    int height() const { return height_; }

  private:
    xcb_connection_t* connection_;
    std::uint32_t window_ = 0;
    std::uint32_t gc_ = 0;
    std::uint32_t root_ = 0;
    int width_;
    int height_;
};

}  // namespace harrowlin::testing
