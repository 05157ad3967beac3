/*
 * Builds the path from a frame to its people and runs it. The public constructors either load the
 * networks or share those of another chain, and both end in the private one, which fits the
 * letterbox to the network and hands the settings to the assembly. A context carries each frame's
 * data from stage to stage: the letterbox supplies the network input, the network adds its maps,
 * and the assembly turns them into skeletons. The assembly carries tracking from frame to frame,
 * so contexts must reach it in sequence order, even where their network runs overlapped.
 */
#include "vurko/chain/pose_chain.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "vurko/container/model_file_checks.hpp"
#include "vurko/model/context_keys.hpp"

namespace velk::vurko {
namespace {

// One network at scale times its own input size (0: the own size).
std::shared_ptr<HumanPoseCNNBlock> loadScaledNetwork(const PoseChainSettings& settings, float scale) {
    std::shared_ptr<HumanPoseCNNBlock> block;
    if (scale > 0.0f) {
        // The block's configuration carries the scale of the network's own input size.
        processing::Configuration config;
        // The block insists on this key and puts its value directly in front of both paths below.
        config.put("ConfigurationDirectory", "");
        config.put("Vurko.ModelPath", settings.modelPath);
        config.put("Vurko.WeightsPath", settings.weightsPath);
        config.put("Vurko.ScaleFactor", scale);
        block = std::make_shared<HumanPoseCNNBlock>(config, settings.keyFilePath, settings.engine);
    } else {
        block = std::make_shared<HumanPoseCNNBlock>(settings.modelPath, settings.weightsPath, settings.keyFilePath,
                                                    settings.engine);
    }
    // Checked while loading, so that a network with another channel count fails here and not at
    // the first frame.
    requireColourInput(*block);
    return block;
}

// Runs `load`; a failure that is the model's (not memory or a thread the system
// refused, which are no fault of the model or its keys) becomes a
// std::runtime_error that explains it.
template <typename Load>
auto explainingModelFailures(const PoseChainSettings& settings, Load&& load) -> decltype(load()) {
    try {
        return load();
    } catch (const std::bad_alloc&) {
        // Both special cases derive from std::exception, so they must be caught before the general
        // handler, which would reword them as model failures.
        throw;
    } catch (const std::system_error&) {
        throw;
    } catch (const std::exception& error) {
        throw std::runtime_error(explainModelFailure(error, settings.modelPath, settings.weightsPath));
    }
}

// The network at each scale: throws std::runtime_error explaining a model that cannot be used.
std::vector<std::shared_ptr<HumanPoseCNNBlock>> loadNetworks(const PoseChainSettings& settings) {
    return explainingModelFailures(settings, [&] {
        const std::vector<float> scales =
            settings.scales.empty() ? std::vector<float>{settings.scale} : settings.scales;
        std::vector<std::shared_ptr<HumanPoseCNNBlock>> networks;
        for (std::size_t i = 0; i < scales.size(); ++i) {
            const auto end = scales.begin() + static_cast<std::ptrdiff_t>(i);
            // Searches just the factors before i, so reaching end means this one is new. For 1.0,
            // 0.5, 1.0 the third finds index 0 and shares networks[0] instead of loading the model
            // again.
            const auto earlier = std::find(scales.begin(), end, scales[i]);
            networks.push_back(earlier != end ? networks[static_cast<std::size_t>(earlier - scales.begin())]
                                              : loadScaledNetwork(settings, scales[i]));
        }
        return networks;
    });
}

// Making the extra requests can fail in the engine too, so this step is explained like the loading
// itself.
std::unique_ptr<AveragedPoseNetwork> averaged(std::vector<std::shared_ptr<HumanPoseCNNBlock>> networks,
                                              const PoseChainSettings& settings, int runsInAll) {
    return explainingModelFailures(settings, [&] {
        auto network = std::make_unique<AveragedPoseNetwork>(std::move(networks), settings.flip);
        network->allowConcurrentRuns(runsInAll);
        return network;
    });
}

// Runs step under stage, telling observer its time when there is one.
template <class Step>
void timed(const PoseChain::StageObserver& observer, PoseStage stage, Step&& step) {
    // Without an observer the clock is not read. A step that throws leaves the observer uncalled
    // for that stage.
    if (!observer) {
        step();
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    step();
    observer(stage, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

PoseChain::PoseChain(const PoseChainSettings& settings)
    : PoseChain(settings, loadNetworks(settings), settings.concurrentRuns) {}

// The count passed on is a total: if other allows 2 runs and settings asks for 1, the shared
// networks are brought to 3 requests.
PoseChain::PoseChain(const PoseChainSettings& settings, const PoseChain& other)
    : PoseChain(settings, other.cnn->networkList(), other.cnn->concurrentRuns() + settings.concurrentRuns) {}

// The members depend on their declaration order: firstNetwork copies its pointer before the list
// is moved into cnn, and resize asks cnn for its size. The list must not be empty; loadNetworks
// falls back to the single scale to ensure that.
PoseChain::PoseChain(const PoseChainSettings& settings, std::vector<std::shared_ptr<HumanPoseCNNBlock>> networks,
                     int runsInAll)
    : firstNetwork(networks.front()),
      cnn(averaged(std::move(networks), settings, runsInAll)),
      // The letterbox follows whatever input the network takes.
      resize(cv::Size(cnn->inputWidth(), cnn->inputHeight()), letterboxBorder),
      memoryTracker(settings.memoryTracker) {
    assembly.setMinLimbs(settings.minLimbs);
    assembly.setLimbCompletion(settings.completeLimbs);
    assembly.setPeakThreshold(settings.peakThreshold);
    assembly.setLimbThreshold(settings.limbThreshold);
    startSequence(settings.memoryFrames);
}

void PoseChain::startSequence(int memoryFrames) {
    assembly.init();
    // The memory tracker is requested anew after each init, with the frame count of the new
    // sequence.
    if (memoryTracker) {
        assembly.useMemoryTracker(memoryFrames);
    }
}

std::vector<Skeleton> PoseChain::estimate(const cv::Mat& frame) {
    processing::Context context;
    processing::put(context, context_key::image, frame);
    runNetwork(context);
    return assemble(context);
}

void PoseChain::runNetwork(processing::Context& context) {
    // The letterbox goes first because the network reads the input image it leaves in the context.
    timed(observer, PoseStage::Resize, [&] { resize(context); });
    timed(observer, PoseStage::Network, [&] { (*cnn)(context); });
}

std::vector<Skeleton> PoseChain::assemble(processing::Context& context) {
    timed(observer, PoseStage::Assembly, [&] { assembly(context); });
    // Returns a copy, so the caller's list does not depend on the context.
    return *processing::get(context, context_key::skeletons);
}

void PoseChain::observeStages(StageObserver stageObserver) { observer = std::move(stageObserver); }

}  // namespace velk::vurko
