#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "demo/frame_source.hpp"
#include "demo/stage_profile.hpp"
#include "vurko/model/pose_types.hpp"

namespace demo {

struct LoopSettings {
    bool window = true;  // false: never touch the window system
    long maxFrames = 0;  // 0: no limit
    std::string outputVideo;
    std::string json;
    std::string snapshotDirectory;  // "" = the working directory
};

enum class LoopEnd { Escape, EndOfSource, FrameLimit, SourceStopped };

// Takes a deep copy of the frame and returns the skeletons found in it.
using ProcessFunction = std::function<std::vector<velk::vurko::Skeleton>(cv::Mat)>;

// Consecutive empty frames after which a camera counts as stopped.
constexpr int kCameraEmptyFrameLimit = 3;

// Reads, processes, draws and shows frames until Escape, the end of the
// source, the frame limit, or a camera that stops delivering. Opens the
// outputs, then the window "demo"; the outputs are finalised on every way out.
LoopEnd runFrameLoop(ImageProvider& provider, const FrameSource& source, const LoopSettings& settings,
                     const ProcessFunction& process, StageProfile& profile);

}  // namespace demo
