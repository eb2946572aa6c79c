#pragma once

namespace harrowlin::protocol {
struct MediaFrame;
}

namespace harrowlin::agent {

// A receiver of the screen stream's frames (the media server, the relay media publisher).
class MediaSink {
  public:
    virtual ~MediaSink() = default;

    // Called for every frame, in order, on the encoder's output thread; the next sink is called
    // only after this one returns. Must not block and must not throw: a sink deals with its own
    // failures (copy, post, return).
    virtual void broadcast(const protocol::MediaFrame& frame) = 0;
};

}  // namespace harrowlin::agent
