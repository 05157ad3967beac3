#include "demo/batch_run.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/filesystem.hpp>

#include "demo/cancellation/interruption.hpp"
#include "demo/input/source_failure.hpp"
#include "demo/report/program_messages.hpp"
#include "utils/files/atomic_file.hpp"

namespace demo {

namespace fs = boost::filesystem;

namespace {

constexpr std::array<const char*, 9> kPictureExtensions = {".png",  ".jpg",  ".jpeg", ".bmp", ".tif",
                                                           ".tiff", ".webp", ".ppm",  ".pgm"};
constexpr std::array<const char*, 10> kVideoExtensions = {".mp4", ".avi", ".mkv",  ".mov", ".webm",
                                                          ".m4v", ".mpg", ".mpeg", ".wmv", ".flv"};

std::string lowerExtension(const std::string& path) {
    std::string extension = fs::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

template <std::size_t N>
bool hasExtension(const std::string& path, const std::array<const char*, N>& extensions) {
    const std::string extension = lowerExtension(path);
    return std::any_of(extensions.begin(), extensions.end(), [&](const char* e) { return extension == e; });
}

struct OutputNames {
    std::string json, video;
};

OutputNames outputNames(const std::string& directory, const std::string& input) {
    const fs::path dir(directory);
    const std::string name = fs::path(input).stem().string();
    return {(dir / (name + ".jsonl")).string(), (dir / (name + ".mp4")).string()};
}

class InputFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws InputFailed when one of the input's outputs is the input itself,
// another input of the run or a file to keep. The unfinished names are fresh
// and created exclusively: nothing can be under them yet.
void refuseReplacing(const BatchInput& input, const OutputNames& out, bool video, const std::vector<BatchInput>& inputs,
                     const std::vector<velk::utils::files::NamedFile>& keep) {
    using velk::utils::files::sameFile;
    std::vector<std::string> outputs = {out.json};
    if (video) {
        outputs.push_back(out.video);
    }
    for (const std::string& output : outputs) {
        if (sameFile(output, input.path)) {
            throw InputFailed("its output " + output + " would replace it");
        }
        for (const BatchInput& other : inputs) {
            if (sameFile(output, other.path)) {
                throw InputFailed("its output " + output + " would replace the input " + other.path);
            }
        }
        for (const auto& file : keep) {
            if (!file.path.empty() && sameFile(output, file.path)) {
                throw InputFailed("its output " + output + " would replace the " + file.option + " file " + file.path);
            }
        }
    }
}

}  // namespace

bool isPictureName(const std::string& path) { return hasExtension(path, kPictureExtensions); }

bool isVideoName(const std::string& path) { return hasExtension(path, kVideoExtensions); }

std::vector<BatchInput> expandInputs(const std::vector<std::string>& named) {
    std::vector<BatchInput> inputs;
    for (const std::string& path : named) {
        boost::system::error_code error;
        if (!fs::is_directory(path, error)) {
            inputs.push_back({path, isPictureName(path), ""});
            continue;
        }
        std::vector<BatchInput> files;
        for (fs::directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            if (name.empty() || name.front() == '.' || !(isPictureName(name) || isVideoName(name))) {
                continue;
            }
            // An entry that cannot be looked at (a symlink loop) fails alone.
            boost::system::error_code statusError;
            const fs::file_status status = fs::status(entry->path(), statusError);
            if (statusError) {
                files.push_back({entry->path().string(), isPictureName(name), "cannot read: " + statusError.message()});
            } else if (fs::is_regular_file(status)) {
                files.push_back({entry->path().string(), isPictureName(name), ""});
            }
        }
        if (error) {
            inputs.push_back({path, false, "cannot list the folder: " + error.message()});
            continue;
        }
        std::sort(files.begin(), files.end(), [](const BatchInput& a, const BatchInput& b) { return a.path < b.path; });
        inputs.insert(inputs.end(), files.begin(), files.end());
    }
    return inputs;
}

std::vector<std::string> batchOutputs(const std::string& outputDirectory, const std::string& input, bool video) {
    const OutputNames out = outputNames(outputDirectory, input);
    return video ? std::vector<std::string>{out.json, out.video} : std::vector<std::string>{out.json};
}

namespace {

enum class InputEnd { Completed, Failed, Interrupted };

struct InputOutcome {
    InputEnd end = InputEnd::Failed;
    std::string error;                  // of a failed input
    std::vector<std::string> warnings;  // held while inputs run at once, shown with its end
};

// What every worker of a run shares: the inputs and the rules for their outputs.
struct BatchPlan {
    const std::vector<BatchInput>& inputs;
    const BatchSettings& settings;
    const WrapProcess& wrap;
    // For each input, the earlier inputs of its NAME, in order.
    std::vector<std::vector<std::size_t>> earlierOfName;
    // Waits for the end of the input at index: true when it completed (and so
    // wrote NAME's outputs), false when it failed or was refused.
    std::function<bool(std::size_t)> completed;
    // Inputs run at once: their warnings wait for their turn.
    bool holdWarnings = false;
};

// An input writes NAME's outputs when no earlier input of that NAME did, as
// a run of one input after another would: an input that failed (a corrupt
// clip beside a good picture of its NAME) leaves the NAME to the next.
std::vector<std::vector<std::size_t>> earlierInputsOfNames(const std::vector<BatchInput>& inputs) {
    std::map<std::string, std::vector<std::size_t>> inputsOfName;
    std::vector<std::vector<std::size_t>> earlier(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!inputs[i].error.empty()) {
            continue;
        }
        std::vector<std::size_t>& same = inputsOfName[fs::path(inputs[i].path).stem().string()];
        earlier[i] = same;
        same.push_back(i);
    }
    return earlier;
}

InputOutcome runInput(const BatchPlan& plan, std::size_t index, const BatchWorker& worker) {
    using velk::utils::files::TemporaryFile;
    constexpr unsigned kOutputMode = 0666;
    const BatchInput& input = plan.inputs[index];
    const BatchSettings& settings = plan.settings;
    const OutputNames out = outputNames(settings.outputDirectory, input.path);
    bool videoPlaced = false;
    // The unfinished names, which messages give as the outputs' own.
    std::vector<std::pair<std::string, std::string>> shownAs;
    try {
        if (!input.error.empty()) {
            throw InputFailed(input.error);
        }
        for (const std::size_t other : plan.earlierOfName[index]) {
            if (plan.completed(other)) {
                throw InputFailed("its outputs would replace those of " + plan.inputs[other].path);
            }
        }
        refuseReplacing(input, out, settings.video, plan.inputs, settings.keep);

        const FrameSource source = {input.picture ? FrameSource::Kind::StillImage : FrameSource::Kind::VideoFile, 0,
                                    input.path};
        // Left undestroyed when a read of it was left behind after a signal.
        auto owned = std::make_unique<ImageProvider>();
        ImageProvider& provider = *owned;
        try {
            openSource(provider, source);
        } catch (const std::runtime_error&) {
            throw InputFailed((input.picture ? "cannot read the picture: " : "cannot open the video: ") +
                              whySourceDidNotOpen(source));
        }
        worker.startInput(provider);

        // Unfinished outputs have names of this run's own, hidden from the
        // folder's listing; the video's keeps its extension for the encoder.
        TemporaryFile json(out.json, kOutputMode);
        std::unique_ptr<TemporaryFile> video;
        LoopSettings loop;
        loop.window = false;
        loop.maxFrames = input.picture ? 1 : settings.maxFrames;
        loop.network = worker.network;
        loop.json = json.path();
        shownAs.emplace_back(json.path(), out.json);
        if (settings.video) {
            video = std::make_unique<TemporaryFile>(out.video, kOutputMode, true);
            loop.outputVideo = video->path();
            shownAs.emplace_back(video->path(), out.video);
        }
        long frames = 0;
        const ProcessFunction counted = [&](FrameJob& job) {
            ++frames;
            return worker.process(job);
        };
        const LoopEnd end = runFrameLoop(
            provider, source, loop, plan.wrap ? plan.wrap(index, input, provider, counted) : counted, *worker.profile);
        if (workAbandoned()) {
            static_cast<void>(owned.release());
        }
        if (end == LoopEnd::Interrupted) {
            return {InputEnd::Interrupted, "", {}};
        }
        if (frames == 0) {
            throw InputFailed("no frame");
        }
        // The JSON Lines last: its final name says the input is done.
        if (video) {
            video->commit();
            videoPlaced = !video->inPlace();
        }
        json.commit();
        return {InputEnd::Completed, "", {}};
    } catch (const std::exception& error) {
        if (videoPlaced) {
            boost::system::error_code ignored;
            fs::remove(out.video, ignored);
        }
        if (isResourceFailure(error)) {
            throw;  // memory, threads or descriptors ran out: no fault of this input, the run ends
        }
        std::string message = error.what();
        for (const auto& [temporary, output] : shownAs) {
            for (auto at = message.find(temporary); at != std::string::npos;
                 at = message.find(temporary, at + output.size())) {
                message.replace(at, temporary.size(), output);
            }
        }
        return {InputEnd::Failed, message, {}};
    }
}

// Hands out the inputs in order and reports their ends in order, whichever
// worker finishes first.
class BatchQueue {
public:
    BatchQueue(const BatchPlan& plan, std::ostream& errors)
        : plan(plan), errors(errors), outcomes(plan.inputs.size()) {}

