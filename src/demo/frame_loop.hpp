#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "demo/input/frame_source.hpp"
#include "demo/network_ahead.hpp"
#include "demo/report/stage_profile.hpp"
#include "vurko/model/pose_types.hpp"

namespace demo {

struct LoopSettings {
    bool window = true;  // false: never touch the window system
    long maxFrames = 0;  // 0: no limit
    std::string outputVideo;
    std::string json;
    std::string snapshotDirectory;  // "" = the working directory
    // Set for a network stream that may come back: called when it gives no
    // frame after framesRead frames, true with the next frame once reopened.
    std::function<bool(ImageProvider&, std::int64_t framesRead, cv::Mat& frame)> reopenStream;
    // Video and JSON written on their own thread, in order, beside the network
    // (encoding a large video on the loop's path left a core idle); false
    // writes them in the loop.
    bool overlapOutputs = true;
    // When set, each frame of a video file is started on it as soon as it is
    // decoded (up to maxFrames), and what was not taken is dropped when the
    // loop ends. The process function then takes the frames' results from it.
    NetworkAhead* ahead = nullptr;
};

// Interrupted: a signal asked the program to stop (see interruption.hpp).
// NoFrame: the source ended before its first frame.
enum class LoopEnd { Escape, EndOfSource, FrameLimit, SourceStopped, Interrupted, NoFrame };

// Returns the skeletons found in the frame. It is given the loop's own frame,
// not a copy: it must not change the pixels (the loop draws on them later).
using ProcessFunction = std::function<std::vector<velk::vurko::Skeleton>(cv::Mat)>;

// Consecutive empty frames after which a camera counts as stopped.
constexpr int kCameraEmptyFrameLimit = 3;

// Reads, processes, draws and shows frames until Escape, the end of the
// source, the frame limit, a camera that stops delivering, or a signal.
// A live source (camera, network stream) is read on its own thread and each
// pass takes its newest frame; the frames passed over count as dropped in the
// profile. Video files and pictures give every frame. Drawing happens only
// for the window or the video, on the frame itself unless a snapshot needs it.
// Opens the outputs, then the window "demo"; the outputs are finalised on
// every way out. Throws std::runtime_error when the video file did not
// receive every frame (a full disk), after the JSON is complete.
LoopEnd runFrameLoop(ImageProvider& provider, const FrameSource& source, const LoopSettings& settings,
                     const ProcessFunction& process, StageProfile& profile);

}  // namespace demo
