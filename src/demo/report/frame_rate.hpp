#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace demo {

// The display rate: over the frames so far while fewer than 25 are done
// (the clock read at every frame), then the mean over each run of 25 frames
// (the clock read only on every 25th frame).
class RateMeter {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit RateMeter(Now now = &Clock::now);

    void frameDone();
    // 0 until the first frame is done.
    double rate() const { return measured; }
    std::int64_t frames() const { return count; }

private:
    Now now;
    Clock::time_point start;
    double measured = 0.0;
    std::int64_t count = 0;
};

}  // namespace demo
