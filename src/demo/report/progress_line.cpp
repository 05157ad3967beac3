/*
 * Turns frame counts and elapsed time into progress text and shows it as a terminal line that
 * redraws itself or as occasional plain lines. ProgressLine counts frames, lets the clock decide
 * when a draw is due, and gets the text from its describe function just before writing. Drawing
 * happens under the standard error lock. BatchProgress shares one such line between threads and
 * takes its own mutex before that lock, an order to keep. The closing draw happens at most once,
 * whether finish() is called directly or by the destructor.
 */
#include "demo/report/progress_line.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <utility>

#include <unistd.h>

#include <opencv2/videoio.hpp>

#include "demo/report/library_logging.hpp"
#include "demo/report/program_messages.hpp"

namespace demo {

namespace {

// "m:ss", or "h:mm:ss" from an hour on.
std::string clockText(double seconds) {
    // Rounding comes before the split into fields, so 59.6 seconds gives "1:00" and not "0:60";
    // 3725 gives "1:02:05".
    const long whole = std::lround(std::max(0.0, seconds));
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    }
    return text;
}

}  // namespace

ProgressMode chooseProgressMode(bool quiet, bool window, bool errorsAreTerminal) {
    if (quiet || window) {
        return ProgressMode::Off;
    }
    return errorsAreTerminal ? ProgressMode::Terminal : ProgressMode::Plain;
}

std::string progressLabel(const FrameSource& source) {
    if (source.kind == FrameSource::Kind::Camera) {
        return describeSource(source);
    }
    const auto slash = source.path.find_last_of('/');
    // A path ending in a slash is kept whole, since cutting after the slash would leave an empty
    // label.
    return slash == std::string::npos || slash + 1 == source.path.size() ? source.path : source.path.substr(slash + 1);
}

bool standardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::int64_t expectedFrames(const ImageProvider& provider, const FrameSource& source, long maxFrames) {
    std::int64_t count = 0;
    if (source.kind == FrameSource::Kind::VideoFile && provider.capture.isOpened()) {
        const double reported = provider.capture.get(cv::CAP_PROP_FRAME_COUNT);
        // Streams report nothing or nonsense.
        if (std::isfinite(reported) && reported >= 1.0 && reported < 1e9) {
            count = static_cast<std::int64_t>(reported);
        }
    }
    // The smaller number wins: 1200 reported frames with a cap of 300 give 300, while a cap of
    // 2000 leaves 1200.
    if (maxFrames > 0 && (count == 0 || maxFrames < count)) {
        // A camera or stream may end sooner, but the cap is the best guess there is.
        count = maxFrames;
    }
    return count;
}

std::string progressText(const std::string& label, std::int64_t frames, std::int64_t total, double seconds) {
    // The fixed buffer takes only the numeric parts; the label is appended to the string directly,
    // so a long one is not cut.
    char text[160];
    const double rate = seconds > 0.0 ? static_cast<double>(frames) / seconds : 0.0;
    std::string line = label + ": frame " + std::to_string(frames);
    if (total > 0) {
        // Integer division rounds down, so 119 of 1200 shows 9%, and min() holds the figure at
        // 100% when more frames arrive than were announced.
        std::snprintf(text, sizeof text, " of %lld (%d%%)", static_cast<long long>(total),
                      static_cast<int>(100 * std::min(frames, total) / total));
        line += text;
    }
    std::snprintf(text, sizeof text, ", %.1f fps, %s elapsed", rate, clockText(seconds).c_str());
    line += text;
    // The mean rate so far is projected onto the rest: 120 of 1200 frames in 30 seconds is 4 fps,
    // so 1080 frames remain and "4:30 left" is shown. Past the announced total the estimate is
    // dropped, as it would be negative.
    if (total > 0 && rate > 0.0 && frames <= total) {
        line += ", " + clockText(static_cast<double>(total - frames) / rate) + " left";
    }
    return line;
}

std::string inputProgressLabel(std::size_t position, std::size_t count, const std::string& label) {
    return "[" + std::to_string(position) + "/" + std::to_string(count) + "] " + label;
}

std::string inputsSummaryText(std::size_t inputs, std::size_t done, std::size_t failed, std::int64_t frames,
                              double seconds) {
    char time[32];
    // Tenths matter only for short runs.
    std::snprintf(time, sizeof time, seconds < 10.0 ? "%.1f s" : "%.0f s", std::max(0.0, seconds));
    std::string text = std::to_string(inputs) + (inputs == 1 ? " input: " : " inputs: ") + std::to_string(done) +
                       " done, " + std::to_string(failed) + " failed";
    // The comparison guards the unsigned subtraction below from wrapping; 12 inputs with 9 done
    // and 1 failed leave 2 unfinished.
    if (done + failed < inputs) {
        text += ", " + std::to_string(inputs - done - failed) + " unfinished";
    }
    return text + ", " + std::to_string(frames) + (frames == 1 ? " frame in " : " frames in ") + time;
}

