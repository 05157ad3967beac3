// pose_demo: finds every person in each frame of a camera or video file and
// draws their tracked skeletons. The data flow: load the network, open the
// source, then per frame resize -> network -> skeleton assembly -> drawing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/utils/logger.hpp>

#include "demo/batch_run.hpp"
#include "demo/cancellation/interruption.hpp"
#include "demo/demo_options.hpp"
#include "demo/frame_loop.hpp"
#include "demo/input/frame_source.hpp"
#include "demo/input/stream_reconnect.hpp"
#include "demo/output/coco_results.hpp"
#include "demo/preflight/display_check.hpp"
#include "demo/preflight/key_file_mode.hpp"
#include "demo/preflight/output_guard.hpp"
#include "demo/report/library_logging.hpp"
#include "demo/report/program_messages.hpp"
#include "demo/report/progress_line.hpp"
#include "demo/report/stage_profile.hpp"
#include "inference/thread_policy.hpp"
#include "processing/context.hpp"
#include "vurko/assembly/human_pose_hll_block.hpp"
#include "vurko/cnn/averaged_pose_network.hpp"
#include "vurko/cnn/human_pose_cnn_block.hpp"
#include "vurko/cnn/resize_hpe_block.hpp"
#include "vurko/container/model_file_checks.hpp"
#include "vurko/container/model_keys.hpp"
#include "vurko/model/context_keys.hpp"

namespace context_key = velk::vurko::context_key;

using velk::vurko::Skeleton;

std::vector<Skeleton> process(demo::FrameJob& job);
void init(const demo::DemoOptions& options, bool videoFiles);

