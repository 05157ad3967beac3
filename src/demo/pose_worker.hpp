#pragma once

#include <memory>
#include <string>
#include <vector>

#include "demo/batch_run.hpp"
#include "demo/demo_options.hpp"
#include "demo/frame_loop.hpp"
#include "demo/input/frame_source.hpp"
#include "demo/pipeline/frame_job.hpp"
#include "demo/report/stage_profile.hpp"
#include "vurko/chain/pose_chain.hpp"
#include "vurko/model/pose_types.hpp"

namespace demo {

// The pose chain that options ask for, with concurrentRuns frames in the network at once.
velk::vurko::PoseChainSettings chainSettings(const DemoOptions& options, int concurrentRuns = 1);

// Frames of a video file go through the network two at a time, each on its
// own core, when the cores are left to the program and one input runs at a
// time: no meeting of threads at every layer. Pictures, cameras and streams
// run one frame on every core. videoFiles: the run reads video files.
int framesInFlight(const DemoOptions& options, bool videoFiles);

// What finds the people of a run's frames, or of one worker's inputs in a
// many-inputs run: a pose chain, the stage profile it reports to, and the
// network stage the frame loop runs ahead of it with more than one frame in flight.
class PoseWorker {
public:
    // Loads the chain; with framesAtOnce > 1 the engine's threads are shared out
    // among that many frames in the network at once. Throws what PoseChain throws.
    PoseWorker(const DemoOptions& options, int framesAtOnce);
    // A worker of its own over the network other loaded (options as other's), one frame at a time.
    PoseWorker(const DemoOptions& options, const PoseWorker& other);
    PoseWorker(const PoseWorker&) = delete;
    PoseWorker& operator=(const PoseWorker&) = delete;

    // The people of the job's frame from the network's outputs in job.result
    // (see networkStage): the frame loop's process function.
    std::vector<velk::vurko::Skeleton> process(FrameJob& job);
    // Starts tracking afresh for the input open in provider, as its own run would.
    void startInput(const ImageProvider& provider);
    // This worker as a many-inputs run takes it; valid while the worker lives.
    BatchWorker batchWorker();

    StageProfile& profile() { return stages; }
    // The letterbox and the network, for the frame loop to run (see LoopSettings::network).
    NetworkStage networkStage();
    // "network input: WxH", then "network: " with the backend and the instruction set of its kernels ("onednn int8
    // on avx512_core"), each with a line break, for the profile report.
    std::string networkInputLine() const;

private:
    // The stage profile hears the chain's stages; the engine line is read.
    void observeChain();

    TrackerKind tracker;
    int trackMemory;
    StageProfile stages;
    int inFlight;
    std::unique_ptr<velk::vurko::PoseChain> chain;
    std::string engine;  // how the network runs, for the profile report
};

}  // namespace demo
