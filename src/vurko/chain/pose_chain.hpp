#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "processing/context.hpp"
#include "vurko/assembly/human_pose_hll_block.hpp"
#include "vurko/assembly/skeleton_construction.hpp"
#include "vurko/cnn/averaged_pose_network.hpp"
#include "vurko/cnn/human_pose_cnn_block.hpp"
#include "vurko/cnn/resize_hpe_block.hpp"
#include "vurko/model/pose_types.hpp"

namespace velk::vurko {

// What a pose chain is loaded with.
struct PoseChainSettings {
    std::string modelPath;
    std::string weightsPath;  // empty: modelPath is a container
    std::string keyFilePath;  // empty: the POSE_MODEL_KEYS environment variable
    HumanPoseCNNBlock::EngineSettings engine;
    float scale = 0.0f;  // network input scale factor; 0: the network's own input size
    // Input scale factors whose maps are averaged, the first on the letterbox's grid; empty: just scale. A
    // factor given twice runs on the network already loaded for it.
    std::vector<float> scales;
    bool flip = false;       // also run the network on the mirror image of each view and average
    int concurrentRuns = 1;  // network runs that may go on at once (see runNetwork)
    int minLimbs = static_cast<int>(kMinSkeletonEdges);
    bool completeLimbs = false;              // see HumanPoseHLLBlock::setLimbCompletion
    double peakThreshold = kPeakThreshold;   // see HumanPoseHLLBlock::setPeakThreshold
    float limbThreshold = kLimbAcceptScore;  // see HumanPoseHLLBlock::setLimbThreshold
    bool memoryTracker = false;              // ids from a MemoryUserTracker instead of frame to frame
    int memoryFrames = 0;                    // the memory tracker's frames of the first sequence (see startSequence)
};

// The stages of a frame, in the order they run.
enum class PoseStage { Resize, Network, Assembly };

// Frame in, tracked people out: the letterbox sized to the network's input,
// the network, then skeleton assembly and tracking. Every program that finds
// people builds it from its settings, so they all estimate alike.
class PoseChain {
public:
    // Called after each stage with its time; from the thread that ran it.
    using StageObserver = std::function<void(PoseStage stage, double milliseconds)>;

    // Loads the network and starts the first sequence. Throws
    // std::runtime_error with the line a program shows for a model that cannot
    // be used (see explainModelFailure; never key material), and
    // std::invalid_argument for a minLimbs below 1, a threshold out of its
    // bounds or a negative memoryFrames.
    explicit PoseChain(const PoseChainSettings& settings);
    // A chain of its own (letterbox, assembly, tracker, from settings) over
    // the networks other loaded, with settings.concurrentRuns more runs of
    // them allowed: the weights and kernels are loaded once for both. The
    // network fields of settings (model, weights, keys, engine, scale,
    // scales) are taken to be other's. Throws std::invalid_argument as the
    // first constructor does.
    PoseChain(const PoseChainSettings& settings, const PoseChain& other);

    // Starts a new sequence: tracking afresh. With the memory tracker a missed
    // person is kept memoryFrames frames (ignored otherwise). Throws
    // std::invalid_argument for a negative memoryFrames with the memory tracker.
    void startSequence(int memoryFrames);

    // The people of frame (8-bit BGR), the next frame of the sequence. The
    // pixels are read, never changed.
    std::vector<Skeleton> estimate(const cv::Mat& frame);

    // The first two stages on a context holding context_key::image; safe on
    // settings.concurrentRuns threads at once (more wait for a run to end).
    void runNetwork(processing::Context& context);
    // The last stage on a context runNetwork filled: the frame's people. One
    // thread at a time, frames in sequence order.
    std::vector<Skeleton> assemble(processing::Context& context);

    // Replaces the observer (none by default). Set it before any run starts.
    void observeStages(StageObserver observer);

    // The network at the first scale, as loaded (for a model check).
    HumanPoseCNNBlock& network() { return *firstNetwork; }
    const ResizeHPEBlock& letterbox() const { return resize; }

private:
    // runsInAll: the concurrent runs the networks allow, counting those of other chains over them.
    PoseChain(const PoseChainSettings& settings, std::vector<std::shared_ptr<HumanPoseCNNBlock>> networks,
              int runsInAll);

    std::shared_ptr<HumanPoseCNNBlock> firstNetwork;
    std::unique_ptr<AveragedPoseNetwork> cnn;  // every view of the frame, averaged
    ResizeHPEBlock resize;
    HumanPoseHLLBlock assembly;
    bool memoryTracker;
    StageObserver observer;
};

}  // namespace velk::vurko
