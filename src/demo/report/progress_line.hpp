#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>

#include "demo/input/frame_source.hpp"

namespace demo {

enum class ProgressMode {
    Off,       // --quiet, or a window run
    Terminal,  // one line that rewrites itself
    Plain,     // a plain line every few seconds, for logs
};

ProgressMode chooseProgressMode(bool quiet, bool window, bool errorsAreTerminal);

// True when standard error is a terminal.
bool standardErrorIsTerminal();

// What the line calls the source: "camera N" or the file's name without its folder.
std::string progressLabel(const FrameSource& source);

// Frames the run will take: the container's count for a video file, capped by
// maxFrames (0: no cap); 0 when unknown (cameras, streams, an uncapped still).
std::int64_t expectedFrames(const ImageProvider& provider, const FrameSource& source, long maxFrames);

// "clip.mp4: frame 120 of 1200 (10%), 3.8 fps, 0:31 elapsed, 4:44 left";
// without a total, only the frame, the rate and the elapsed time.
std::string progressText(const std::string& label, std::int64_t frames, std::int64_t total, double seconds);

// "[3/12] clip.mp4": the label of input position (from 1) of count in a many-inputs run.
std::string inputProgressLabel(std::size_t position, std::size_t count, const std::string& label);

// The last line of a many-inputs run: "12 inputs: 11 done, 1 failed, 296 frames in 41 s", with
// ", 2 unfinished" when a signal ended the run before every input was done or had failed.
std::string inputsSummaryText(std::size_t inputs, std::size_t done, std::size_t failed, std::int64_t frames,
                              double seconds);

// "3 of 12 inputs finished, 1200 frames, 7.6 fps, 0:31 elapsed": the one line
// of a run with several inputs at once, the frames and rate of all together.
std::string inputsProgressText(std::size_t finished, std::size_t inputs, std::int64_t frames, double seconds);

// Progress of one headless run on a stream (standard error). The terminal
// line is redrawn at most a few times a second and ends with a newline when
// the run ends; plain lines come every plainInterval, and a last one at the
// end when any came before, so short runs stay silent in logs.
class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    static constexpr std::chrono::milliseconds terminalInterval{250};
    static constexpr std::chrono::seconds plainInterval{5};

    // The text of the line from the frames so far and the seconds since the start.
    using Describe = std::function<std::string(std::int64_t frames, double seconds)>;

    // The line of progressText.
    ProgressLine(std::ostream& out, ProgressMode mode, std::string label, std::int64_t totalFrames,
                 Now now = &Clock::now);
    ProgressLine(std::ostream& out, ProgressMode mode, Describe describe, Now now = &Clock::now);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void frameDone();
    // Writes lines (whole, each ended by a newline) on out: on a terminal in
    // place of the line shown, which is drawn again below them.
    void writeAbove(const std::string& lines);
    // Called by the destructor when not before.
    void finish();

private:
    void show();

    std::ostream& out;
    ProgressMode mode;
    Describe describe;
    Now now;
    Clock::time_point start;
    Clock::time_point lastShown;
    std::int64_t frames = 0;
    bool shown = false;
    bool finished = false;
};

// The progress of a run with several inputs at once, shown as one line (see
// inputsProgressText and ProgressLine); safe to call from any thread.
class BatchProgress {
public:
    BatchProgress(std::ostream& out, ProgressMode mode, std::size_t inputs,
                  ProgressLine::Now now = &ProgressLine::Clock::now);

    void frameDone();
    // An input completed or failed.
    void inputFinished();
    // Writes "pose_demo: <text>" (see reportError) as a line of its own, never inside the progress line.
    void reportError(const std::string& text);
    // Called by the destructor when not before.
    void finish();

private:
    std::mutex mutex;
    std::size_t finished = 0;
    ProgressLine line;
};

}  // namespace demo
