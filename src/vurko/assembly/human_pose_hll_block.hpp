#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core/types.hpp>

#include "processing/configuration.hpp"
#include "processing/processing_block.hpp"
#include "vurko/model/pose_types.hpp"
#include "vurko/tracking/hll_user_tracker.hpp"

namespace velk::vurko {

// Turns the network's maps into tracked skeletons in frame fractions.
//   reads   context_key::networkInput ("image@hpe_in", for its size), ::window,
//           ::heatmaps ("keypoint_heatmaps"), ::pafs ("pafs")
//   writes  context_key::skeletons ("skeletons")
class HumanPoseHLLBlock : public processing::ProcessingBlock {
public:
    HumanPoseHLLBlock();
    // The block has no settings; this behaves as the default constructor.
    explicit HumanPoseHLLBlock(const processing::Configuration& config);

    // Restores the limb and chain tables and starts tracking afresh.
    void init();
    void operator()(processing::Context& context) override;

private:
    std::vector<std::pair<Joint, Joint>> limbs;
    std::vector<std::vector<int>> chainGroups;
    std::shared_ptr<HLLUserTracker> tracker;
};

// Pinhole back-projection of image point (u, v) at depth, vertical axis up.
cv::Point_<float> proj_to_real_xy(float u, float v, float depth, float fx, float fy, float cx, float cy);

}  // namespace velk::vurko
