/*
 * Collects durations per stage and turns them into the text report of a run. A StageTimer reads
 * the steady clock when built and hands the elapsed milliseconds to record when destroyed; record
 * appends them to that stage's vector under the mutex. report walks the vectors in enum order,
 * then adds the lines on runs, frames in flight, dropped frames and memory. Only record takes the
 * lock, so reading or merging a profile belongs after its recording threads have finished.
 */
#include "demo/report/stage_profile.hpp"

#include <algorithm>
#include <fstream>
#include <numeric>
#include <sstream>

#include <sys/resource.h>

#include <boost/format.hpp>

namespace demo {

namespace {

std::size_t indexOf(Stage stage) { return static_cast<std::size_t>(stage); }

// Works on its own copy, because nth_element reorders the values and the caller's samples must
// keep their order. The list must not be empty; report skips empty stages before calling this.
double median(std::vector<double> values) {
    const std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    const double upper = values[middle];
    if (values.size() % 2 != 0) {
        return upper;
    }
    // nth_element left nothing larger than upper in front of middle, so the largest value there is
    // the lower of the two middle ones. For {4, 1, 3, 2}, middle is 2, upper 3 and lower 2, which
    // gives 2.5.
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle));
    return (lower + upper) / 2.0;
}

long vmHighWaterMarkKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Searching backwards from position 0 can match only at the start of the line. The prefix
        // is 6 characters long, and the extraction skips the blanks after it and stops before the
        // unit.
        if (line.rfind("VmHWM:", 0) == 0) {
            std::istringstream fields(line.substr(6));
            long kib = -1;
            if (fields >> kib) {
                return kib;
            }
        }
    }
    return -1;
}

}  // namespace

const char* stageName(Stage stage) {
    // The order must follow the Stage enumerators, since the enum value is the index.
    static const char* const names[kStageCount] = {"capture", "resize", "cnn",    "assembly",
                                                   "drawing", "window", "output", "total"};
    return names[indexOf(stage)];
}

void StageProfile::record(Stage stage, double milliseconds) {
    const std::lock_guard<std::mutex> lock(recording);
    durations[indexOf(stage)].push_back(milliseconds);
}

void StageProfile::recordRun(std::int64_t frames, double wallMilliseconds) {
    runFrames += frames;
    runMilliseconds += wallMilliseconds;
}

void StageProfile::recordDropped(std::int64_t frames) {
    // Set even when frames is 0, so a live run that lost nothing still reports "dropped frames:
    // 0".
    live = true;
    droppedFrames += frames;
}

void StageProfile::addStages(const StageProfile& other) {
    for (std::size_t i = 0; i < kStageCount; ++i) {
        durations[i].insert(durations[i].end(), other.durations[i].begin(), other.durations[i].end());
    }
    live = live || other.live;
    droppedFrames += other.droppedFrames;
}

const std::vector<double>& StageProfile::samples(Stage stage) const { return durations[indexOf(stage)]; }

std::string StageProfile::report() const {
    const std::vector<double>& totals = samples(Stage::Total);
    const double totalSum = std::accumulate(totals.begin(), totals.end(), 0.0);
    std::ostringstream out;
    out << boost::format("%-10s %8s %10s %10s %7s\n") % "stage" % "count" % "mean ms" % "median ms" % "share";
    for (std::size_t i = 0; i < kStageCount; ++i) {
        const auto stage = static_cast<Stage>(i);
        const std::vector<double>& values = durations[i];
        if (values.empty()) {
            out << boost::format("%-10s %8d %10s %10s %7s\n") % stageName(stage) % 0 % "-" % "-" % "-";
            continue;
        }
        const double sum = std::accumulate(values.begin(), values.end(), 0.0);
        // A stage that took 30 ms of a 120 ms total shows 25.0%. Without any Total samples the
        // share is 0 instead of a division by zero.
        const double share = totalSum > 0.0 ? 100.0 * sum / totalSum : 0.0;
        out << boost::format("%-10s %8d %10.2f %10.2f %6.1f%%\n") % stageName(stage) % values.size() %
                   (sum / static_cast<double>(values.size())) % median(values) % share;
    }
    if (runFrames > 0 && runMilliseconds > 0.0) {
        // 50 frames in 2000 ms print as 2.00 s, 40.00 ms per frame and 25.0 frames per second.
        out << boost::format("frames: %d in %.2f s, wall time per frame %.2f ms, %.1f frames per second\n") %
                   runFrames % (runMilliseconds / 1000.0) % (runMilliseconds / static_cast<double>(runFrames)) %
                   (1000.0 * static_cast<double>(runFrames) / runMilliseconds);
    }
    if (framesInFlight > 1) {
        out << "frames in the network at once: " << framesInFlight
            << " (resize and cnn are each frame's own time; shares add up to more than 100%)\n";
    }
    if (live) {
        out << "dropped frames: " << droppedFrames << "\n";
    }
    const long peak = peakResidentKiB();
    if (peak >= 0) {
        out << boost::format("peak resident memory: %.1f MiB\n") % (static_cast<double>(peak) / 1024.0);
    } else {
        out << "peak resident memory: unknown\n";
    }
    return out.str();
}

StageTimer::StageTimer(StageProfile& profile, Stage stage)
    : profile(profile), stage(stage), start(std::chrono::steady_clock::now()) {}

StageTimer::~StageTimer() {
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    profile.record(stage, elapsed.count());
}

long peakResidentKiB() {
    const long fromStatus = vmHighWaterMarkKiB();
    if (fromStatus >= 0) {
        return fromStatus;
    }
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0 && usage.ru_maxrss > 0) {
        return usage.ru_maxrss;  // KiB on Linux
    }
    return -1;
}

}  // namespace demo
