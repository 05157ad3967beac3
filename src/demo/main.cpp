// pose_demo: finds every person in each frame of a camera or video file and
// draws their tracked skeletons. The data flow: load the network, open the
// source, then per frame resize -> network -> skeleton assembly -> drawing.
#include <algorithm>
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
#include "demo/demo_options.hpp"
#include "demo/frame_loop.hpp"
#include "demo/input/frame_source.hpp"
#include "demo/input/stream_reconnect.hpp"
#include "demo/network_ahead.hpp"
#include "demo/output/coco_results.hpp"
#include "demo/report/library_logging.hpp"
#include "demo/report/program_messages.hpp"
#include "demo/report/progress_line.hpp"
#include "demo/report/stage_profile.hpp"
#include "demo/safety/display_check.hpp"
#include "demo/safety/interruption.hpp"
#include "demo/safety/key_file_mode.hpp"
#include "demo/safety/output_guard.hpp"
#include "inference/thread_policy.hpp"
#include "processing/context.hpp"
#include "vurko/assembly/human_pose_hll_block.hpp"
#include "vurko/cnn/human_pose_cnn_block.hpp"
#include "vurko/cnn/resize_hpe_block.hpp"
#include "vurko/container/model_file_checks.hpp"
#include "vurko/container/model_keys.hpp"
#include "vurko/model/context_keys.hpp"

namespace context_key = velk::vurko::context_key;

using velk::vurko::Skeleton;

std::vector<Skeleton> process(cv::Mat frame);