namespace {

std::unique_ptr<velk::processing::ProcessingBlock> cnn;
// Video frames in the network at once (see framesInFlight).
int inFlight = 1;
velk::vurko::HumanPoseHLLBlock hll;
velk::vurko::ResizeHPEBlock resizeBlock(cv::Size(velk::vurko::defaultInputWidth, velk::vurko::defaultInputHeight),
                                        velk::vurko::letterboxBorder);
demo::StageProfile profile;

// The blocks of one more worker of a many-inputs run with --jobs: what the
// program's own cnn, hll and resizeBlock are to the first.
struct PoseChain {
    std::unique_ptr<velk::processing::ProcessingBlock> cnn;
    velk::vurko::HumanPoseHLLBlock hll;
    velk::vurko::ResizeHPEBlock resizeBlock{cv::Size(velk::vurko::defaultInputWidth, velk::vurko::defaultInputHeight),
                                            velk::vurko::letterboxBorder};
    demo::StageProfile profile;
};

// The network's part of the chain on the given blocks: the letterbox, then the network.
void runNetworkOn(velk::processing::ProcessingBlock& cnnBlock, velk::vurko::ResizeHPEBlock& resize,
                  demo::StageProfile& stages, velk::processing::Context& context);
void runNetwork(velk::processing::Context& context);
// The rest of it: the skeletons from the network's outputs in the job's result.
std::vector<Skeleton> assemble(velk::vurko::HumanPoseHLLBlock& assembly, demo::StageProfile& stages,
                               demo::FrameJob& job);

int fail(const std::string& message) {
    demo::reportError(message);
    return 1;
}

int interrupted(int signal) {
    demo::reportError("interrupted");
    if (demo::workAbandoned()) {
        // A thread left in a blocked read or write still uses the source or
        // an output: no destructor may run under it. The outputs are final.
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(demo::interruptedExitStatus(signal));
    }
    return demo::interruptedExitStatus(signal);
}

demo::LoopSettings loopSettings(const demo::DemoOptions& options) {
    demo::LoopSettings settings;
    settings.window = options.window;
    settings.maxFrames = demo::frameLimit(options.source, options.window, options.maxFrames);
    settings.outputVideo = options.outputVideo;
    settings.json = options.json;
    settings.network = {runNetwork, inFlight};
    const int attempts = options.reconnect >= 0 ? options.reconnect : demo::kDefaultReconnectAttempts;
    if (demo::isStream(options.source) && attempts > 0) {
        settings.reopenStream = [reconnect = std::make_shared<demo::StreamReconnect>(
                                     demo::StreamReconnect::forSource(options.source, attempts, std::cerr))](
                                    demo::ImageProvider& provider, std::int64_t framesRead, cv::Mat& frame) {
            return reconnect->reopen(provider, framesRead, frame);
        };
    }
    return settings;
}

// Each input starts tracking afresh, as its own run would.
void startTracking(const demo::DemoOptions& options, const demo::ImageProvider& provider,
                   velk::vurko::HumanPoseHLLBlock& assembly = hll) {
    assembly.init();
    if (options.tracker == demo::TrackerKind::Memory) {
        assembly.useMemoryTracker(options.trackMemory >= 0
                                      ? options.trackMemory
                                      : demo::defaultTrackMemory(demo::nominalFrameRate(provider)));
    }
}

void configureAssembly(const demo::DemoOptions& options, velk::vurko::HumanPoseHLLBlock& assembly) {
    assembly.setMinLimbs(options.minLimbs);
    assembly.setLimbCompletion(options.completeLimbs);
    assembly.setPeakThreshold(options.peakThreshold);
    assembly.setLimbThreshold(options.limbThreshold);
}

std::string networkInputLine() {
    return "network input: " + std::to_string(resizeBlock.targetWidth()) + "x" +
           std::to_string(resizeBlock.targetHeight()) + "\n";
}

demo::ProgressMode progressMode(const demo::DemoOptions& options) {
    return demo::chooseProgressMode(options.quiet, options.window, demo::standardErrorIsTerminal());
}

// progress is a ProgressLine or a BatchProgress: told of every frame.
template <class Progress>
demo::ProcessFunction withProgress(demo::ProcessFunction inner, const std::shared_ptr<Progress>& progress) {
    return [inner = std::move(inner), progress](demo::FrameJob& job) {
        std::vector<Skeleton> skeletons = inner(job);
        progress->frameDone();
        return skeletons;
    };
}

// coco is a CocoResults or a CocoInputFrames: given every frame's people.
template <class Coco>
demo::ProcessFunction withCoco(demo::ProcessFunction inner, Coco* coco) {
    if (coco == nullptr) {
        return inner;
    }
    return [inner = std::move(inner), coco](demo::FrameJob& job) {
        const cv::Size size = job.frame.size();
        std::vector<Skeleton> skeletons = inner(job);
        coco->addFrame(size, skeletons);
        return skeletons;
    };
}

std::unique_ptr<demo::CocoResults> openCocoResults(const demo::DemoOptions& options) {
    if (options.cocoJson.empty()) {
        return nullptr;
    }
    auto coco = std::make_unique<demo::CocoResults>(options.cocoJson);
    if (coco->imagesPath().empty()) {
        demo::reportWarning(options.cocoJson + " is not a regular file: the image list of its ids is not written");
    }
    return coco;
}

std::unique_ptr<PoseChain> loadChain(const demo::DemoOptions& options);

// The engine threads of each of workers side by side: --threads, else the cores shared out.
demo::DemoOptions withWorkerThreads(demo::DemoOptions options, std::size_t workers) {
    if (options.threads == 0 && workers > 1) {
        options.threads = std::max(1, engine::usableCores() / static_cast<int>(workers));
    }
    return options;
}

// The first worker runs on the program's own blocks, each further one on a
// chain of its own, loaded into chains.
std::vector<demo::BatchWorker> loadWorkers(const demo::DemoOptions& options, std::size_t count, bool videoFiles,
                                           std::vector<std::unique_ptr<PoseChain>>& chains) {
    init(options, videoFiles);
    configureAssembly(options, hll);
    std::vector<demo::BatchWorker> workers = {
        {process,
         [&options](const demo::ImageProvider& provider) { startTracking(options, provider); },
         &profile,
         {runNetwork, inFlight}}};
    while (workers.size() < count && demo::interruptionSignal() == 0) {
        chains.push_back(loadChain(options));
        PoseChain* chain = chains.back().get();
        configureAssembly(options, chain->hll);
        workers.push_back(
            {[chain](demo::FrameJob& job) { return assemble(chain->hll, chain->profile, job); },
             [&options, chain](const demo::ImageProvider& provider) { startTracking(options, provider, chain->hll); },
             &chain->profile,
             {[chain](velk::processing::Context& context) {
                  runNetworkOn(*chain->cnn, chain->resizeBlock, chain->profile, context);
              },
              1}});
    }
    return workers;
}

int runManyInputs(const demo::DemoOptions& given) {
    // A broken input is reported on one line; the decoder's own complaints
    // about it would bury that line. An explicit setting still wins.
    setenv("OPENCV_FFMPEG_LOGLEVEL", "0", 0);
    const std::vector<demo::BatchInput> inputs = demo::expandInputs(given.inputs);
    // A worker beyond the number of inputs would hold a network nobody uses.
    const std::size_t workerCount =
        std::max<std::size_t>(1, std::min(static_cast<std::size_t>(given.jobs), inputs.size()));
    const demo::DemoOptions options = withWorkerThreads(given, workerCount);
    std::vector<std::unique_ptr<PoseChain>> chains;
    const bool videoFiles = std::any_of(inputs.begin(), inputs.end(), [](const demo::BatchInput& input) {
        return input.error.empty() && !input.picture;
    });
    const std::vector<demo::BatchWorker> workers = loadWorkers(options, workerCount, videoFiles, chains);
    if (const int signal = demo::interruptionSignal()) {
        return interrupted(signal);
    }

    demo::BatchSettings settings;
    settings.outputDirectory = options.outputDirectory;
    settings.video = options.outputVideoPerInput;
    settings.maxFrames = options.maxFrames;
    settings.keep = {{"--model", options.model}, {"--weights", options.weights}, {"--keys", options.keys}};
    const std::unique_ptr<demo::CocoResults> coco = openCocoResults(options);
    // Each input's people, added to the COCO results in input order whichever worker ran it.
    std::vector<std::unique_ptr<demo::CocoInputFrames>> cocoFrames(inputs.size());
    // Several inputs at once share one line; one at a time, each has its own.
    const std::shared_ptr<demo::BatchProgress> together =
        workers.size() > 1 ? std::make_shared<demo::BatchProgress>(std::cerr, progressMode(options), inputs.size())
                           : nullptr;
    std::size_t done = 0;
    std::atomic<std::int64_t> frames{0};
    const auto started = std::chrono::steady_clock::now();
    if (together) {
        settings.inputFinished = [&together] { together->inputFinished(); };
        settings.reportFailure = [&together](const std::string& line) { together->reportError(line); };
    }
    settings.inputEnded = [&](std::size_t index, const demo::BatchInput&, bool completed) {
        done += completed ? 1 : 0;
        if (coco && cocoFrames[index]) {
            cocoFrames[index]->addTo(*coco, completed);
            cocoFrames[index].reset();
        }
    };
    const int failed = demo::runBatch(
        inputs, settings, workers,
        [&](std::size_t index, const demo::BatchInput& input, const demo::ImageProvider& provider,
            const demo::ProcessFunction& inner) {
            if (coco) {
                cocoFrames[index] = std::make_unique<demo::CocoInputFrames>(input.path, input.picture);
            }
            const demo::ProcessFunction counted = [&frames, inner](demo::FrameJob& job) {
                ++frames;
                return inner(job);
            };
            const demo::ProcessFunction withFrames = withCoco(counted, cocoFrames[index].get());
            if (together) {
                return withProgress(withFrames, together);
            }
            const demo::FrameSource source = {
                input.picture ? demo::FrameSource::Kind::StillImage : demo::FrameSource::Kind::VideoFile, 0,
                input.path};
            return withProgress(withFrames,
                                std::make_shared<demo::ProgressLine>(
                                    std::cerr, progressMode(options),
                                    demo::inputProgressLabel(index + 1, inputs.size(), demo::progressLabel(source)),
                                    demo::expectedFrames(provider, source, input.picture ? 1 : options.maxFrames)));
        },
        std::cerr);
    if (together) {
        together->finish();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // One line for the whole run, in a log too, where short inputs show no progress of their own.
    if (progressMode(options) != demo::ProgressMode::Off) {
        std::cerr << demo::inputsSummaryText(inputs.size(), done, static_cast<std::size_t>(failed), frames, seconds)
                  << std::endl;
    }
    if (coco) {
        coco->commit();
    }
    if (options.profile) {
        if (chains.empty()) {
            std::cerr << networkInputLine() << profile.report();
        } else {
            // The workers' runs overlap: the run of them all is the batch's.
            demo::StageProfile all;
            all.addStages(profile);
            for (const auto& chain : chains) {
                all.addStages(chain->profile);
            }
            all.recordRun(frames, seconds * 1000.0);
            std::cerr << networkInputLine() << all.report();
        }
    }
    if (const int signal = demo::interruptionSignal()) {
        return interrupted(signal);
    }
    return failed > 0 ? 1 : 0;
}

}  // namespace

namespace {

// One network at scale times its own input size (0: the own size).
std::shared_ptr<velk::vurko::HumanPoseCNNBlock> loadScaledNetwork(
    const demo::DemoOptions& options, float scale, const velk::vurko::HumanPoseCNNBlock::EngineSettings& engine) {
    std::shared_ptr<velk::vurko::HumanPoseCNNBlock> block;
    if (scale > 0.0f) {
        // The block's configuration carries the scale of the network's own input size.
        velk::processing::Configuration config;
        config.put("ConfigurationDirectory", "");
        config.put("Vurko.ModelPath", options.model);
        config.put("Vurko.WeightsPath", options.weights);
        config.put("Vurko.ScaleFactor", scale);
        block = std::make_shared<velk::vurko::HumanPoseCNNBlock>(config, options.keys, engine);
    } else {
        block = std::make_shared<velk::vurko::HumanPoseCNNBlock>(options.model, options.weights, options.keys, engine);
    }
    velk::vurko::requireColourInput(*block);
    return block;
}

// The network as options ask for it, at each scale and mirrored when asked; throws std::runtime_error explaining
// a model that cannot be used.
std::unique_ptr<velk::vurko::AveragedPoseNetwork> loadNetwork(const demo::DemoOptions& options) {
    try {
        velk::vurko::HumanPoseCNNBlock::EngineSettings engine;
        if (!options.backend.empty()) engine.emplace_back("BACKEND", options.backend);
        if (options.threads > 0) engine.emplace_back("THREADS", std::to_string(options.threads));
        const std::vector<float> scales = options.scales.empty() ? std::vector<float>{options.scale} : options.scales;
        std::vector<std::shared_ptr<velk::vurko::HumanPoseCNNBlock>> networks;
        for (std::size_t i = 0; i < scales.size(); ++i) {
            // A scale given twice runs on the network already loaded for it.
            const auto end = scales.begin() + static_cast<std::ptrdiff_t>(i);
            const auto earlier = std::find(scales.begin(), end, scales[i]);
            networks.push_back(earlier != end ? networks[static_cast<std::size_t>(earlier - scales.begin())]
                                              : loadScaledNetwork(options, scales[i], engine));
        }
        return std::make_unique<velk::vurko::AveragedPoseNetwork>(std::move(networks), options.flip);
    } catch (const std::exception& error) {
        throw std::runtime_error(velk::vurko::explainModelFailure(error, options.model, options.weights));
    }
}

// The letterbox follows whatever input the network takes.
velk::vurko::ResizeHPEBlock letterboxFor(const velk::vurko::AveragedPoseNetwork& block) {
    return velk::vurko::ResizeHPEBlock(cv::Size(block.inputWidth(), block.inputHeight()), velk::vurko::letterboxBorder);
}

std::unique_ptr<PoseChain> loadChain(const demo::DemoOptions& options) {
    auto chain = std::make_unique<PoseChain>();
    std::unique_ptr<velk::vurko::AveragedPoseNetwork> block = loadNetwork(options);
    chain->resizeBlock = letterboxFor(*block);
    chain->cnn = std::move(block);
    return chain;
}

void runNetworkOn(velk::processing::ProcessingBlock& cnnBlock, velk::vurko::ResizeHPEBlock& resize,
                  demo::StageProfile& stages, velk::processing::Context& context) {
    {
        demo::StageTimer timer(stages, demo::Stage::Resize);
        resize(context);
    }
    {
        demo::StageTimer timer(stages, demo::Stage::Cnn);
        cnnBlock(context);
    }
}

void runNetwork(velk::processing::Context& context) { runNetworkOn(*cnn, resizeBlock, profile, context); }

std::vector<Skeleton> assemble(velk::vurko::HumanPoseHLLBlock& assembly, demo::StageProfile& stages,
                               demo::FrameJob& job) {
    {
        demo::StageTimer timer(stages, demo::Stage::Assembly);
        assembly(job.result);
    }
    return *velk::processing::get(job.result, context_key::skeletons);
}

// Frames of a video file go through the network two at a time, each on its
// own core, when the cores are left to the program and one input runs at a
// time: no meeting of threads at every layer. Pictures, cameras and streams
// run one frame on every core.
int framesInFlight(const demo::DemoOptions& options, bool videoFiles) {
    return videoFiles && options.threads == 0 && options.jobs <= 1 && engine::usableCores() >= 2 ? 2 : 1;
}

}  // namespace

// Loads the network; a block held before is deleted after the new one is stored. videoFiles: the run
// reads video files, whose frames may go through the network two at a time.
void init(const demo::DemoOptions& options, bool videoFiles) {
    inFlight = framesInFlight(options, videoFiles);
    demo::DemoOptions engineOptions = options;
    if (inFlight > 1) {
        engineOptions.threads = std::max(1, engine::usableCores() / inFlight);
    }
    std::unique_ptr<velk::vurko::AveragedPoseNetwork> block = loadNetwork(engineOptions);
    block->allowConcurrentRuns(inFlight);
    resizeBlock = letterboxFor(*block);
    std::unique_ptr<velk::processing::ProcessingBlock> loaded = std::move(block);
    cnn.swap(loaded);
    if (inFlight > 1) {
        profile.recordFramesInFlight(inFlight);
    }
}

std::vector<Skeleton> process(demo::FrameJob& job) { return assemble(hll, profile, job); }

int main(int argc, char** argv) {
    engine::runWithPassiveThreadWaiting(argv);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);

