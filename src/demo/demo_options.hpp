#pragma once

#include <string>
#include <vector>

#include "demo/input/camera_settings.hpp"
#include "demo/input/frame_source.hpp"
#include "utils/failure/failure.hpp"
#include "vurko/assembly/limb_scoring.hpp"
#include "vurko/assembly/peak_detection.hpp"

namespace demo {

enum class TrackerKind { Frame, Memory };

// --accurate: the settings that scored best on our own annotated set of the
// shared media (docs/accuracy.md); options given beside it win. The library
// and the Python module take the same.
struct AccuratePreset {
    double peakThreshold;
    float limbThreshold;
};
inline constexpr AccuratePreset kAccurate{0.1, 0.1f};

struct DemoOptions {
    FrameSource source;     // camera 0 unless a file, --camera or --image says otherwise
    CameraMode cameraMode;  // what to ask the camera for
    std::string model = "model.bin";
    std::string weights;
    std::string keys;  // key file of the model container
    bool window = true;
    long maxFrames = 0;  // 0: no limit
    std::string outputVideo;
    std::string json;
    std::string cocoJson;  // COCO keypoint results of the whole run
    int reconnect = -1;    // reconnect attempts of a network stream; -1: not given
    bool profile = false;
    bool quiet = false;  // no progress line
    int minLimbs = 5;    // chosen limbs a person needs to become a skeleton
    // Found people also get the left-over limbs that reach joints nobody holds.
    bool completeLimbs = false;
    float scale = 0.0f;  // network input scale factor; 0: not given, the network's own size
    // Heatmap value a joint candidate needs, and line score a limb needs.
    double peakThreshold = velk::vurko::kPeakThreshold;
    float limbThreshold = velk::vurko::kLimbAcceptScore;
    bool flip = false;  // also run the network on the mirror image and average
    // --scales: the network's own input size times each, maps averaged on the
    // first one's grid; empty: one run at --scale.
    std::vector<float> scales;
    TrackerKind tracker = TrackerKind::Frame;
    int trackMemory = -1;  // frames a missed person is kept; -1: defaultTrackMemory of the source
    bool verbose = false;  // let the libraries print their own messages
    std::string backend;   // "onednn" or "opencv"; empty: the engine's default
    int threads = 0;       // 0: the engine's default (every core)
    int jobs = 1;          // many inputs: inputs run at once, each on a network of its own
    // Many inputs: every positional argument is an input, outputs go to this folder.
    std::string outputDirectory;
    std::vector<std::string> inputs;
    bool outputVideoPerInput = false;  // --output-video given as a flag with --output-dir
};

// ListInputs: print what the inputs (options.inputs) stand for in a
// many-inputs run, folders opened up, for scripts that share out the work.
enum class Action { Run, Help, Version, ListInputs };

struct CommandLine {
    Action action = Action::Run;
    DemoOptions options;
    std::vector<std::string> warnings;  // one line each, for stderr
};

using velk::utils::UsageError;

// keysFromEnvironment is the default of --keys (the POSE_MODEL_KEYS value, or null).
CommandLine parseCommandLine(int argc, const char* const argv[], const char* keysFromEnvironment);

std::string usageText();

// The memory tracker's default: half a second at framesPerSecond, rounded up,
// or at 30 frames per second when the source reports no usable rate.
int defaultTrackMemory(double framesPerSecond);

}  // namespace demo
