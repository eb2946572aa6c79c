#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "capture_rect.h"
#include "harrowlin/screen/pixel_buffer.h"
#include "harrowlin/screen/x11_frame_source.h"
#include "harrowlin/x11/x11_display.h"
#include "x11_shm_image.h"

namespace harrowlin::agent::capture {

// One shared memory segment of a capture's ring. It keeps the X connection open for as long as a
// picture lends its memory, which may be after the capture has ended.
struct Segment {
    Segment(std::shared_ptr<x11::X11Display> display, int width, int height)
        : display(std::move(display)), image(*this->display, width, height) {}
    std::shared_ptr<x11::X11Display> display;  // first: closed after the segment is detached
    ShmImage image;
};

// Grabbing: the ring of MIT-SHM segments pictures are read into, the spare segment for when
// consumers hold the whole ring, and the pool of scaled pictures. Capture thread only; pictures
// keep the segments they lend alive on whichever thread lets them go.
class Grabber {
  public:
    using Clock = std::chrono::steady_clock;

    // Segments lent to pictures at once: one being converted, one waiting for the encoder, one
    // being read. When a consumer keeps more, pictures are copied out of a spare segment.
    static constexpr std::size_t kRingSize = 3;

    explicit Grabber(std::shared_ptr<x11::X11Display> display) : display_(std::move(display)) {}

    // Lets go of the segments (those still lent to pictures go when the pictures are let go).
    void dropSegments() {
        ring_.clear();
        spare_.reset();
    }
    void dropAll() {
        dropSegments();
        pool_.clear();
    }

    // A segment of the ring that no picture holds, sized for area; nothing when pictures hold
    // all of them.
    std::shared_ptr<Segment> freeSegment(const Rect& area);

    // The rectangles of area (relative to it) read into one segment, with the cursor drawn over
    // them. Whole reads that may wait go to the ring's first segment, so that the others stay
    // mostly untouched and out of resident memory; partial reads fill only a segment's start.
    struct Read {
        std::shared_ptr<Segment> segment;
        bool lent = false;  // else the spare, whose bytes a picture must not keep
        std::vector<PixelBuffer::Tile> tiles;
        std::size_t bytes = 0;
        Clock::time_point at;  // when the server had read the pixels
    };
    Read read(const std::vector<Rect>& rects, const Rect& area, bool firstSegment,
              Clock::duration frameInterval);

    std::shared_ptr<PixelBuffer> freeScaledPicture(const X11FrameSource::Size& size);

  private:
    // The ring's first segment, once its picture has been let go (the encoder does so as soon
    // as it has converted it); another one when that takes longer than a frame or two.
    std::shared_ptr<Segment> firstSegmentSoon(const Rect& area, Clock::duration frameInterval);

    std::shared_ptr<x11::X11Display> display_;
    std::vector<std::shared_ptr<Segment>> ring_;
    std::shared_ptr<Segment> spare_;  // read into when pictures hold every segment of the ring
    std::vector<std::shared_ptr<PixelBuffer>> pool_;  // scaled pictures, reused once let go
};

}  // namespace harrowlin::agent::capture