    demo::CommandLine commandLine;
    try {
        commandLine = demo::parseCommandLine(argc, argv, std::getenv(velk::vurko::modelKeysEnvironmentVariable));
        if (commandLine.action == demo::Action::Run) {
            demo::refuseOutputsOverInputs(commandLine.options);
        }
    } catch (const demo::UsageError& error) {
        demo::reportError(error.what());
        std::cerr << "Try 'pose_demo --help'." << std::endl;
        return 2;
    }
    if (commandLine.action == demo::Action::Help) {
        std::cout << demo::usageText();
        return 0;
    }
    if (commandLine.action == demo::Action::Version) {
        std::cout << "pose_demo " << POSE_DEMO_VERSION << std::endl;
        return 0;
    }
    if (commandLine.action == demo::Action::ListInputs) {
        // NUL-ended: any name a file system allows, a line break included.
        int unlisted = 0;
        for (const demo::BatchInput& input : demo::expandInputs(commandLine.options.inputs)) {
            if (!input.error.empty()) {
                demo::reportError(input.path + ": " + input.error);
                ++unlisted;
                continue;
            }
            std::cout << input.path << '\0';
        }
        std::cout.flush();
        return unlisted > 0 || !std::cout ? 1 : 0;
    }
    if (const std::string warning = engine::waitPolicyWarning(); !warning.empty()) {
        commandLine.warnings.push_back(warning);
    }
    for (const std::string& warning : commandLine.warnings) {
        demo::reportWarning(warning);
    }
    const demo::DemoOptions& options = commandLine.options;
    demo::quietLibraryLogging(options.verbose);
    demo::installInterruptionHandlers();
    if (const std::string warning = demo::keyFileModeWarning(options.keys); !warning.empty()) {
        demo::reportError(warning);
    }

