#pragma once

// pose_demo as a library: frame in, tracked people out, the same answers as
// `pose_demo --json` gives for the same frames. Needs OpenCV's core module
// and nothing else of the build.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace pose_demo {

// One joint as pose_demo's JSON lines write it: the joint type, the position
// in pixels of the frame (truncated), the position as fractions of the
// frame's width and height, and the network's confidence.
struct Joint {
    int type = 0;
    int x = 0;
    int y = 0;
    double nx = 0.0;
    double ny = 0.0;
    double score = 0.0;
};

// One person: the tracking id (1 or more), the mean score of the joints found, and those joints by type.
struct Person {
    std::int32_t id = 0;
    double score = 0.0;
    std::vector<Joint> joints;
};

enum class Tracker {
    Frame,   // ids carried from one frame to the next
    Memory,  // a missed person keeps its id for trackMemory frames
};

struct EstimatorOptions {
    std::string model;               // a model container, an enciphered or a plain network description
    std::string weights;             // the enciphered weights beside an enciphered description; else empty
    std::string keys;                // the deployment's key file; empty: the file $POSE_MODEL_KEYS names
    std::string backend = "onednn";  // or "opencv"
    int threads = 0;                 // network threads, 1 to 1024; 0: every core
    Tracker tracker = Tracker::Frame;
    int trackMemory = -1;        // memory tracker frames; -1: half a second at 30 frames per second
    int minLimbs = 5;            // chosen limbs a person needs, 1 to 19
    bool completeLimbs = false;  // found people also get the left-over limbs that reach joints nobody holds
    double scale = 1.0;          // network input size scale, 0.05 to 5
    // Input size scales (1 to 4, each 0.05 to 5) whose maps are averaged on the first one's grid; empty: just
    // scale (which must then stay 1).
    std::vector<double> scales;
    bool flip = false;  // also run the network on the mirror image and average the two
    // The settings most accurate on pose_demo's own annotated set (pose_demo --accurate): peak and limb
    // thresholds of 0.1, unless given.
    bool accurate = false;
    std::optional<double> peakThreshold;  // heatmap value a joint candidate needs, 0.01 to 1; default 0.3
    std::optional<double> limbThreshold;  // line score a limb needs, 0 to 1; default 0.2
};

// A model or key file that cannot be used, with the line pose_demo prints
// for it (never key material). Bad arguments are std::invalid_argument.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Estimates the people of a sequence of frames. One thread at a time per
// estimator; estimators on several threads run at once.
class Estimator {
public:
    // Checks the options as pose_demo checks its own (std::invalid_argument
    // naming the option as the Python module spells it) and loads the network (Error).
    explicit Estimator(const EstimatorOptions& options);
    ~Estimator();
    Estimator(Estimator&&) noexcept;
    Estimator& operator=(Estimator&&) noexcept;

    // The people of frame (8-bit, 3 channels, BGR), the next frame of the
    // sequence for the tracker. Throws std::invalid_argument for another kind
    // of picture or an empty one, and std::logic_error on a moved-from estimator.
    std::vector<Person> estimate(const cv::Mat& frame);
    // Starts a new sequence: the next frame is tracked afresh.
    void reset();

    // The network's input size the frames are letterboxed into, in pixels.
    cv::Size networkInputSize() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// A copy of frame (8-bit, 3 channels) with people drawn as pose_demo draws
// them, placed by their fractions (nx, ny). Throws std::invalid_argument for
// another kind of picture, a joint type pose_demo does not have, or a
// position that is not a finite number within a thousand frames of the picture.
cv::Mat draw(const cv::Mat& frame, const std::vector<Person>& people);

}  // namespace pose_demo
