/*
 * Drives a rate meter with an injected clock, so the expected frame rates are exact and no test
 * has to wait. The clock moves on at each reading, which makes the number of readings matter as
 * much as their values: one when the meter is built, then two at each 25th frame.
 */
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

TEST(RateMeter, MeasuresEvery25FramesOnly) {
    SteppingClock clock{{}, std::chrono::milliseconds(500)};
    demo::RateMeter meter([&clock] { return clock.read(); });
    ASSERT_EQ(clock.readings, 1);
    for (int frame = 1; frame <= 24; ++frame) {
        meter.frameDone();
        EXPECT_EQ(meter.rate(), 0.0) << "no rate before frame 25";
    }
    meter.frameDone();
    EXPECT_EQ(clock.readings, 3) << "read once to measure and once to restart";
    EXPECT_DOUBLE_EQ(meter.rate(), 25000.0 / 500.0);
    // The restart reading fell at 1500 ms, so the one at frame 50 falls at 2500 ms: 25 frames in
    // 1000 ms.
    clock.step = std::chrono::milliseconds(1000);
    for (int frame = 26; frame <= 49; ++frame) {
        meter.frameDone();
        EXPECT_DOUBLE_EQ(meter.rate(), 50.0) << "the shown value changes only every 25 frames";
    }
    meter.frameDone();
    EXPECT_DOUBLE_EQ(meter.rate(), 25.0);
    EXPECT_EQ(meter.frames(), 50);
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