    try {
        if (!options.outputDirectory.empty()) {
            return runManyInputs(options);
        }
        init(options, options.source.kind == demo::FrameSource::Kind::VideoFile && !demo::isStream(options.source));
        if (const int signal = demo::interruptionSignal()) {
            return interrupted(signal);
        }
        configureAssembly(options, hll);
        demo::ImageProvider provider;
        demo::openSource(provider, options.source);
        if (options.cameraMode.asked()) {
            const std::string differs =
                demo::requestCameraMode(provider.capture, options.cameraMode, demo::describeSource(options.source));
            if (!differs.empty()) {
                demo::reportWarning(differs);
            }
        }
        startTracking(options, provider);
        // The window library would abort without a display; no output exists yet.
        if (options.window && !demo::displayAvailable()) {
            return fail("no display available; use --no-window for a headless run");
        }
        auto progress = std::make_shared<demo::ProgressLine>(
            std::cerr, progressMode(options), demo::progressLabel(options.source),
            demo::expectedFrames(provider, options.source,
                                 demo::frameLimit(options.source, options.window, options.maxFrames)));
        const std::unique_ptr<demo::CocoResults> coco = openCocoResults(options);
        if (coco) {
            coco->beginInput(demo::describeSource(options.source),
                             options.source.kind == demo::FrameSource::Kind::StillImage, false);
        }
        const demo::LoopEnd end = demo::runFrameLoop(provider, options.source, loopSettings(options),
                                                     withProgress(withCoco(process, coco.get()), progress), profile);
        progress->finish();
        if (options.profile) {
            std::cerr << networkInputLine() << profile.report();
        }
        if (end == demo::LoopEnd::SourceStopped) {
            return fail(demo::describeSource(options.source) + " stopped delivering frames");
        }
        if (end == demo::LoopEnd::NoFrame) {
            return fail("no frame could be read from " + demo::describeSource(options.source));
        }
        if (end == demo::LoopEnd::Interrupted) {
            return interrupted(demo::interruptionSignal());
        }
        // The COCO results say the run went through: a failed run leaves none.
        if (coco) {
            coco->commit();
        }
        return 0;
    } catch (const std::exception& error) {
        // A broken output pipe shows as a failed write; the signal is the cause.
        if (const int signal = demo::interruptionSignal()) {
            return interrupted(signal);
        }
        return fail(error.what());
    } catch (...) {
        return fail("unexpected error");
    }
}
