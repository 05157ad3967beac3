#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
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
    // Engine load settings passed through as they are: "BACKEND" (onednn, opencv),
    // "INFERENCE_PRECISION" (int8, f32), "THREADS" (N); empty takes the engine's defaults.
    using EngineSettings = std::vector<std::pair<std::string, std::string>>;

    // keyFilePath names the deployment's model key file; empty means the
    // POSE_MODEL_KEYS environment variable. Keys are read only for an
    // enciphered model.
    HumanPoseCNNBlock(const std::string& modelPath, const std::string& weightsPath,
                      const std::string& keyFilePath = std::string(), const EngineSettings& engineSettings = {});
    // keyFilePath and engineSettings as above.
    explicit HumanPoseCNNBlock(const processing::Configuration& config, const std::string& keyFilePath = std::string(),
                               const EngineSettings& engineSettings = {});
    ~HumanPoseCNNBlock() override;

    // Safe to call from several threads at once (see allowConcurrentRuns);
    // runs beyond the requests made wait for one to come free.
    void operator()(processing::Context& context) override;
    // Prepares count requests in all, so that count runs go on at once, each
    // with the engine's thread count. Throws std::runtime_error ("Fail. ...")
    // when the engine cannot make one.
    void allowConcurrentRuns(int count);
    // The requests made: how many runs may go on at once.
    int concurrentRuns() const;

    // The network input's size after scaling: what "image@hpe_in" must be.
    int inputWidth() const;
    int inputHeight() const;

    // What the block loaded, for a model check: every input, the output names,
    // and the (N, C, H, W) shapes of the two outputs as the last run left them.
    const std::vector<NetworkTensor>& inputs() const;
    const std::vector<std::string>& outputNames() const;
    std::vector<std::size_t> heatmapShape() const;
    std::vector<std::size_t> pafShape() const;
    // How the engine runs the loaded network: backend, int8 and float convolution counts, fallbacks.
    std::string engineReport() const;
    // One run as operator(), after an untimed one `repeat` times, timing every step of the network: one
    // line per step in running order, "NAME\tKIND\tKERNEL\tMILLISECONDS" (the median).
    std::string profileLayers(processing::Context& context, int repeat);

    class HumanPoseCNNBlockImpl;

private:
    std::shared_ptr<HumanPoseCNNBlockImpl> impl;
};

// The pictures the programs feed a network are colour (ResizeHPEBlock
// writes three channels). Throws std::runtime_error "Fail. The network's
// input takes N channels, not the 3 of a colour picture" for a block whose
// first input takes another count; pose_demo and the model check both ask
// this at load, so they accept the same networks.
void requireColourInput(const HumanPoseCNNBlock& block);

}  // namespace velk::vurko
