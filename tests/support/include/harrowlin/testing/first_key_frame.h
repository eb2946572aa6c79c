#pragma once

// The screen stream check that the agent's and the SDK's suites share: a client receives the
// stream of a screen showing X11TestWindow's colour bars, and its first key frame decodes to them.
// For suites that link HarrowlinSDK (header-only, so that TestSupport does not).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "harrowlin/protocol/media_frame.h"
#include "harrowlin/sdk/video_decoder.h"
#include "harrowlin/testing/x11_test_window.h"

namespace harrowlin::testing {

// Decodes the key frames that `next` hands out (nothing once the stream ended) until one yields
// a picture; null when the stream ended first.
inline std::shared_ptr<const sdk::PixelBuffer> firstDecodedKeyFrame(
    const std::function<std::optional<protocol::MediaFrame>()>& next) {
    sdk::VideoDecoder decoder;
    std::shared_ptr<const sdk::PixelBuffer> picture;
    decoder.setOnDecoded(
        [&](std::shared_ptr<const sdk::PixelBuffer> p, std::uint64_t) { picture = std::move(p); });
    while (!picture) {
        const auto frame = next();
        if (!frame) return nullptr;
        if (frame->meta.isKeyframe) decoder.decode(frame->payload, frame->meta.frameID);
    }
    return picture;
}

// Expects a width x height picture showing drawColourBars of a window as large, at its top left:
// each bar's colour on the middle row within what the encoding loses.
inline void expectColourBars(const sdk::PixelBuffer& picture, int width, int height) {
    ASSERT_EQ(picture.width, width);
    ASSERT_EQ(picture.height, height);
    const auto errors = X11TestWindow::colourBarErrors(picture.bytes.data(), picture.width,
                                                       picture.stride, height / 2);
    for (std::size_t bar = 0; bar < errors.size(); ++bar)
        EXPECT_LE(errors[bar], 24) << "bar " << bar;
}

}  // namespace harrowlin::testing
