/*
 * Opens an X connection, maps a borderless override-redirect window and draws solid colours into
 * it so tests can check what a capture of the screen sees. The drawing, cursor and pointer methods
 * queue requests on one connection and graphics context, then call sync so the server has handled
 * them before the caller looks at the screen. colourBarErrors is the checking half of
 * drawColourBars: it samples a BGRA capture at the centre of each bar.
 */
#include "harrowlin/testing/x11_test_window.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace harrowlin::testing {

// Throws if the display cannot be opened; the failed connection object still has to be
// disconnected to be freed.
X11TestWindow::X11TestWindow(const std::string& displayName, int x, int y, int width, int height)
    : connection_(xcb_connect(displayName.c_str(), nullptr)), width_(width), height_(height) {
    if (xcb_connection_has_error(connection_)) {
        xcb_disconnect(connection_);
        throw std::runtime_error("cannot connect to " + displayName);
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    root_ = screen->root;
    window_ = xcb_generate_id(connection_);
    // The values follow the bit order of the mask: background pixel 0, then override-redirect on,
    // which keeps a window manager from moving or decorating the window.
    const std::uint32_t values[] = {0x000000, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_,
                      static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    gc_ = xcb_generate_id(connection_);
    // The foreground starts at 0 and is replaced by each fill; graphics exposures are off so copy
    // requests with this context produce no exposure events.
    const std::uint32_t gcValues[] = {0x000000, 0};
    xcb_create_gc(connection_, gc_, window_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES,
                  gcValues);
    xcb_map_window(connection_, window_);
    // The round trip makes sure the window is mapped before the constructor returns.
    sync();
}

X11TestWindow::~X11TestWindow() {
    // The context is freed before the window it was created on, and the flush sends both requests
    // before the socket closes.
    xcb_free_gc(connection_, gc_);
    xcb_destroy_window(connection_, window_);
    xcb_flush(connection_);
    xcb_disconnect(connection_);
}

void X11TestWindow::fill(int x, int y, int width, int height, std::uint32_t rgb) {
    // rgb becomes the raw pixel value of the foreground, so the colour drawn depends on the
    // visual's pixel layout.
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                               static_cast<std::uint16_t>(width),
                               static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &rect);
    sync();
}

std::array<int, 8> X11TestWindow::colourBarErrors(const std::uint8_t* bgra, int width, int stride,
                                                  int y) {
    std::array<int, 8> errors{};
    for (std::size_t bar = 0; bar < kBarColours.size(); ++bar) {
        const std::uint32_t rgb = kBarColours[bar];
        // Samples the middle of each bar: for width 640, bar 0 is read at x 40 and bar 7 at x 600,
        // away from the edges where neighbouring bars meet.
        const int x = static_cast<int>((2 * bar + 1) * static_cast<std::size_t>(width) / 16);
        // Assumes 4 bytes per pixel and rows of stride bytes each; the position is not
        // bounds-checked.
        const std::uint8_t* pixel = bgra + static_cast<std::ptrdiff_t>(y) * stride + x * 4;
        for (int channel = 0; channel < 3; ++channel) {
            // Channel 0 is the low byte of rgb, which lines up with the B byte that comes first in
            // BGRA memory.
            const int expected = static_cast<int>((rgb >> (8 * channel)) & 0xFF);  // B, G, R
            // Each bar's error is its worst channel difference, so an exact match gives 0.
            errors[bar] = std::max(errors[bar], std::abs(pixel[channel] - expected));
        }
    }
    return errors;
}

void X11TestWindow::drawColourBars() {
    for (int i = 0; i < 8; ++i) {
        // Integer division lets the bars tile the width with no gaps: for width 100 the edges are
        // 0, 12, 25, 37, 50, 62, 75, 87, 100.
        const int left = i * width_ / 8, right = (i + 1) * width_ / 8;
        fill(left, 0, right - left, height_, kBarColours[static_cast<std::size_t>(i)]);
    }
}

void X11TestWindow::setSquareCursor(int size, std::uint32_t rgb) {
    // A cursor is made of two 1-bit pixmaps, the shape and the mask; both all ones here.
    const xcb_pixmap_t shape = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, 1, shape, window_, static_cast<std::uint16_t>(size),
                      static_cast<std::uint16_t>(size));
    const xcb_gcontext_t ones = xcb_generate_id(connection_);
    const std::uint32_t one = 1;
    xcb_create_gc(connection_, ones, shape, XCB_GC_FOREGROUND, &one);
    const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(size),
                              static_cast<std::uint16_t>(size)};
    xcb_poly_fill_rectangle(connection_, shape, ones, 1, &all);
    const xcb_cursor_t cursor = xcb_generate_id(connection_);
    // Scales an 8-bit channel to the 16-bit range the cursor request takes: 0xFF becomes 0xFFFF
    // and 0x80 becomes 0x8080.
    auto channel = [rgb](int shift) {
        return static_cast<std::uint16_t>(((rgb >> shift) & 0xFF) * 257);
    };
    // Using the all-ones pixmap as both shape and mask makes every pixel opaque in the foreground
    // colour; the background is black and the hotspot is the top-left corner.
    xcb_create_cursor(connection_, cursor, shape, shape, channel(16), channel(8), channel(0), 0, 0,
                      0, 0, 0);
    xcb_change_window_attributes(connection_, window_, XCB_CW_CURSOR, &cursor);
    // The window keeps its own reference to the cursor, so the cursor, context and pixmap can all
    // be freed once the cursor is set.
    xcb_free_cursor(connection_, cursor);
    xcb_free_gc(connection_, ones);
    xcb_free_pixmap(connection_, shape);
    sync();
}

void X11TestWindow::warpPointer(int rootX, int rootY) {
    // Moves the pointer straight to absolute root coordinates; XCB_NONE as source puts no
    // restriction on where the pointer starts.
    xcb_warp_pointer(connection_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<std::int16_t>(rootX),
                     static_cast<std::int16_t>(rootY));
    sync();
}

void X11TestWindow::movePointer(int rootX, int rootY) {
    // Unlike warpPointer, this injects the motion through the XTest extension as if a device had
    // moved; detail 0 makes the coordinates absolute on root.
    xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                        static_cast<std::int16_t>(rootX), static_cast<std::int16_t>(rootY), 0);
    sync();
}

void X11TestWindow::sync() {
    // GetInputFocus is a cheap request that has a reply, and the server handles requests in order,
    // so receiving the reply means every earlier request is done. A failed reply is null, which
    // free accepts.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace harrowlin::testing
