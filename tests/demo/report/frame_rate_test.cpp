#include <chrono>

#include <gtest/gtest.h>

#include "demo/report/frame_rate.hpp"

namespace {

using Clock = demo::RateMeter::Clock;

// A clock that moves on by a fixed step at every reading, counting the readings.
struct SteppingClock {
    Clock::time_point now{};
    std::chrono::milliseconds step;
    int readings = 0;
    Clock::time_point read() {
        ++readings;
        now += step;
        return now;
    }
};

// Frames of 40 ms give 25 frames per second from the first frame on; from frame 25 the rate is
// the mean of each run of 25 frames and changes only then, reading the clock twice per run.
TEST(RateMeter, FromTheFirstFrameThenEvery25Frames) {
    Clock::time_point time{};
    int readings = 0;
    demo::RateMeter meter([&] {
        ++readings;
        return time;
    });
    EXPECT_EQ(meter.rate(), 0.0) << "no rate before the first frame";
    for (int frame = 1; frame <= 25; ++frame) {
        time += std::chrono::milliseconds(40);
        meter.frameDone();
        EXPECT_DOUBLE_EQ(meter.rate(), 25.0) << "frame " << frame;
    }
    EXPECT_EQ(readings, 1 + 25 + 1);
    for (int frame = 26; frame <= 50; ++frame) {
        time += std::chrono::milliseconds(20);
        meter.frameDone();
        EXPECT_DOUBLE_EQ(meter.rate(), frame < 50 ? 25.0 : 50.0) << "frame " << frame;
    }
    EXPECT_EQ(readings, 1 + 25 + 1 + 2);
    EXPECT_EQ(meter.frames(), 50);
}

// A slow first frame (the network's warm-up) shows in the early rate and fades as frames come.
TEST(RateMeter, EarlyRateIsOverTheFramesSoFar) {
    SteppingClock clock{{}, std::chrono::milliseconds(0)};
    demo::RateMeter meter([&clock] { return clock.read(); });
    const struct {
        int milliseconds;  // the frame takes
        double rate;       // shown after it
    } frames[] = {{500, 2.0}, {100, 2000.0 / 600.0}, {100, 3000.0 / 700.0}, {300, 4.0}};
    for (const auto& f : frames) {
        clock.now += std::chrono::milliseconds(f.milliseconds);
        meter.frameDone();
        EXPECT_DOUBLE_EQ(meter.rate(), f.rate);
    }
}

// Within one millisecond, or with a clock set back, there is no sensible rate.
TEST(RateMeter, KeepsTheLastRateWhenNoTimeHasPassed) {
    SteppingClock clock{{}, std::chrono::milliseconds(0)};
    demo::RateMeter meter([&clock] { return clock.read(); });
    for (int frame = 0; frame < 25; ++frame) {
        meter.frameDone();
    }
    EXPECT_EQ(meter.rate(), 0.0);
    // Each reading is now 100 ms earlier than the one before, so the elapsed time is negative.
    clock.step = std::chrono::milliseconds(-100);
    for (int frame = 0; frame < 25; ++frame) {
        meter.frameDone();
    }
    EXPECT_EQ(meter.rate(), 0.0);
}

}  // namespace
