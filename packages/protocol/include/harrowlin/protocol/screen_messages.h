#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harrowlin/protocol/raw_value.h"

namespace harrowlin::protocol {

enum class VideoCodec : std::uint8_t { h264, hevc, raw };

enum class CaptureMode : std::uint8_t { single, startStream, stopStream };

template <>
struct RawValues<VideoCodec> {
    static constexpr std::pair<VideoCodec, std::string_view> table[] = {
        {VideoCodec::h264, "h264"}, {VideoCodec::hevc, "hevc"}, {VideoCodec::raw, "raw"}};
};

template <>
struct RawValues<CaptureMode> {
    static constexpr std::pair<CaptureMode, std::string_view> table[] = {
        {CaptureMode::single, "single"},
        {CaptureMode::startStream, "startStream"},
        {CaptureMode::stopStream, "stopStream"}};
};

// "screen.capture_frame": start, restart or stop the screen stream.
struct CaptureFrameRequest {
    CaptureMode mode = CaptureMode::startStream;
    std::optional<std::int64_t> maxWidth;    // absent: 3840 at the agent
    std::optional<std::int64_t> maxHeight;   // absent: 2160 at the agent
    std::optional<VideoCodec> codec;         // carried, not consulted: the stream is H.264
    std::optional<std::uint32_t> displayID;  // absent: the primary display

    bool operator==(const CaptureFrameRequest&) const = default;
};

// "screen.list_displays". No fields.
struct ScreenListDisplaysRequest {
    bool operator==(const ScreenListDisplaysRequest&) const = default;
};

// One display; identified by id.
struct DisplayInfo {
    std::uint32_t id = 0;
    std::string name;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool isMain = false;

    bool operator==(const DisplayInfo&) const = default;
};

// "screen.display_list".
struct DisplayListResult {
    std::vector<DisplayInfo> displays;

    bool operator==(const DisplayListResult&) const = default;
};

// The metadata of one encoded video frame: the meta block of every media frame record, and the
// body of "screen.frame_meta".
struct ScreenFrameMeta {
    std::uint64_t frameID = 0;  // the encoder's running frame number, from 0
    std::int64_t width = 0;
    std::int64_t height = 0;
    VideoCodec codec = VideoCodec::h264;
    bool isKeyframe = false;     // an IDR frame carrying the parameter sets
    std::int64_t byteCount = 0;  // the payload's byte count in the record
    std::uint64_t presentationTimeMillis = 0;

    bool operator==(const ScreenFrameMeta&) const = default;
};

// "media.ticket". No fields.
struct MediaTicketRequest {
    bool operator==(const MediaTicketRequest&) const = default;
};

// "media.ticket.result": the ticket to present first on the media connection.
struct MediaTicketResult {
    std::string token;

    bool operator==(const MediaTicketResult&) const = default;
};

}  // namespace harrowlin::protocol
