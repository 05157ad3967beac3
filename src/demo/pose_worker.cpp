/*
 * Builds a pose chain from the demo's options and offers it to the pipeline as callbacks. The
 * network callback fills a context, and process later assembles the skeletons from that same
 * context, so the two halves can run on different threads for different frames. Stage times
 * reported by the chain are collected in the worker along the way. The callbacks refer to the
 * worker itself, so it must stay in place and outlive whoever holds them.
 */
#include "demo/pose_worker.hpp"

#include <algorithm>
#include <utility>

#include "inference/thread_policy.hpp"
#include "processing/context.hpp"

namespace demo {
namespace {

// Assembly leaves the switch by break, so the final return serves it and gives the function a
// value on every path.
Stage profileStage(velk::vurko::PoseStage stage) {
    switch (stage) {
        case velk::vurko::PoseStage::Resize: return Stage::Resize;
        case velk::vurko::PoseStage::Network: return Stage::Cnn;
        case velk::vurko::PoseStage::Assembly: break;
    }
    return Stage::Assembly;
}

// The memory tracker's frames for an input: --track-memory, else its default for the input's frame rate.
int memoryFrames(int trackMemory, double framesPerSecond) {
    // An explicit 0 is kept as a choice; only a negative value asks for the default.
    return trackMemory >= 0 ? trackMemory : defaultTrackMemory(framesPerSecond);
}

// How the network runs, from the engine's report: "onednn int8 on avx512_core_vnni".
std::string engineSummary(const std::string& report) {
    // For "backend: onednn int8" the value starts 9 characters after the match (7 for the key, 2
    // for the separator) and runs to the line's end. On a last line without a newline the count
    // becomes huge and substr clamps it. A missing key gives an empty string.
    auto field = [&report](const std::string& key) {
        const std::string::size_type at = report.find(key + ": ");
        return at == std::string::npos
                   ? std::string()
                   : report.substr(at + key.size() + 2, report.find('\n', at) - at - key.size() - 2);
    };
    const std::string isa = field("instruction set");
    return field("backend") + (isa.empty() ? "" : " on " + isa);
}

}  // namespace

velk::vurko::PoseChainSettings chainSettings(const DemoOptions& options, int concurrentRuns) {
    velk::vurko::PoseChainSettings settings;
    settings.modelPath = options.model;
    settings.weightsPath = options.weights;
    settings.keyFilePath = options.keys;
    // Backend and threads are passed on only when chosen; an empty name or a count of 0 adds no
    // entry.
    if (!options.backend.empty()) settings.engine.emplace_back("BACKEND", options.backend);
    if (options.threads > 0) settings.engine.emplace_back("THREADS", std::to_string(options.threads));
    settings.scale = options.scale;
    settings.scales = options.scales;
    settings.flip = options.flip;
    settings.concurrentRuns = concurrentRuns;
    settings.minLimbs = options.minLimbs;
    settings.completeLimbs = options.completeLimbs;
    settings.peakThreshold = options.peakThreshold;
    settings.limbThreshold = options.limbThreshold;
    settings.memoryTracker = options.tracker == TrackerKind::Memory;
    // No frame rate is known before the source opens; startInput sets the input's own.
    settings.memoryFrames = memoryFrames(options.trackMemory, 0.0);
    return settings;
}

// Two frames overlap only if nothing else claims the cores: an explicit thread count or several
// jobs keeps it at one, as does a single usable core.
int framesInFlight(const DemoOptions& options, bool videoFiles) {
    return videoFiles && options.threads == 0 && options.jobs <= 1 && engine::usableCores() >= 2 ? 2 : 1;
}

PoseWorker::PoseWorker(const DemoOptions& options, int framesAtOnce)
    : tracker(options.tracker), trackMemory(options.trackMemory), inFlight(framesAtOnce) {
    DemoOptions engineOptions = options;
    if (inFlight > 1) {
        // The cores are shared out among the overlapping runs: 8 cores and 2 frames give 4 threads
        // each. The floor of 1 matters because chainSettings takes 0 as not set.
        engineOptions.threads = std::max(1, engine::usableCores() / inFlight);
    }
    chain = std::make_unique<velk::vurko::PoseChain>(chainSettings(engineOptions, inFlight));
    observeChain();
}

// Builds its chain with the other worker's chain at hand, runs one frame at a time and leaves the
// thread count as the options give it.
PoseWorker::PoseWorker(const DemoOptions& options, const PoseWorker& other)
    : tracker(options.tracker), trackMemory(options.trackMemory), inFlight(1) {
    chain = std::make_unique<velk::vurko::PoseChain>(chainSettings(options, inFlight), *other.chain);
    observeChain();
}

// Needs the chain to exist, so both constructors call it last. The observer captures this worker
// and writes into its stage times.
void PoseWorker::observeChain() {
    chain->observeStages([this](velk::vurko::PoseStage stage, double milliseconds) {
        stages.record(profileStage(stage), milliseconds);
    });
    if (inFlight > 1) {
        stages.recordFramesInFlight(inFlight);
    }
    engine = engineSummary(chain->network().engineReport());
}

// The network must already have run on this job's context.
std::vector<velk::vurko::Skeleton> PoseWorker::process(FrameJob& job) { return chain->assemble(job.result); }

NetworkStage PoseWorker::networkStage() {
    return {[this](velk::processing::Context& context) { chain->runNetwork(context); }, inFlight};
}

// Replaces the memory length that chainSettings could only set for an unknown frame rate, so it
// has to run for each input before its frames are assembled. Any other tracker gets 0.
void PoseWorker::startInput(const ImageProvider& provider) {
    chain->startSequence(tracker == TrackerKind::Memory ? memoryFrames(trackMemory, nominalFrameRate(provider)) : 0);
}

// The result holds callbacks into this worker and a pointer to its stage times, not copies.
BatchWorker PoseWorker::batchWorker() {
    return {[this](FrameJob& job) { return process(job); },
            [this](const ImageProvider& provider) { startInput(provider); }, &stages, networkStage()};
}

std::string PoseWorker::networkInputLine() const {
    return "network input: " + std::to_string(chain->letterbox().targetWidth()) + "x" +
           std::to_string(chain->letterbox().targetHeight()) + "\n" + "network: " + engine + "\n";
}

}  // namespace demo
