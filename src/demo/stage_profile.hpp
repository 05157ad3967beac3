#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace demo {

enum class Stage { Capture, Resize, Cnn, Assembly, Drawing, Total };
constexpr std::size_t kStageCount = 6;

const char* stageName(Stage stage);

// Per-stage durations of the run, for the --profile report.
class StageProfile {
public:
    void record(Stage stage, double milliseconds);
    const std::vector<double>& samples(Stage stage) const;

    // A table of count, mean, median (ms) and share of total per stage, then
    // the peak resident memory.
    std::string report() const;

private:
    std::array<std::vector<double>, kStageCount> durations;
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