    // The next input to start; false once every input was handed out, a
    // signal came or the run stopped.
    bool take(std::size_t& index) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (stopped || interruptionSignal() != 0 || next == plan.inputs.size()) {
            return false;
        }
        index = next++;
        return true;
    }

    // Records how the input ended and reports every ended input whose
    // predecessors have all been reported. An interrupted input ends the run.
    void end(std::size_t index, InputOutcome outcome) {
        const std::lock_guard<std::mutex> lock(mutex);
        stopped = stopped || outcome.end == InputEnd::Interrupted;
        if (outcome.end != InputEnd::Interrupted && plan.settings.inputFinished) {
            plan.settings.inputFinished();
        }
        outcomes[index] = std::move(outcome);
        ended.notify_all();
        releaseInOrder();
    }

    // Waits until the input at index has ended (it was handed out before
    // the caller's); true when it completed. After stop(), true at once:
    // the run is ending and the caller writes nothing.
    bool waitCompleted(std::size_t index) {
        std::unique_lock<std::mutex> lock(mutex);
        ended.wait(lock, [&] { return outcomes[index].has_value() || abandoned; });
        return !outcomes[index] || outcomes[index]->end == InputEnd::Completed;
    }

    // Stops handing out inputs: the run itself failed.
    void stop() {
        const std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        abandoned = true;
        ended.notify_all();
    }

