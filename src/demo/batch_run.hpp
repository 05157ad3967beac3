#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "demo/frame_loop.hpp"
#include "demo/input/frame_source.hpp"
#include "demo/report/stage_profile.hpp"
#include "utils/files/file_identity.hpp"

namespace demo {

// True for names that end in a picture extension (.png, .jpg, ...), any case.
bool isPictureName(const std::string& path);
// True for names that end in a video extension (.mp4, .avi, .mkv, ...), any case.
bool isVideoName(const std::string& path);

// One input of a many-inputs run. error is set when the input failed before
// it could start (a directory that cannot be listed).
struct BatchInput {
    std::string path;
    bool picture = false;
    std::string error;
};

// Files as named (a picture by its extension, anything else as a video);
// directories as their pictures and videos in name order, not recursive,
// leaving out hidden files (an output folder's unfinished outputs are hidden).
// A folder entry that cannot be looked at (a symlink loop) is an input with
// its error set.
std::vector<BatchInput> expandInputs(const std::vector<std::string>& named);

// The final names of the outputs runBatch writes for input: NAME.jsonl and,
// with video, NAME.mp4 in outputDirectory.
std::vector<std::string> batchOutputs(const std::string& outputDirectory, const std::string& input, bool video);

struct BatchSettings {
    std::string outputDirectory;
    bool video = false;  // NAME.mp4 beside NAME.jsonl
    long maxFrames = 0;  // 0: no limit; a picture is one frame whatever it says
    // Called once for every input that started or failed, with its position in
    // inputs and whether it completed, in input order (an input waits for those
    // before it), never two at a time: for run-wide outputs whose order must not
    // depend on which worker was faster.
    std::function<void(std::size_t index, const BatchInput&, bool completed)> inputEnded;
    // Called as each input completes or fails, in the order they do, never
    // two at a time: for a progress line of the whole run.
    std::function<void()> inputFinished;
    // Writes the line of a failed input; unset: reportError on the errors stream.
    std::function<void(const std::string&)> reportFailure;
    // Files no output may replace (the model, the weights, the keys), named by option.
    std::vector<velk::utils::files::NamedFile> keep;
};

// Called before each input's first frame with its open source; restarts tracking.
using StartInput = std::function<void(const ImageProvider&)>;
// Called with each input's position in inputs and its loop, for the progress
// line; returns the process function to hand to the frame loop.
using WrapProcess =
    std::function<ProcessFunction(std::size_t index, const BatchInput&, const ImageProvider&, const ProcessFunction&)>;

// What one worker runs its inputs with: a network and a tracker of its own,
// as no two inputs may share a frame's state. The profile receives the
// worker's stages and runs.
struct BatchWorker {
    ProcessFunction process;
    StartInput startInput;
    StageProfile* profile = nullptr;
    // The network's part of process's work (see LoopSettings::network).
    NetworkStage network;
};

// Runs every input into settings.outputDirectory (created when missing), one
// worker per input at a time: with one worker one input after another on the
// calling thread, with more each on a thread of its own taking the next input
// in order. Every input gives the same outputs whichever worker ran it and
// whatever ran beside it. NAME.jsonl and NAME.mp4 are written under temporary
// names of the run's own (see TemporaryFile) and renamed into place, the JSON
// Lines last, once the input is complete; an output another run placed
// meanwhile is not replaced, and the input fails. A failed input leaves no
// output under a final name and is reported on errors as "pose_demo: INPUT:
// reason", in input order; so is an input whose outputs would replace any input
// of the run or a file of settings.keep (compared by identity), and the later
// of two inputs of one NAME. A signal (see interruption.hpp) ends the run: the
// inputs in progress leave no output, finished inputs keep theirs, no later
// input starts. Returns the number of failed inputs. Throws
// std::runtime_error when the output folder cannot be made, and what
// settings.inputEnded throws, once every worker has stopped.
int runBatch(const std::vector<BatchInput>& inputs, const BatchSettings& settings,
             const std::vector<BatchWorker>& workers, const WrapProcess& wrap, std::ostream& errors);

// Makes the output folder (and its parents) unless it exists: the run's
// other outputs (--coco-json) may go inside it. Throws std::runtime_error
// ("cannot make the output folder <folder>").
void makeOutputFolder(const std::string& folder);

}  // namespace demo
