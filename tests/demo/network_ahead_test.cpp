/*
 * Checks that a stage run ahead of time on queued frames gives each frame its own result. Frames
 * go in with start and come out with take, oldest first, and take fills a Context with what the
 * stage left there. The stage used here writes the frame's number as its result, so a mixed-up
 * result shows as a wrong number. The last tests cover a stage that throws, clear, and destruction
 * with results left untaken.
 */
#include "demo/network_ahead.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vurko/model/context_keys.hpp"

namespace {

namespace context_key = velk::vurko::context_key;
using demo::NetworkAhead;
using velk::processing::Context;

// A frame whose pixels say which it is.
cv::Mat numbered(int number) { return cv::Mat(4, 4, CV_8UC1, cv::Scalar(number)); }

// Stands in for the network: leaves the frame's number as the scale, after a
// while that differs from frame to frame (so runs end out of order), and
// fails on frame 13.
void numberStage(Context& context) {
    const int number = velk::processing::get(context, context_key::image).at<unsigned char>(0, 0);
    // Frames 0 to 4 sleep 0, 2, 4, 1 and 3 ms, so frame 3 can finish before frame 2 when both run
    // at once.
    std::this_thread::sleep_for(std::chrono::milliseconds((number * 7) % 5));
    if (number == 13) {
        throw std::runtime_error("frame 13 failed");
    }
    velk::processing::put(context, context_key::scale, static_cast<float>(number));
}

// Returns the number the stage left for this frame, or -1 when take refuses it. The frames are
// numbered from 0, so -1 cannot be a result.
int takenNumber(NetworkAhead& ahead, const cv::Mat& frame) {
    Context context;
    if (!ahead.take(frame, context)) {
        return -1;
    }
    return static_cast<int>(velk::processing::get(context, context_key::scale));
}

TEST(NetworkAhead, EachFrameGetsItsOwnResultInOrder) {
    NetworkAhead ahead(2, numberStage);
    std::vector<cv::Mat> frames;
    for (int number = 0; number < 12; ++number) {
        // The growing vector moves its Mat headers while the pixel buffers stay where they are, so
        // a frame must still be recognised after its header has moved.
        frames.push_back(numbered(number));
        ahead.start(frames.back());
    }
    for (int number = 0; number < 12; ++number) {
        EXPECT_EQ(takenNumber(ahead, frames[static_cast<std::size_t>(number)]), number);
    }
}

TEST(NetworkAhead, AFrameNotStartedOrNotNextIsNotTaken) {
    NetworkAhead ahead(2, numberStage);
    const cv::Mat first = numbered(1), second = numbered(2);
    EXPECT_EQ(takenNumber(ahead, first), -1) << "nothing started";
    ahead.start(first);
    ahead.start(second);
    // A refused take must not use up anything: both frames are still taken below, in order.
    EXPECT_EQ(takenNumber(ahead, second), -1) << "not the oldest";
    EXPECT_EQ(takenNumber(ahead, numbered(1)), -1) << "same pixels, other frame";
    EXPECT_EQ(takenNumber(ahead, first), 1);
    EXPECT_EQ(takenNumber(ahead, second), 2);
}

TEST(NetworkAhead, AFailedRunThrowsForItsFrameOnly) {
    NetworkAhead ahead(2, numberStage);
    const cv::Mat failing = numbered(13), next = numbered(14);
    ahead.start(failing);
    ahead.start(next);
    Context context;
    try {
        // The stage's exception comes out here, in the caller, and the failed frame leaves the
        // queue; otherwise frame 14 would not be the oldest afterwards.
        ahead.take(failing, context);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "frame 13 failed");
    }
    EXPECT_EQ(takenNumber(ahead, next), 14);
}

TEST(NetworkAhead, ClearDropsWhatWasNotTaken) {
    std::atomic<int> runs{0};
    NetworkAhead ahead(1, [&runs](Context& context) {
        // Makes the stage much slower than the loop that starts the six frames, so some are still
        // waiting when clear is called.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++runs;
        numberStage(context);
    });
    std::vector<cv::Mat> frames;
    for (int number = 0; number < 6; ++number) {
        frames.push_back(numbered(number));
        ahead.start(frames.back());
    }
    ahead.clear();
    EXPECT_LT(runs.load(), 6) << "frames waiting are dropped, not run";
    // The exact count at the end, one more for frame 40, holds only if no earlier run is still
    // going once clear has returned: it would add to the counter later.
    const int runsAfterClear = runs.load();
    EXPECT_EQ(takenNumber(ahead, frames[0]), -1);
    const cv::Mat later = numbered(40);
    ahead.start(later);
    EXPECT_EQ(takenNumber(ahead, later), 40);
    EXPECT_EQ(runs.load(), runsAfterClear + 1);
}

TEST(NetworkAhead, EndsWithFramesStillWaiting) {
    std::vector<cv::Mat> frames;
    {
        // Declared after `frames`, in a block of its own, so the destructor runs while the frames
        // still exist. Frame 13 is among them, so an error nobody takes must not escape either.
        NetworkAhead ahead(2, numberStage);
        for (int number = 0; number < 20; ++number) {
            frames.push_back(numbered(number));
            ahead.start(frames.back());
        }
    }
    SUCCEED() << "the destructor returned";
}

}  // namespace
