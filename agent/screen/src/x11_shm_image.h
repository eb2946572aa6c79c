#pragma once

#include <xcb/shm.h>

#include <cstddef>
#include <cstdint>

#include "harrowlin/x11/x11_display.h"

namespace harrowlin::agent {

// A rectangle of the root window read through MIT-SHM: the server writes the pixels straight into
// a shared memory segment, with no copy through the socket. Pixels are 32-bit BGRX, rows packed.
// Used from one thread at a time.
class ShmImage {
  public:
    // Throws std::system_error when the display lacks MIT-SHM, its root is not 32-bit
    // little-endian BGRX, or the segment cannot be made or attached.
    ShmImage(const x11::X11Display& display, int width, int height);
    ~ShmImage();
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;

    // Reads the root window's pixels at (x, y) and the image's size; waits for them.
    void grab(int x, int y);

    // Asks for a rectangle of the root window, its rows packed (width * 4 bytes apart) from byte
    // `offset` of the segment, without waiting; `await` then waits for the pixels. Requests sent
    // back to back take one round trip in all.
    xcb_shm_get_image_cookie_t request(int x, int y, int width, int height, std::size_t offset);
    // Throws std::system_error (protocol category) when the read failed, e.g. BadMatch for a
    // rectangle outside the root window.
    void await(xcb_shm_get_image_cookie_t cookie);

    std::uint8_t* data() const { return data_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int stride() const { return width_ * 4; }

  private:
    xcb_connection_t* connection_;
    xcb_window_t root_;
    int width_;
    int height_;
    int shmId_ = -1;
    std::uint8_t* data_ = nullptr;
    xcb_shm_seg_t segment_ = 0;
};

}  // namespace harrowlin::agent
