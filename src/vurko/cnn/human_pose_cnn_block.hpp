#pragma once

#include <memory>
#include <string>

#include "processing/configuration.hpp"
#include "processing/processing_block.hpp"

namespace velk::vurko {

// Runs the pose network on "image@hpe_in" and writes "keypoint_heatmaps" and
// "pafs": one single-channel float map per output channel.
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

    class HumanPoseCNNBlockImpl;

private:
    std::shared_ptr<HumanPoseCNNBlockImpl> impl;
};

}  // namespace velk::vurko