    // Reports the inputs still waiting on one that never started or ended
    // (the run was stopped); returns the number of failed inputs.
    int finish() {
        const std::lock_guard<std::mutex> lock(mutex);
        for (releaseInOrder(); reported < outcomes.size(); releaseInOrder()) {
            ++reported;  // one that never started
        }
        return failed;
    }

private:
    void releaseInOrder() {
        if (broken) {
            return;  // the run fails as a whole; no input is reported twice
        }
        for (; reported < outcomes.size() && outcomes[reported]; ++reported) {
            const BatchInput& input = plan.inputs[reported];
            const InputOutcome& outcome = *outcomes[reported];
            for (const std::string& warning : outcome.warnings) {
                reportLine(warning, errors);
            }
            if (outcome.end == InputEnd::Failed) {
                const std::string line = input.path + ": " + outcome.error;
                if (plan.settings.reportFailure) {
                    plan.settings.reportFailure(line);
                } else {
                    reportError(line, errors);
                }
                ++failed;
            }
            if (plan.settings.inputEnded) {
                try {
                    plan.settings.inputEnded(reported, input, outcome.end == InputEnd::Completed);
                } catch (...) {
                    broken = true;
                    stopped = true;
                    throw;
                }
            }
        }
    }

    const BatchPlan& plan;
    std::ostream& errors;
    std::mutex mutex;
    std::condition_variable ended;  // an input ended, or the run stopped
    std::vector<std::optional<InputOutcome>> outcomes;
    std::size_t next = 0;      // of the input to hand out
    std::size_t reported = 0;  // inputs before this one are reported
    int failed = 0;
    bool stopped = false;
    bool abandoned = false;  // stop(): inputs in progress may never end here
    bool broken = false;     // settings.inputEnded threw
};

void runWorker(BatchQueue& queue, const BatchPlan& plan, const BatchWorker& worker) {
    for (std::size_t index = 0; queue.take(index);) {
        if (!plan.holdWarnings) {
            queue.end(index, runInput(plan, index, worker));
            continue;
        }
        HeldWarnings held;
        InputOutcome outcome = runInput(plan, index, worker);
        outcome.warnings = held.take();
        queue.end(index, std::move(outcome));
    }
}

}  // namespace

void makeOutputFolder(const std::string& folder) {
    boost::system::error_code madeError;
    fs::create_directories(folder, madeError);
    if (madeError || !fs::is_directory(folder)) {
        throw std::runtime_error("cannot make the output folder " + folder);
    }
}

int runBatch(const std::vector<BatchInput>& inputs, const BatchSettings& settings,
             const std::vector<BatchWorker>& workers, const WrapProcess& wrap, std::ostream& errors) {
    makeOutputFolder(settings.outputDirectory);
    BatchPlan plan{inputs, settings, wrap, earlierInputsOfNames(inputs), nullptr, workers.size() > 1};
    BatchQueue queue(plan, errors);
    plan.completed = [&queue](std::size_t index) { return queue.waitCompleted(index); };
    if (workers.size() <= 1) {
        if (!workers.empty()) {
            runWorker(queue, plan, workers.front());
        }
        return queue.finish();
    }
    // What a worker's thread throws (a run-wide output that cannot be written)
    // stops the others from starting inputs; the first is thrown here.
    std::mutex failureMutex;
    std::exception_ptr failure;
    const auto fail = [&] {
        const std::lock_guard<std::mutex> lock(failureMutex);
        if (!failure) {
            failure = std::current_exception();
        }
        queue.stop();
    };
    std::vector<std::thread> threads;
    threads.reserve(workers.size());
    try {
        for (const BatchWorker& worker : workers) {
            threads.emplace_back([&, worker = &worker] {
                try {
                    runWorker(queue, plan, *worker);
                } catch (...) {
                    fail();
                }
            });
        }
    } catch (const std::system_error&) {
        fail();  // no thread for a worker: the ones started finish their inputs
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    return queue.finish();
}

}  // namespace demo
