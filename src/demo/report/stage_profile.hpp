#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace demo {

// Window: polling the keyboard and showing the picture (the window's events,
// its repainting among them, are handled in the poll).
// Output: writing the video and the JSON line, or handing them to the writer thread.
enum class Stage { Capture, Resize, Cnn, Assembly, Drawing, Window, Output, Total };
constexpr std::size_t kStageCount = 8;

const char* stageName(Stage stage);

// Per-stage durations of the run, for the --profile report.
class StageProfile {
public:
    // Safe from several threads at once (the network may run ahead of the loop).
    void record(Stage stage, double milliseconds);
    // The network ran on this many frames at once: the resize and cnn times
    // are then each frame's own, and the shares add up to more than 100%.
    void recordFramesInFlight(int frames) { framesInFlight = frames; }
    const std::vector<double>& samples(Stage stage) const;

    // One run of the frame loop: frames done in wallMilliseconds, from its
    // first read to its last finished frame. Runs add up.
    void recordRun(std::int64_t frames, double wallMilliseconds);
    // Frames a live source delivered that were never processed (newer ones came first).
    void recordDropped(std::int64_t frames);
    std::int64_t dropped() const { return droppedFrames; }
    // Adds other's stage durations and dropped frames, not its runs: runs of
    // workers side by side overlap, so the caller records their common run.
    void addStages(const StageProfile& other);

    // A table of count, mean, median (ms) and share of total per stage; the
    // frames, wall time per frame and frames per second the runs achieved;
    // the dropped frames when a live source was read; the peak resident memory.
    std::string report() const;

private:
    std::mutex recording;
    std::array<std::vector<double>, kStageCount> durations;
    int framesInFlight = 1;
    std::int64_t runFrames = 0;
    double runMilliseconds = 0.0;
    bool live = false;
    std::int64_t droppedFrames = 0;
};

// Records the time from construction to destruction under one stage.
class StageTimer {
public:
    StageTimer(StageProfile& profile, Stage stage);
    ~StageTimer();
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    StageProfile& profile;
    Stage stage;
    std::chrono::steady_clock::time_point start;
};

// Peak resident set size in KiB (VmHWM, else getrusage), or -1 when unknown.
long peakResidentKiB();

}  // namespace demo