namespace {

std::unique_ptr<velk::processing::ProcessingBlock> cnn;
// Set when video frames go through the network two at a time.
std::unique_ptr<demo::NetworkAhead> ahead;
velk::vurko::HumanPoseHLLBlock hll;
velk::vurko::ResizeHPEBlock resizeBlock(cv::Size(velk::vurko::defaultInputWidth, velk::vurko::defaultInputHeight),
                                        velk::vurko::letterboxBorder);
demo::StageProfile profile;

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
    settings.ahead = ahead.get();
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
void startTracking(const demo::DemoOptions& options, const demo::ImageProvider& provider) {
    hll.init();
    if (options.tracker == demo::TrackerKind::Memory) {
        hll.useMemoryTracker(options.trackMemory >= 0 ? options.trackMemory
                                                      : demo::defaultTrackMemory(demo::nominalFrameRate(provider)));
    }
}

std::string networkInputLine() {
    return "network input: " + std::to_string(resizeBlock.targetWidth()) + "x" +
           std::to_string(resizeBlock.targetHeight()) + "\n";
}

demo::ProgressMode progressMode(const demo::DemoOptions& options) {
    return demo::chooseProgressMode(options.quiet, options.window, demo::standardErrorIsTerminal());
}

demo::ProcessFunction withProgress(demo::ProcessFunction inner, const std::shared_ptr<demo::ProgressLine>& progress) {
    return [inner = std::move(inner), progress](cv::Mat frame) {
        std::vector<Skeleton> skeletons = inner(std::move(frame));
        progress->frameDone();
        return skeletons;
    };
}

demo::ProcessFunction withCoco(demo::ProcessFunction inner, demo::CocoResults* coco) {
    if (coco == nullptr) {
        return inner;
    }
    return [inner = std::move(inner), coco](cv::Mat frame) {
        const cv::Size size = frame.size();
        std::vector<Skeleton> skeletons = inner(std::move(frame));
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

int runManyInputs(const demo::DemoOptions& options) {
    // A broken input is reported on one line; the decoder's own complaints
    // about it would bury that line. An explicit setting still wins.
    setenv("OPENCV_FFMPEG_LOGLEVEL", "0", 0);
    demo::BatchSettings settings;
    settings.outputDirectory = options.outputDirectory;
    settings.video = options.outputVideoPerInput;
    settings.maxFrames = options.maxFrames;
    settings.keep = {{"--model", options.model}, {"--weights", options.weights}, {"--keys", options.keys}};
    const std::unique_ptr<demo::CocoResults> coco = openCocoResults(options);
    const std::vector<demo::BatchInput> inputs = demo::expandInputs(options.inputs);
    // Inputs end in order, so the one starting is input ended + 1.
    std::size_t ended = 0;
    std::size_t done = 0;
    std::int64_t frames = 0;
    const auto started = std::chrono::steady_clock::now();
    settings.inputEnded = [&coco, &ended, &done](const demo::BatchInput&, bool completed) {
        ++ended;
        done += completed ? 1 : 0;
        if (coco) {
            coco->endInput(completed);
        }
    };
    const int failed = demo::runBatch(
        inputs, settings, process, profile,
        [&options](const demo::ImageProvider& provider) { startTracking(options, provider); },
        [&](const demo::BatchInput& input, const demo::ImageProvider& provider, const demo::ProcessFunction& inner) {
            if (coco) {
                coco->beginInput(input.path, input.picture, true);
            }
            const demo::FrameSource source = {
                input.picture ? demo::FrameSource::Kind::StillImage : demo::FrameSource::Kind::VideoFile, 0,
                input.path};
            const demo::ProcessFunction counted = [&frames, inner](cv::Mat frame) {
                ++frames;
                return inner(std::move(frame));
            };
            return withProgress(withCoco(counted, coco.get()),
                                std::make_shared<demo::ProgressLine>(
                                    std::cerr, progressMode(options),
                                    demo::inputProgressLabel(ended + 1, inputs.size(), demo::progressLabel(source)),
                                    demo::expectedFrames(provider, source, input.picture ? 1 : options.maxFrames)));
        },
        std::cerr);
    // One line for the whole run, in a log too, where short inputs show no progress of their own.
    if (progressMode(options) != demo::ProgressMode::Off) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cerr << demo::inputsSummaryText(inputs.size(), done, static_cast<std::size_t>(failed), frames, seconds)
                  << std::endl;
    }
    if (coco) {
        coco->commit();
    }
    if (options.profile) {
        std::cerr << networkInputLine() << profile.report();
    }
    if (const int signal = demo::interruptionSignal()) {
        return interrupted(signal);
    }
    return failed > 0 ? 1 : 0;
}

}  // namespace

namespace {

// The network's work on one frame: the letterbox, then the network.
void runNetwork(velk::processing::Context& context) {
    {
        demo::StageTimer timer(profile, demo::Stage::Resize);
        resizeBlock(context);
    }
    {
        demo::StageTimer timer(profile, demo::Stage::Cnn);
        (*cnn)(context);
    }
}

// Frames of a video file go through the network two at a time, each on its
// own core, when the cores are left to the program: no meeting of threads at
// every layer. Pictures, cameras and streams run one frame on every core.
int framesInFlight(const demo::DemoOptions& options) {
    const unsigned cores = std::thread::hardware_concurrency();
    if (options.threads > 0 || cores < 2) {
        return 1;
    }
    if (!options.outputDirectory.empty()) {
        for (const demo::BatchInput& input : demo::expandInputs(options.inputs)) {
            if (input.error.empty() && !input.picture) {
                return 2;
            }
        }
        return 1;
    }
    return options.source.kind == demo::FrameSource::Kind::VideoFile && !demo::isStream(options.source) ? 2 : 1;
}

void loadNetwork(const demo::DemoOptions& options) {
    const int inFlight = framesInFlight(options);
    velk::vurko::HumanPoseCNNBlock::EngineSettings engine;
    if (!options.backend.empty()) engine.emplace_back("BACKEND", options.backend);
    if (options.threads > 0) {
        engine.emplace_back("THREADS", std::to_string(options.threads));
    } else if (inFlight > 1) {
        engine.emplace_back("THREADS", std::to_string(std::max(
                                           1U, std::thread::hardware_concurrency() / static_cast<unsigned>(inFlight))));
    }
    std::unique_ptr<velk::vurko::HumanPoseCNNBlock> block;
    if (options.scale > 0.0f) {
        // The block's configuration carries the scale of the network's own input size.
        velk::processing::Configuration config;
        config.put("ConfigurationDirectory", "");
        config.put("Vurko.ModelPath", options.model);
        config.put("Vurko.WeightsPath", options.weights);
        config.put("Vurko.ScaleFactor", options.scale);
        block = std::make_unique<velk::vurko::HumanPoseCNNBlock>(config, options.keys, engine);
    } else {
        block = std::make_unique<velk::vurko::HumanPoseCNNBlock>(options.model, options.weights, options.keys, engine);
    }
    velk::vurko::requireColourInput(*block);
    block->allowConcurrentRuns(inFlight);
    // The letterbox follows whatever input the network takes.
    resizeBlock =
        velk::vurko::ResizeHPEBlock(cv::Size(block->inputWidth(), block->inputHeight()), velk::vurko::letterboxBorder);
    std::unique_ptr<velk::processing::ProcessingBlock> loaded = std::move(block);
    ahead.reset();  // its workers run the network held before
    cnn.swap(loaded);
    if (inFlight > 1) {
        ahead = std::make_unique<demo::NetworkAhead>(inFlight, runNetwork);
        profile.recordFramesInFlight(inFlight);
    }
}

}  // namespace

// Loads the network; a block held before is deleted after the new one is stored.
void init(const demo::DemoOptions& options) {
    try {
        loadNetwork(options);
    } catch (const std::exception& error) {
        throw std::runtime_error(velk::vurko::explainModelFailure(error, options.model, options.weights));
    }
}

std::vector<Skeleton> process(cv::Mat frame) {
    velk::processing::Context context;
    if (!ahead || !ahead->take(frame, context)) {
        velk::processing::put(context, context_key::image, frame);
        runNetwork(context);
    }
    {
        demo::StageTimer timer(profile, demo::Stage::Assembly);
        hll(context);
    }
    return *velk::processing::get(context, context_key::skeletons);
}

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
        init(options);
        if (const int signal = demo::interruptionSignal()) {
            return interrupted(signal);
        }
        hll.setMinLimbs(options.minLimbs);
        hll.setLimbCompletion(options.completeLimbs);
        if (!options.outputDirectory.empty()) {
            return runManyInputs(options);
        }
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
        if (coco) {
            coco->commit();
        }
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
