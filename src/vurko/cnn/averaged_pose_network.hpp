#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "processing/processing_block.hpp"
#include "vurko/cnn/human_pose_cnn_block.hpp"
#include "vurko/cnn/resize_hpe_block.hpp"

namespace velk::vurko {

// Runs the pose network on several views of the frame and gives the mean of
// their maps, on the grid of the first: the letterboxed frame the context
// holds, each further input size (a network of its own, the frame letterboxed
// to it), and, when mirrored, the mirror image of each. With one network and
// no mirror it is that network's block, untouched.
//   reads   context_key::networkInput ("image@hpe_in"), and with more than
//           one view ::window and, with more than one network, ::image
//   writes  context_key::heatmaps ("keypoint_heatmaps"), ::pafs ("pafs")
class AveragedPoseNetwork : public processing::ProcessingBlock {
public:
    // networks[0] is the network whose input the context's letterbox fits;
    // the same network may stand twice. Throws std::invalid_argument for an
    // empty list or a null network.
    AveragedPoseNetwork(std::vector<std::shared_ptr<HumanPoseCNNBlock>> networks, bool mirrored);

    // Safe to call from several threads at once, as the network block is.
    void operator()(processing::Context& context) override;
    // count frames at once, each running its views one after another.
    void allowConcurrentRuns(int count);
    // Frames that may be in the networks at once (the first network's requests).
    int concurrentRuns() const { return networks.front()->concurrentRuns(); }

    // The first network's input: what "image@hpe_in" must be.
    int inputWidth() const;
    int inputHeight() const;
    const HumanPoseCNNBlock& firstNetwork() const { return *networks.front(); }
    // The networks as given, for another block over the same networks.
    const std::vector<std::shared_ptr<HumanPoseCNNBlock>>& networkList() const { return networks; }
    // Network runs per frame.
    std::size_t views() const { return networks.size() * (mirrored ? 2 : 1); }

private:
    std::vector<std::shared_ptr<HumanPoseCNNBlock>> networks;
    // The letterbox of each network's input size.
    std::vector<ResizeHPEBlock> letterboxes;
    bool mirrored;
};

}  // namespace velk::vurko
