#pragma once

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
    // Called after each input, with whether it completed, for run-wide outputs.
    std::function<void(const BatchInput&, bool completed)> inputEnded;
    // Files no output may replace (the model, the weights, the keys), named by option.
    std::vector<velk::utils::files::NamedFile> keep;
};

// Called before each input's first frame with its open source; restarts tracking.
using StartInput = std::function<void(const ImageProvider&)>;
// Called with each input's loop, for the progress line; returns the process
// function to hand to the frame loop.
using WrapProcess = std::function<ProcessFunction(const BatchInput&, const ImageProvider&, const ProcessFunction&)>;

// Runs every input in turn into settings.outputDirectory (created when
// missing): NAME.jsonl and NAME.mp4 are written under temporary names of the
// run's own (see TemporaryFile) and renamed into place, the JSON Lines last,
// once the input is complete; an output another run placed meanwhile is not
// replaced, and the input fails. A failed input leaves no output under a final name and is reported
// on errors as "pose_demo: INPUT: reason"; so is an input whose outputs would
// replace any input of the run or a file of settings.keep (compared by
// identity). A signal (see interruption.hpp) ends the run: the input in
// progress leaves no output, earlier inputs keep theirs, no later input
// starts. Returns the number of failed inputs. Throws std::runtime_error when
// the output folder cannot be made.
int runBatch(const std::vector<BatchInput>& inputs, const BatchSettings& settings, const ProcessFunction& process,
             StageProfile& profile, const StartInput& startInput, const WrapProcess& wrap, std::ostream& errors);

}  // namespace demo
