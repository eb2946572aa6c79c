/*
 * Hands out shared memory segments and scaled pictures to the capture thread. It reuses any entry
 * whose only remaining owner is the grabber. read picks a segment: the ring's first one for
 * firstSegment reads, otherwise any free one, otherwise the spare. It sends one request per
 * rectangle into consecutive bytes of that segment, then awaits every reply. The ring grows on
 * demand up to kRingSize. A scaled picture made once the pool is full is handed out without being
 * kept.
 */
#include "x11_grabber.h"

#include <atomic>
#include <exception>
#include <thread>

namespace harrowlin::agent::capture {

std::shared_ptr<Segment> Grabber::freeSegment(const Rect& area) {
    for (auto& segment : ring_) {
        // A use count of 1 means only the ring holds the segment, and every picture that lent it
        // has let go.
        if (segment.use_count() == 1) {
            // Pairs with the release in the last other owner's reference drop, so its reads
            // of the old pixels happen before the server's writes of the new ones.
            std::atomic_thread_fence(std::memory_order_acquire);
            return segment;
        }
    }
    // A reused segment keeps the size it was made with, whatever area is passed; only new segments
    // are sized for area.
    if (ring_.size() >= kRingSize) return nullptr;
    ring_.push_back(std::make_shared<Segment>(display_, area.width, area.height));
    return ring_.back();
}

Grabber::Read Grabber::read(const std::vector<Rect>& rects, const Rect& area, bool firstSegment,
                            Clock::duration frameInterval) {
    Read read;
    read.segment = firstSegment ? firstSegmentSoon(area, frameInterval) : freeSegment(area);
    // When nothing is lent, the spare is used; it is made once, on first need, and its bytes must
    // be copied out.
    read.lent = read.segment != nullptr;
    if (!read.lent) {
        if (!spare_) spare_ = std::make_shared<Segment>(display_, area.width, area.height);
        read.segment = spare_;
    }
    ShmImage& image = read.segment->image;
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    for (const Rect& r : rects) {
        // Rectangles are packed one after another. With 10x10 then 20x5, the first starts at byte
        // 0 and the second at 400, and bytes ends at 800. Each tile points at its own offset with
        // a stride of width * 4. Server coordinates are the area's origin plus the rectangle's
        // offset.
        cookies.push_back(image.request(area.x + r.x, area.y + r.y, r.width, r.height, read.bytes));
        read.tiles.push_back({r.x, r.y, r.width, r.height, image.data() + read.bytes, r.width * 4});
        read.bytes += static_cast<std::size_t>(r.area()) * 4;
    }
    // Every reply is taken, also after a failure, so that none is left in XCB's queue.
    std::exception_ptr failure;
    for (const auto& cookie : cookies) {
        try {
            image.await(cookie);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    // Only the first failure is rethrown, and only after all replies are in.
    if (failure) std::rethrow_exception(failure);
    read.at = Clock::now();
    return read;
}

std::shared_ptr<PixelBuffer> Grabber::freeScaledPicture(const X11FrameSource::Size& size) {
    for (auto& picture : pool_) {
        if (picture.use_count() == 1) {
            // The same acquire pairing as in freeSegment, before the picture is written again.
            std::atomic_thread_fence(std::memory_order_acquire);
            return picture;
        }
    }
    // When every pooled picture is held, a new one is made; it is kept only if the pool has room,
    // otherwise it is freed once its holder lets go.
    auto picture = PixelBuffer::make(static_cast<int>(size.width), static_cast<int>(size.height));
    if (pool_.size() < kRingSize) pool_.push_back(picture);
    return picture;
}

std::shared_ptr<Segment> Grabber::firstSegmentSoon(const Rect& area,
                                                   Clock::duration frameInterval) {
    // With an empty ring, freeSegment creates the first segment.
    if (ring_.empty()) return freeSegment(area);
    // Polls every millisecond for at most two frame intervals; at 30 fps that is about 67 ms.
    const auto giveUp = Clock::now() + 2 * frameInterval;
    while (ring_.front().use_count() > 1 && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ring_.front().use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        return ring_.front();
    }
    // Still held: any other free segment, or nothing, in which case read falls back to the spare.
    return freeSegment(area);
}

}  // namespace harrowlin::agent::capture
