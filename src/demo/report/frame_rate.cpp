#include "demo/report/frame_rate.hpp"

#include <utility>

namespace demo {

namespace {
constexpr std::int64_t kFramesPerMeasurement = 25;
}

RateMeter::RateMeter(Now clock) : now(std::move(clock)), start(now()) {}

void RateMeter::frameDone() {
    ++count;
    // Over the frames so far until the first 25 are done, so a rate shows from the start.
    const bool first = count < kFramesPerMeasurement;
    if (!first && count % kFramesPerMeasurement != 0) {
        return;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count();
    // Under a millisecond, or a clock set back, gives no meaningful rate
    // (infinite or negative): keep the last one.
    if (elapsed > 0) {
        const std::int64_t frames = first ? count : kFramesPerMeasurement;
        measured = static_cast<double>(frames) * 1000.0 / static_cast<double>(elapsed);
    }
    if (!first) {
        start = now();
    }
}

}  // namespace demo
