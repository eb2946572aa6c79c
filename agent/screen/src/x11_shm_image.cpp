/*
 * Wraps one System V shared memory segment, attached both to this process and to the X server,
 * into which MIT-SHM GetImage writes root window pixels. The constructor checks the extension and
 * pixel format, creates and attaches the segment locally and then on the server, and marks it for
 * removal. The destructor detaches both sides. request sends a read into a byte offset without
 * waiting, and await collects its reply, so several reads can be in flight at once. grab does both
 * for the whole image.
 */
#include "x11_shm_image.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace harrowlin::agent {
namespace {

// Takes the bits per pixel of the pixmap format whose depth matches the root's. If none matches it
// stays 0 and the check fails. Only 32 bits per pixel, low-byte-first order and depth 24 or 32
// pass.
void requireBgrxRoot(const x11::X11Display& display) {
    const xcb_setup_t* setup = xcb_get_setup(display.connection());
    int bitsPerPixel = 0;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it))
        if (it.data->depth == display.screen().root_depth) bitsPerPixel = it.data->bits_per_pixel;
    if (bitsPerPixel != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST ||
        (display.screen().root_depth != 24 && display.screen().root_depth != 32))
        throw std::system_error(std::make_error_code(std::errc::not_supported),
                                "X display " + display.displayName() + " root depth " +
                                    std::to_string(display.screen().root_depth) + " (" +
                                    std::to_string(bitsPerPixel) +
                                    " bits per pixel): capture needs 32-bit BGRX");
}

}  // namespace

ShmImage::ShmImage(const x11::X11Display& display, int width, int height)
    : connection_(display.connection()), root_(display.root()), width_(width), height_(height) {
    if (!display.hasExtension(xcb_shm_id))
        throw std::system_error(XCB_CONN_CLOSED_EXT_NOTSUPPORTED, x11::connectionErrorCategory(),
                                "MIT-SHM on X display " + display.displayName());
    requireBgrxRoot(display);
    // Computed in size_t so width * height * 4 cannot overflow int; 3840x2160 gives 33,177,600
    // bytes.
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    shmId_ = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shmId_ < 0)
        throw std::system_error(errno, std::generic_category(),
                                "shmget(" + std::to_string(size) + ")");
    void* address = ::shmat(shmId_, nullptr, 0);
    // shmat signals failure with (void*)-1. errno is saved before shmctl can change it, and the
    // segment is removed so it is not left behind.
    if (address == reinterpret_cast<void*>(-1)) {
        int e = errno;
        ::shmctl(shmId_, IPC_RMID, nullptr);
        throw std::system_error(e, std::generic_category(), "shmat");
    }
    data_ = static_cast<std::uint8_t*>(address);
    // The X resource id for the segment, separate from the System V id in shmId_.
    segment_ = xcb_generate_id(connection_);
    try {
        // The checked attach waits for the server's answer, so an attach failure surfaces here
        // rather than on the first read. The local attach and the segment are undone before
        // rethrowing.
        x11::checkRequest(
            connection_,
            xcb_shm_attach_checked(connection_, segment_, static_cast<std::uint32_t>(shmId_), 0),
            "xcb_shm_attach");
    } catch (...) {
        ::shmdt(data_);
        ::shmctl(shmId_, IPC_RMID, nullptr);
        throw;
    }
    // Marked for removal now that both sides are attached: the segment goes away with the last
    // detach, even if this process dies.
    ::shmctl(shmId_, IPC_RMID, nullptr);
}

// The server detach is flushed so it is sent before the local detach; no reply is awaited.
ShmImage::~ShmImage() {
    xcb_shm_detach(connection_, segment_);
    xcb_flush(connection_);
    ::shmdt(data_);
}

void ShmImage::grab(int x, int y) {
    // The whole image, written from byte 0.
    await(request(x, y, width_, height_, 0));
}

xcb_shm_get_image_cookie_t ShmImage::request(int x, int y, int width, int height,
                                             std::size_t offset) {
    // Coordinates and sizes are narrowed to the protocol's 16-bit fields. A plane mask of ~0u
    // takes all planes, and Z pixmap gives packed pixels.
    return xcb_shm_get_image(connection_, root_, static_cast<std::int16_t>(x),
                             static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                             static_cast<std::uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                             segment_, static_cast<std::uint32_t>(offset));
}

void ShmImage::await(xcb_shm_get_image_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    x11::checkedReply(connection_, xcb_shm_get_image_reply(connection_, cookie, &error), &error,
                      "xcb_shm_get_image");
}

}  // namespace harrowlin::agent
