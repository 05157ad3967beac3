#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "processing/configuration.hpp"
#include "processing/processing_block.hpp"

namespace velk::vurko {

// The network's outputs the block reads.
inline constexpr const char* heatmapOutputName = "Mconv7_stage2_L2";
inline constexpr const char* pafOutputName = "Mconv7_stage2_L1";

// One network input as loaded: its name and shape (N, C, H, W after scaling).
struct NetworkTensor {
    std::string name;
    std::vector<std::size_t> shape;
};

// Runs the pose network: one single-channel float map per output channel.
//   reads   context_key::networkInput ("image@hpe_in")
//   writes  context_key::heatmaps ("keypoint_heatmaps"), ::pafs ("pafs")
class HumanPoseCNNBlock : public processing::ProcessingBlock {
public:
    // keyFilePath names the deployment's model key file; empty means the
    // POSE_MODEL_KEYS environment variable. Keys are read only for an
    // enciphered model.
    HumanPoseCNNBlock(const std::string& modelPath, const std::string& weightsPath,
                      const std::string& keyFilePath = std::string());
    explicit HumanPoseCNNBlock(const processing::Configuration& config);
    ~HumanPoseCNNBlock() override;

    void operator()(processing::Context& context) override;

    // The network input's size after scaling: what "image@hpe_in" must be.
    int inputWidth() const;
    int inputHeight() const;

    // What the block loaded, for a model check: every input, the output names,
    // and the (N, C, H, W) shapes of the two outputs as the last run left them.
    const std::vector<NetworkTensor>& inputs() const;
    const std::vector<std::string>& outputNames() const;
    std::vector<std::size_t> heatmapShape() const;
    std::vector<std::size_t> pafShape() const;

    class HumanPoseCNNBlockImpl;

private:
    std::shared_ptr<HumanPoseCNNBlockImpl> impl;
};

}  // namespace velk::vurko
