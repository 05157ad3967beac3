#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "demo/input/live_frame_reader.hpp"
#include "scripted_reads.hpp"

namespace {

// A live source under the test's control: read number n gives frame n, fails
// where the script says; reads go through a gate the source closes at the end.
class ScriptedSource {
public:
    explicit ScriptedSource(std::vector<int> failing = {}) : failing(std::move(failing)) {}
    // Unblocks a read left waiting, so the reader can stop.
    ~ScriptedSource() { close(); }

    bool read(cv::Mat& frame) {
        const int n = gate.enter();
        if (n == 0 || std::find(failing.begin(), failing.end(), n) != failing.end()) {
            return false;
        }
        frame = reader_test::numberedFrame(n);
        return true;
    }
    void allow(int reads) { gate.allow(reads); }
    void waitForCall(int n) { gate.waitForCall(n); }
    void close() { gate.close(); }

private:
    std::vector<int> failing;
    reader_test::ReadGate gate{0};
};

using reader_test::frameNumber;

TEST(LiveFrameReader, HandsOverTheNewestFrameAndCountsThoseItPassedOver) {
    ScriptedSource source;
    demo::LiveFrameReader reader([&source](cv::Mat& frame) { return source.read(frame); });
    // Unblocks the source before the reader waits for its thread, even when an assertion returns early.
    const std::shared_ptr<void> closeFirst(nullptr, [&source](void*) { source.close(); });
    cv::Mat frame;

    source.allow(5);
    source.waitForCall(6);
    ASSERT_TRUE(reader.next(frame));
    EXPECT_EQ(frameNumber(frame), 5) << "a slow pass gets the newest frame, not the oldest";
    EXPECT_EQ(reader.dropped(), 4);

    source.allow(6);
    source.waitForCall(7);
    ASSERT_TRUE(reader.next(frame));
    EXPECT_EQ(frameNumber(frame), 6);
    EXPECT_EQ(reader.dropped(), 4) << "a frame taken in time is not dropped";

    source.allow(9);
    source.waitForCall(10);
    ASSERT_TRUE(reader.next(frame));
    EXPECT_EQ(frameNumber(frame), 9);
    EXPECT_EQ(reader.dropped(), 6);
}

// The loop counts failures in a row to decide that a camera stopped: none may be lost.
TEST(LiveFrameReader, EveryFailedReadReachesTheCallerInOrder) {
    ScriptedSource source({2, 3});
    demo::LiveFrameReader reader([&source](cv::Mat& frame) { return source.read(frame); });
    const std::shared_ptr<void> closeFirst(nullptr, [&source](void*) { source.close(); });
    source.allow(4);
    std::vector<int> seen;  // 0 for a failed read
    cv::Mat frame;
    while (seen.empty() || seen.back() != 4) {
        seen.push_back(reader.next(frame) ? frameNumber(frame) : 0);
        if (seen.back() == 0) {
            EXPECT_TRUE(frame.empty());
        }
    }
    std::vector<int> expected = {0, 0, 4};
    if (seen.size() == 4) {
        expected.insert(expected.begin(), 1);  // frame 1 was taken before the failure replaced it
    }
    EXPECT_EQ(seen, expected);
}

TEST(LiveFrameReader, StopsWhileTheSourceKeepsDelivering) {
    ScriptedSource source;
    source.allow(1000000);
    {
        demo::LiveFrameReader reader([&source](cv::Mat& frame) { return source.read(frame); });
        cv::Mat frame;
        ASSERT_TRUE(reader.next(frame));
    }  // must not hang
    SUCCEED();
}

TEST(LiveSource, CamerasAndNetworkStreamsAreLiveFilesAreNot) {
    using Kind = demo::FrameSource::Kind;
    EXPECT_TRUE(demo::isLiveSource({Kind::Camera, 0, ""}));
    EXPECT_TRUE(demo::isLiveSource({Kind::VideoFile, 0, "rtsp://camera.local/stream"}));
    EXPECT_TRUE(demo::isLiveSource({Kind::VideoFile, 0, "http://127.0.0.1:8080/feed.mjpg"}));
    EXPECT_FALSE(demo::isLiveSource({Kind::VideoFile, 0, "clips/walk.mp4"}));
    EXPECT_FALSE(demo::isLiveSource({Kind::StillImage, 0, "photo.png"}));
}

}  // namespace
