#pragma once

#include <cstdint>
#include <string>

#include "demo/frame_loop.hpp"
#include "demo/input/frame_source.hpp"

namespace demo {

// "SOURCE stopped delivering frames after N frames (stalled or closed)".
std::string streamStoppedWarning(const FrameSource& source, std::int64_t framesRead);

// The number of frames a video file's header announces, 0 when it gives
// none (a camera, a still picture, a live stream).
std::int64_t announcedFrameCount(ImageProvider& provider);

// True when a source that announced its frame count gave them all (within
// the estimate's slack) before its end: a finite file, also one served over
// the network, ended as it should and is not reopened.
bool endedComplete(std::int64_t framesRead, std::int64_t announced);

// What the end of a video file or stream means once framesRead frames came:
// NoFrame when none did; otherwise EndOfSource, after one warning line on
// stderr when a file ended well before the count its header announced, or
// a stream without an announced count stopped (a stall or a closed
// connection).
LoopEnd sourceEnded(const FrameSource& source, std::int64_t framesRead, std::int64_t announced);

}  // namespace demo
