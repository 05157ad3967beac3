// pose_demo: finds every person in each frame of a camera or video file and
// draws their tracked skeletons. The data flow: load the pose chain, open the
// source, then per frame resize -> network -> skeleton assembly -> drawing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <opencv2/core/utils/logger.hpp>

#include "demo/batch_run.hpp"
#include "demo/cancellation/interruption.hpp"
#include "demo/cancellation/sudden_end.hpp"
#include "demo/demo_options.hpp"
#include "demo/frame_loop.hpp"
#include "demo/input/frame_source.hpp"
#include "demo/input/stream_reconnect.hpp"
#include "demo/output/coco_results.hpp"
#include "demo/pose_worker.hpp"
#include "demo/preflight/descriptor_limit.hpp"
#include "demo/preflight/display_check.hpp"
#include "demo/preflight/key_file_mode.hpp"
#include "demo/preflight/output_guard.hpp"
#include "demo/report/library_logging.hpp"
#include "demo/report/program_messages.hpp"
#include "demo/report/progress_line.hpp"
#include "demo/report/stage_profile.hpp"
#include "inference/thread_policy.hpp"
#include "vurko/container/model_keys.hpp"

using velk::vurko::Skeleton;

namespace {

// Turns a failure into exit status 1, so the code in main can write return fail(...). Usage errors
// end with 2 instead, and signals with 128 + signal.
int fail(const std::string& message) {
    demo::reportError(message);
    return 1;
}

// Gives a signalled run its exit status, for example 130 for SIGINT, which is signal 2. Normally
// the status is returned, so the caller's destructors still run; only when work was abandoned does
// the process end right here.
int interrupted(int signal) {
    demo::reportError("interrupted");
    if (demo::workAbandoned()) {
        // A thread left in a blocked read or write still uses the source or
        // an output: no destructor may run under it. The outputs are final.
        std::cout.flush();
        std::cerr.flush();
        // std::_Exit runs no destructors or atexit handlers and need not flush the streams, so
        // text still buffered would be lost without the two flushes before it.
        std::_Exit(demo::interruptedExitStatus(signal));
    }
    return demo::interruptedExitStatus(signal);
}

// Collects what the frame loop needs from the options and the loaded network. reopenStream stays
// unset unless the source is a stream and at least one reconnect attempt is allowed.
demo::LoopSettings loopSettings(const demo::DemoOptions& options, const demo::NetworkStage& network) {
    demo::LoopSettings settings;
    settings.window = options.window;
    settings.maxFrames = demo::frameLimit(options.source, options.window, options.maxFrames);
    settings.outputVideo = options.outputVideo;
    settings.json = options.json;
    settings.network = network;
    // A negative value means --reconnect was not given and becomes 4. An explicit 0 stays 0, so
    // the test below leaves reconnecting off.
    const int attempts = options.reconnect >= 0 ? options.reconnect : demo::kDefaultReconnectAttempts;
    if (demo::isStream(options.source) && attempts > 0) {
        // Captures of a non-mutable lambda are const, while reopen is not a const method: going
        // through a shared pointer allows the call, and copies of the lambda share one
        // reconnector.
        settings.reopenStream = [reconnect = std::make_shared<demo::StreamReconnect>(
                                     demo::StreamReconnect::forSource(options.source, attempts, std::cerr))](
                                    demo::ImageProvider& provider, std::int64_t framesRead, cv::Mat& frame) {
            return reconnect->reopen(provider, framesRead, frame);
        };
    }
    return settings;
}

// Standard error is the stream asked about because the progress lines are written to std::cerr.
demo::ProgressMode progressMode(const demo::DemoOptions& options) {
    return demo::chooseProgressMode(options.quiet, options.window, demo::standardErrorIsTerminal());
}

// progress is a ProgressLine or a BatchProgress: told of every frame.
template <class Progress>
demo::ProcessFunction withProgress(demo::ProcessFunction inner, const std::shared_ptr<Progress>& progress) {
    // The frame is counted after inner returns, so one whose processing throws is not shown as
    // done. The captured shared pointer keeps the progress object alive as long as the function.
    return [inner = std::move(inner), progress](demo::FrameJob& job) {
        std::vector<Skeleton> skeletons = inner(job);
        progress->frameDone();
        return skeletons;
    };
}

// coco is a CocoResults or a CocoInputFrames: given every frame's people.
template <class Coco>
demo::ProcessFunction withCoco(demo::ProcessFunction inner, Coco* coco) {
    // Without COCO output the function comes back unwrapped, so callers can pass a null pointer
    // and need no test of their own.
    if (coco == nullptr) {
        return inner;
    }
    // coco is a plain pointer that the lambda does not own: the object must outlive every call of
    // the returned function.
    return [inner = std::move(inner), coco](demo::FrameJob& job) {
        // Taken before inner gets the job, which it may change: the normalised keypoints are later
        // scaled by this size.
        const cv::Size size = job.frame.size();
        std::vector<Skeleton> skeletons = inner(job);
        coco->addFrame(size, skeletons);
        return skeletons;
    };
}

// Returns null when --coco-json was not given, and callers test the pointer before use. The
// CocoResults constructor throws when its file cannot be opened.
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

// The engine threads of each of workers side by side: --threads, else the cores shared out.
demo::DemoOptions withWorkerThreads(demo::DemoOptions options, std::size_t workers) {
    // With 8 usable cores and 3 workers each gets 8 / 3 = 2 threads; with 2 cores and 4 workers
    // the division gives 0, which is raised to 1. A single worker keeps 0, and an explicit
    // --threads is left alone.
    if (options.threads == 0 && workers > 1) {
        options.threads = std::max(1, engine::usableCores() / static_cast<int>(workers));
    }
    return options;
}

// The workers of a many-inputs run, over the network the first one loads; fewer when a signal came meanwhile.
std::vector<std::unique_ptr<demo::PoseWorker>> loadWorkers(const demo::DemoOptions& options, std::size_t count,
                                                           bool videoFiles) {
    // The first worker is loaded unconditionally, so workers.front() is valid for the ones built
    // from it. The signal is looked at before each further load, and the caller must check it
    // again, since the list may be short.
    std::vector<std::unique_ptr<demo::PoseWorker>> workers;
    workers.push_back(std::make_unique<demo::PoseWorker>(options, demo::framesInFlight(options, videoFiles)));
    while (workers.size() < count && demo::interruptionSignal() == 0) {
        workers.push_back(std::make_unique<demo::PoseWorker>(options, *workers.front()));
    }
    return workers;
}

// Runs the inputs of an output-directory run over one or more workers. It loads the workers, opens
// the shared outputs, lets runBatch drive the inputs through callbacks, then prints the summary
// and commits the COCO results. The index given to the callbacks selects the input's slot in
// cocoFrames, so the list of inputs must not change once expanded.
int runManyInputs(const demo::DemoOptions& given) {
    // A broken input is reported on one line; the decoder's own complaints
    // about it would bury that line. An explicit setting still wins.
    setenv("OPENCV_FFMPEG_LOGLEVEL", "0", 0);
    const std::vector<demo::BatchInput> inputs = demo::expandInputs(given.inputs);
    // A worker beyond the number of inputs would hold a network nobody uses.
    const std::size_t workerCount =
        std::max<std::size_t>(1, std::min(static_cast<std::size_t>(given.jobs), inputs.size()));
    // Shares the cores by the workers really loaded, not by --jobs: two inputs under 4 jobs split
    // them in two.
    const demo::DemoOptions options = withWorkerThreads(given, workerCount);
    // One readable video among many pictures is enough to make this true; inputs with an error do
    // not count.
    const bool videoFiles = std::any_of(inputs.begin(), inputs.end(), [](const demo::BatchInput& input) {
        return input.error.empty() && !input.picture;
    });
    // loaded owns the workers and must outlive the batch: the profile report at the end reads them
    // again.
    const std::vector<std::unique_ptr<demo::PoseWorker>> loaded = loadWorkers(options, workerCount, videoFiles);
    std::vector<demo::BatchWorker> workers;
    for (const auto& worker : loaded) {
        workers.push_back(worker->batchWorker());
    }
    // A signal during loading ends the run here, before the output folder or the COCO file is
    // created.
    if (const int signal = demo::interruptionSignal()) {
        return interrupted(signal);
    }

    demo::BatchSettings settings;
    settings.outputDirectory = options.outputDirectory;
    settings.video = options.outputVideoPerInput;
    settings.maxFrames = options.maxFrames;
    settings.keep = {{"--model", options.model}, {"--weights", options.weights}, {"--keys", options.keys}};
    if (!options.cocoJson.empty()) {
        demo::makeOutputFolder(options.outputDirectory);  // --coco-json may name a file inside it
    }
    // Opened before the batch, so a results path that cannot be written ends the run before any
    // input is processed.
    const std::unique_ptr<demo::CocoResults> coco = openCocoResults(options);
    // Each input's people, added to the COCO results in input order whichever worker ran it.
    std::vector<std::unique_ptr<demo::CocoInputFrames>> cocoFrames(inputs.size());
    // Several inputs at once share one line; one at a time, each has its own.
    const std::shared_ptr<demo::BatchProgress> together =
        workers.size() > 1 ? std::make_shared<demo::BatchProgress>(std::cerr, progressMode(options), inputs.size())
                           : nullptr;
    std::size_t done = 0;
    // Atomic because the process functions of several workers add to it at the same time.
    std::atomic<std::int64_t> frames{0};
    // Started after the networks are loaded, so the reported seconds leave loading out. A steady
    // clock is not moved by changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    // With one worker both callbacks stay unset. Capturing together by reference is enough, as it
    // lives until after runBatch returns.
    if (together) {
        settings.inputFinished = [&together] { together->inputFinished(); };
        settings.reportFailure = [&together](const std::string& line) { together->reportError(line); };
    }
    // cocoFrames[index] is null without COCO output, and also for an input whose process function
    // was never built. For an input that did not complete, addTo leaves nothing in the results.
    // The reset frees the people held for it.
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
            // Builds the process function of one input from the inside out: count the frame, run
            // the network, collect the people, show progress.
            if (coco) {
                // The vector got its full size beforehand, so workers fill separate elements and
                // no element moves while another worker uses its own.
                cocoFrames[index] = std::make_unique<demo::CocoInputFrames>(input.path, input.picture);
            }
            // inner is captured by value because the reference may not outlive this call. The
            // count goes up before inner runs, so a frame whose processing throws is included in
            // the total.
            const demo::ProcessFunction counted = [&frames, inner](demo::FrameJob& job) {
                ++frames;
                return inner(job);
            };
            // The pointer is null without COCO output, and withCoco then returns counted as it is.
            // Otherwise it stays valid until inputEnded resets the slot.
            const demo::ProcessFunction withFrames = withCoco(counted, cocoFrames[index].get());
            if (together) {
                return withProgress(withFrames, together);
            }
            // The label and frame estimate helpers take a FrameSource, so the batch input is
            // expressed as one. A picture counts as a single frame whatever --max-frames says.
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
    // The shared line must be closed before the summary is written to the same stream.
    if (together) {
        together->finish();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // One line for the whole run, in a log too, where short inputs show no progress of their own.
    if (progressMode(options) != demo::ProgressMode::Off) {
        std::cerr << demo::inputsSummaryText(inputs.size(), done, static_cast<std::size_t>(failed), frames, seconds)
                  << std::endl;
    }
    // Reached also after failed inputs or a signal, so the inputs that completed keep their
    // results.
    if (coco) {
        coco->commit();
    }
    if (options.profile) {
        if (loaded.size() == 1) {
            std::cerr << loaded.front()->networkInputLine() << loaded.front()->profile().report();
        } else {
            // The workers' runs overlap: the run of them all is the batch's.
            demo::StageProfile all;
            for (const auto& worker : loaded) {
                all.addStages(worker->profile());
            }
            // recordRun gets the elapsed time in milliseconds, so 2.5 s is passed as 2500. Adding
            // up the workers' own run times would count overlapping time more than once.
            all.recordRun(frames, seconds * 1000.0);
            std::cerr << loaded.front()->networkInputLine() << all.report();
        }
    }
    // A signal takes precedence over failed inputs: the status is then 128 + signal, not 1.
    if (const int signal = demo::interruptionSignal()) {
        return interrupted(signal);
    }
    return failed > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    engine::runWithPassiveThreadWaiting(argv);
    // Holds only until the options are known; quietLibraryLogging then sets INFO for a verbose run
    // or SILENT otherwise.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);

    demo::CommandLine commandLine;
    try {
        commandLine = demo::parseCommandLine(argc, argv, std::getenv(velk::vurko::modelKeysEnvironmentVariable));
        // The other actions write no output files, so only a real run needs this check.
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
        // An input with an error is reported and left out of the list, while the rest are still
        // printed; the exit status then is 1.
        for (const demo::BatchInput& input : demo::expandInputs(commandLine.options.inputs)) {
            if (!input.error.empty()) {
                demo::reportError(input.path + ": " + input.error);
                ++unlisted;
                continue;
            }
            std::cout << input.path << '\0';
        }
        std::cout.flush();
        // The flush has to come first: a full disk or closed pipe may show in the stream's state
        // only once the buffer is written. The condition reads as (unlisted > 0 || !std::cout) ? 1
        // : 0.
        return unlisted > 0 || !std::cout ? 1 : 0;
    }
    // Joins the warnings from parsing, so that one loop reports them all.
    if (const std::string warning = engine::waitPolicyWarning(); !warning.empty()) {
        commandLine.warnings.push_back(warning);
    }
    for (const std::string& warning : commandLine.warnings) {
        demo::reportWarning(warning);
    }
    const demo::DemoOptions& options = commandLine.options;
    // Unless verbose, this sets OPENCV_FFMPEG_LOGLEVEL when it is unset. The later setenv in
    // runManyInputs does not overwrite, so its value counts only in a verbose run without a
    // setting by the user.
    demo::quietLibraryLogging(options.verbose);
    demo::installInterruptionHandlers();
    // Declared outside the try block, so it still exists while the catch blocks below run.
    const demo::SuddenEndScope suddenEnd;
    // The inputs are not expanded yet, so a many-inputs run asks for the descriptors of all its
    // jobs, even if fewer workers are loaded later.
    if (const std::string shortage = demo::ensureDescriptors(options.outputDirectory.empty() ? 1 : options.jobs);
        !shortage.empty()) {
        return fail(shortage);
    }
    // Only reported: the run goes on with the key file as it is.
    if (const std::string warning = demo::keyFileModeWarning(options.keys); !warning.empty()) {
        demo::reportError(warning);
    }

    try {
        if (!options.outputDirectory.empty()) {
            return runManyInputs(options);
        }
        // A stream can have the kind VideoFile too, hence the second test: only a real file counts
        // as a video file here.
        demo::PoseWorker worker(
            options, demo::framesInFlight(options, options.source.kind == demo::FrameSource::Kind::VideoFile &&
                                                       !demo::isStream(options.source)));
        // Catches a signal that came while the network was loading, before the source is opened.
        if (const int signal = demo::interruptionSignal()) {
            return interrupted(signal);
        }
        demo::ImageProvider provider;
        demo::openSource(provider, options.source);
        // The request goes to the opened capture, so it must follow openSource. A camera that
        // settles on another mode gives a warning, not a failure.
        if (options.cameraMode.asked()) {
            const std::string differs =
                demo::requestCameraMode(provider.capture, options.cameraMode, demo::describeSource(options.source));
            if (!differs.empty()) {
                demo::reportWarning(differs);
            }
        }
        worker.startInput(provider);
        // The window library would abort without a display; no output exists yet.
        if (options.window && !demo::displayAvailable()) {
            return fail("no display available; use --no-window for a headless run");
        }
        auto progress = std::make_shared<demo::ProgressLine>(
            std::cerr, progressMode(options), demo::progressLabel(options.source),
            demo::expectedFrames(provider, options.source,
                                 demo::frameLimit(options.source, options.window, options.maxFrames)));
        // Opened after the source and display checks, so a run refused by them has not touched the
        // results path.
        const std::unique_ptr<demo::CocoResults> coco = openCocoResults(options);
        if (coco) {
            // The last argument says the input is not provisional: each frame's people go straight
            // to the results stream. A failed run drops them by never reaching commit.
            coco->beginInput(demo::describeSource(options.source),
                             options.source.kind == demo::FrameSource::Kind::StillImage, false);
        }
        const demo::ProcessFunction process = [&worker](demo::FrameJob& job) { return worker.process(job); };
        // The wrappers run from the inside out for each frame: worker.process, then the COCO
        // results, then the progress count.
        const demo::LoopEnd end =
            demo::runFrameLoop(provider, options.source, loopSettings(options, worker.networkStage()),
                               withProgress(withCoco(process, coco.get()), progress), worker.profile());
        // Ends the progress line before the profile or an error message is printed.
        progress->finish();
        if (options.profile) {
            std::cerr << worker.networkInputLine() << worker.profile().report();
        }
        if (end == demo::LoopEnd::SourceStopped) {
            return fail(demo::describeSource(options.source) + " stopped delivering frames");
        }
        if (end == demo::LoopEnd::NoFrame) {
            return fail("no frame could be read from " + demo::describeSource(options.source));
        }
        // Returns before the commit, so an interrupted single input leaves no COCO results, unlike
        // a many-inputs run, which commits its completed inputs first.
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
        // When memory ran out, the error caught may be only a consequence, so the message is built
        // from a std::bad_alloc in its place.
        if (demo::isResourceFailure(error)) {
            demo::takeTheLastWord();
            if (demo::memoryRunOut() || demo::threadRefusedForMemory(error)) {
                return fail(demo::describeFailure(std::bad_alloc()));  // a thread's stack is memory too
            }
        }
        return fail(demo::describeFailure(error));
    } catch (...) {
        // Catches what does not derive from std::exception, so that even then the program ends
        // with a message and status 1.
        return fail("unexpected error");
    }
}
