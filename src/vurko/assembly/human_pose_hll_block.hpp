#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core/types.hpp>

#include "processing/configuration.hpp"
#include "processing/processing_block.hpp"
#include "vurko/assembly/limb_scoring.hpp"
#include "vurko/assembly/peak_detection.hpp"
#include "vurko/model/pose_types.hpp"
#include "vurko/tracking/hll_user_tracker.hpp"
#include "vurko/tracking/memory_user_tracker.hpp"

namespace velk::vurko {

// Bounds of the assembly's sensitivity settings. Heatmap and line scores of
// the network run from about 0 to 1: a threshold above 1 finds nobody, and a
// peak threshold below 0.01 only adds the maps' noise floor (at most 100
// candidates per channel either way).
inline constexpr double kLowestPeakThreshold = 0.01;
inline constexpr double kHighestPeakThreshold = 1.0;
inline constexpr float kLowestLimbThreshold = 0.0f;
inline constexpr float kHighestLimbThreshold = 1.0f;

// Turns the network's maps into tracked skeletons in frame fractions.
//   reads   context_key::networkInput ("image@hpe_in", for its size), ::window,
//           ::heatmaps ("keypoint_heatmaps"), ::pafs ("pafs"), and, with the
//           memory tracker, ::image ("image") when present
//   writes  context_key::skeletons ("skeletons")
class HumanPoseHLLBlock : public processing::ProcessingBlock {
public:
    HumanPoseHLLBlock();
    // The block has no settings; this behaves as the default constructor.
    explicit HumanPoseHLLBlock(const processing::Configuration& config);

    // Restores the limb and chain tables and starts tracking afresh, with the
    // tracker chosen last.
    void init();
    // From now on ids come from a MemoryUserTracker that remembers a missed
    // person for memoryFrames frames, starting afresh. Throws
    // std::invalid_argument when memoryFrames is negative.
    void useMemoryTracker(int memoryFrames);
    // A person needs at least minLimbs chosen limbs to become a skeleton
    // (default kMinSkeletonEdges); kept by init(). Throws
    // std::invalid_argument when minLimbs is below 1.
    void setMinLimbs(int minLimbs);
    // When on, the people that become skeletons also get the left-over limbs
    // that reach joints no skeleton holds (completeLimbs); off by default,
    // which leaves the output as the chain choice makes it. Kept by init().
    void setLimbCompletion(bool on);
    // Heatmap peaks at or above threshold become joint candidates (default
    // kPeakThreshold, 0.3); kept by init(). Throws std::invalid_argument
    // outside kLowestPeakThreshold .. kHighestPeakThreshold, or for NaN.
    void setPeakThreshold(double threshold);
    // Candidate pairs whose line scores above threshold become limbs (default
    // kLimbAcceptScore, 0.2); kept by init(). Throws std::invalid_argument
    // outside kLowestLimbThreshold .. kHighestLimbThreshold, or for NaN.
    void setLimbThreshold(float threshold);
    void operator()(processing::Context& context) override;

private:
    std::vector<std::pair<Joint, Joint>> limbs;
    std::vector<std::vector<int>> chainGroups;
    std::size_t minLimbs;
    bool limbCompletion = false;
    double peakThreshold = kPeakThreshold;
    float limbThreshold = kLimbAcceptScore;
    std::shared_ptr<HLLUserTracker> tracker;
    // Used instead of tracker when set.
    std::shared_ptr<MemoryUserTracker> memoryTracker;
};

// Pinhole back-projection of image point (u, v) at depth, vertical axis up.
cv::Point_<float> proj_to_real_xy(float u, float v, float depth, float fx, float fy, float cx, float cy);

}  // namespace velk::vurko