std::string inputsProgressText(std::size_t finished, std::size_t inputs, std::int64_t frames, double seconds) {
    char text[96];
    std::snprintf(text, sizeof text, ", %.1f fps, %s elapsed",
                  seconds > 0.0 ? static_cast<double>(frames) / seconds : 0.0, clockText(seconds).c_str());
    return std::to_string(finished) + " of " + std::to_string(inputs) + (inputs == 1 ? " input" : " inputs") +
           " finished, " + std::to_string(frames) + (frames == 1 ? " frame" : " frames") + text;
}

ProgressLine::ProgressLine(std::ostream& out, ProgressMode mode, std::string label, std::int64_t totalFrames, Now now)
    : ProgressLine(
          out, mode,
          [label = std::move(label), totalFrames](std::int64_t frames, double seconds) {
              return progressText(label, frames, totalFrames, seconds);
          },
          std::move(now)) {}

ProgressLine::ProgressLine(std::ostream& out, ProgressMode mode, Describe describe, Now now)
    : out(out), mode(mode), describe(std::move(describe)), now(std::move(now)) {
    // The parameter of the same name has been moved from by now, so the member must be called.
    start = this->now();
    // Counting from the start makes plain mode wait a full interval before its first line.
    lastShown = start;
}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::frameDone() {
    // Frames are counted even when the mode is Off, but the clock is then not read and nothing is
    // drawn.
    ++frames;
    if (mode == ProgressMode::Off) {
        return;
    }
    const Clock::time_point time = now();
    const Clock::duration interval =
        mode == ProgressMode::Terminal ? Clock::duration(terminalInterval) : Clock::duration(plainInterval);
    // The terminal shows the first frame at once: the total and the start are worth seeing.
    if ((mode == ProgressMode::Terminal && !shown) || time - lastShown >= interval) {
        // Only draws made here move lastShown; a redraw by writeAbove() does not put off the next
        // regular one.
        lastShown = time;
        show();
    }
}

void ProgressLine::writeAbove(const std::string& lines) {
    // Held across the erase and the redraw so that no other holder of the lock writes between
    // them; show() takes the same recursive lock again.
    const auto turn = lockStandardError();
    if (mode == ProgressMode::Terminal && shown && !finished) {
        out << "\r\033[K" << lines;
        show();
        return;
    }
    out << lines << std::flush;
}

void ProgressLine::finish() {
    if (finished) {
        return;
    }
    // Set before drawing, so the destructor's call does nothing after an explicit finish(), and
    // later writeAbove() calls no longer redraw the line.
    finished = true;
    if (!shown) {
        return;
    }
    // Keeps the last draw and its closing newline together; show() alone would release the lock
    // between them.
    const auto turn = lockStandardError();
    show();
    if (mode == ProgressMode::Terminal) {
        out << '\n' << std::flush;
    }
}

void ProgressLine::show() {
    const double seconds = std::chrono::duration<double>(now() - start).count();
    const std::string text = describe(frames, seconds);
    const auto turn = lockStandardError();
    if (mode == ProgressMode::Terminal) {
        // Back to the start of the line, then clear what a longer line left.
        out << '\r' << text << "\033[K" << std::flush;
    } else {
        out << text << '\n' << std::flush;
    }
    shown = true;
}

// The lambda reads finished through this. Members are destroyed in reverse order of declaration,
// so line, whose destructor may draw once more, must stay declared after finished.
BatchProgress::BatchProgress(std::ostream& out, ProgressMode mode, std::size_t inputs, ProgressLine::Now now)
    : line(
          out, mode,
          // Read under the mutex: the line is only drawn from the calls below.
          [this, inputs](std::int64_t frames, double seconds) {
              return inputsProgressText(finished, inputs, frames, seconds);
          },
          std::move(now)) {}

void BatchProgress::frameDone() {
    const std::lock_guard<std::mutex> lock(mutex);
    line.frameDone();
}

void BatchProgress::inputFinished() {
    const std::lock_guard<std::mutex> lock(mutex);
    // Nothing is drawn here; the new count appears with the next draw.
    ++finished;
}

void BatchProgress::reportError(const std::string& text) {
    // The message is formatted into a local stream first, so the standard error lock taken by
    // demo::reportError is released again before the mutex is acquired. The local hides the member
    // of the same name, hence this->line below.
    std::ostringstream line;
    demo::reportError(text, line);
    const std::lock_guard<std::mutex> lock(mutex);
    this->line.writeAbove(line.str());
}

void BatchProgress::finish() {
    const std::lock_guard<std::mutex> lock(mutex);
    line.finish();
}

}  // namespace demo
