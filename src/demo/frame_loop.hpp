#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "demo/input/frame_source.hpp"
#include "demo/output/frame_stamp.hpp"
#include "demo/pipeline/frame_job.hpp"
#include "demo/report/stage_profile.hpp"
#include "processing/context.hpp"
#include "vurko/model/pose_types.hpp"

namespace demo {

// The network's part of each frame's work, which may run ahead of the loop.
struct NetworkStage {
    // Leaves the network's outputs in the context, which holds the frame as
    // context_key::image; safe to run on inFlight threads at once. Unset: the
    // process function does all the work.
    std::function<void(velk::processing::Context&)> run;
    // Frames of a video file in the network at once, each on a thread of the
    // pipeline's own, from the moment they are decoded (up to maxFrames);
    // 1: the network runs on the loop's thread, as every other source does.
    int inFlight = 1;
};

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
    NetworkStage network;
    // Each drawn picture carries its frame number (see frame_stamp.hpp).
    bool stampFrames = frameStampsWanted();
};

// Interrupted: a signal asked the program to stop (see interruption.hpp).
// NoFrame: the source ended before its first frame.
enum class LoopEnd { Escape, EndOfSource, FrameLimit, SourceStopped, Interrupted, NoFrame };

// Returns the skeletons found in the job's frame. job.frame is the loop's own
// frame, not a copy: it must not change the pixels (the loop draws on them
// later). job.result holds the frame as context_key::image and, when
// LoopSettings::network is set, the network's outputs for that very frame.
using ProcessFunction = std::function<std::vector<velk::vurko::Skeleton>(FrameJob& job)>;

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
// receive every frame (a full disk), after the JSON is complete, and
// std::logic_error when a frame met a network result not made from it.
LoopEnd runFrameLoop(ImageProvider& provider, const FrameSource& source, const LoopSettings& settings,
                     const ProcessFunction& process, StageProfile& profile);

}  // namespace demo
