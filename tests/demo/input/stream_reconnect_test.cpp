// Reopening a stream that stopped: the backoff, the attempt lines, and the
// outcome, with a real video file standing in for the stream's server.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "demo/demo_options.hpp"
#include "demo/input/stream_reconnect.hpp"
#include "scratch_dir.hpp"

namespace {

using std::chrono::milliseconds;

// The delay is 1000 ms doubled once for each attempt after the first, so attempt 5 waits 16000.
// Attempt 6 would come to 32000 and is the first one the cap cuts to 30000. Attempt 1000 is far
// past the point where plain doubling would overflow, and must still give the cap.
TEST(ReconnectDelay, DoublesFromOneSecondUpToThirty) {
    const std::vector<std::pair<int, long>> table = {{1, 1000},  {2, 2000},  {3, 4000},  {4, 8000},
                                                     {5, 16000}, {6, 30000}, {7, 30000}, {1000, 30000}};
    for (const auto& [attempt, delay] : table) {
        EXPECT_EQ(demo::reconnectDelay(attempt).count(), delay) << attempt;
    }
}

// Puts a program name in slot 0, where argv has it, so the tests list only the arguments. The
// vector is taken by value, so the insert stays local.
demo::CommandLine parse(std::vector<const char*> args) {
    args.insert(args.begin(), "pose_demo");
    return demo::parseCommandLine(static_cast<int>(args.size()), args.data(), nullptr);
}

TEST(ReconnectOption, AttemptsForStreamsOnly) {
    EXPECT_EQ(parse({"rtsp://cam/live"}).options.reconnect, -1);  // the default
    const demo::CommandLine line = parse({"--reconnect", "0", "http://127.0.0.1:8080/a.ts"});
    EXPECT_EQ(line.options.reconnect, 0);
    EXPECT_TRUE(line.warnings.empty());
    EXPECT_EQ(parse({"--reconnect", "100", "rtsp://cam/live"}).options.reconnect, 100);
    // 0 and 100 are accepted above, so -1 and 101 are the nearest values outside the range. The
    // option holds -1 by default, yet it cannot be asked for on the command line.
    for (const char* bad : {"-1", "101", "many"}) {
        EXPECT_THROW(parse({"--reconnect", bad, "rtsp://cam/live"}), demo::UsageError) << bad;
    }
    // Files and cameras keep their rules; the option is pointed out as unused.
    for (const std::vector<const char*>& args : std::vector<std::vector<const char*>>{
             {"--reconnect", "3", "clip.mp4"}, {"--reconnect", "3"}, {"--reconnect", "3", "--image", "a.png"}}) {
        const demo::CommandLine unused = parse(args);
        ASSERT_EQ(unused.warnings.size(), 1u);
        EXPECT_NE(unused.warnings[0].find("--reconnect has no effect"), std::string::npos);
    }
}

// Runs StreamReconnect without a server or real waiting. The callbacks made by reconnect() count
// the opens and record the waits in this object, and the messages go to `report`, so a test calls
// reopen and then compares these. The callbacks hold `this`, so they must not be used after the
// fixture is gone.
class Reopen : public ::testing::Test {
protected:
    void SetUp() override {
        clip = scratch.file("clip.avi");
        cv::VideoWriter writer(clip, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(32, 24));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 2; ++i) {
            writer.write(cv::Mat(24, 32, CV_8UC3, cv::Scalar(0, 100, 200)));
        }
        // Finishes the file, so that a capture opening it later finds both frames.
        writer.release();
    }

    // The server comes back at attempt `back` (0: never); waits are recorded, never slept.
    demo::StreamReconnect reconnect(int attempts, int back, bool interrupted = false) {
        return demo::StreamReconnect(
            source, attempts, report,
            [this, back](demo::ImageProvider& provider) {
                // Counted before the comparison, so the first open is number 1. With back = 3,
                // opens 1 and 2 go to a file that does not exist and fail, and open 3 gets the
                // clip.
                ++opens;
                return provider.capture.open(back != 0 && opens >= back ? clip : scratch.file("missing.avi"));
            },
            [this, interrupted](milliseconds delay) {
                // Recorded before the result is given, so an interrupted wait is listed too.
                waits.push_back(delay.count());
                return !interrupted;
            });
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(report.str());
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    pose_test::ScratchDir scratch;
    std::string clip;
    // The address shows up in the expected messages, while the open callback uses local files, so
    // no server is needed.
    demo::FrameSource source{demo::FrameSource::Kind::VideoFile, 0, "rtsp://cam.local/live"};
    std::ostringstream report;
    std::vector<long> waits;
    int opens = 0;
    demo::ImageProvider provider;
    cv::Mat frame;
};

TEST_F(Reopen, ComesBackOnTheThirdAttemptWithItsFirstFrame) {
    demo::StreamReconnect stream = reconnect(4, 3);
    ASSERT_TRUE(stream.reopen(provider, 120, frame));
    EXPECT_EQ(frame.size(), cv::Size(32, 24));
    // Each attempt is preceded by its own wait, the first one included: two failed opens and one
    // good one make three waits.
    EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000}));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "pose_demo: warning: rtsp://cam.local/live stopped delivering frames after 120 frames "
                           "(stalled or closed)",
                           "pose_demo: rtsp://cam.local/live: reconnect attempt 1 of 4 in 1 s",
                           "pose_demo: rtsp://cam.local/live: reconnect attempt 2 of 4 in 2 s",
                           "pose_demo: rtsp://cam.local/live: reconnect attempt 3 of 4 in 4 s",
                           "pose_demo: rtsp://cam.local/live: reconnected, frames continue",
                       }));
}

TEST_F(Reopen, EveryOutageGetsTheFullNumberOfAttempts) {
    demo::StreamReconnect stream = reconnect(2, 2);
    ASSERT_TRUE(stream.reopen(provider, 10, frame));
    // Takes the server down again. Left at 2, the counter would let the first attempt of the
    // second outage succeed, and the last 2000 would be missing from the waits.
    opens = 0;
    ASSERT_TRUE(stream.reopen(provider, 20, frame));
    EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 1000, 2000}));
}

TEST_F(Reopen, SpentAfterTheLastAttempt) {
    demo::StreamReconnect stream = reconnect(3, 0);
    EXPECT_FALSE(stream.reopen(provider, 5, frame));
    EXPECT_EQ(opens, 3);
    EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000}));
    // The warning that the stream stopped and one line for each of the three attempts.
    EXPECT_EQ(lines().size(), 4u);
    EXPECT_FALSE(provider.capture.isOpened());
}

TEST_F(Reopen, ASignalDuringTheWaitEndsAtOnce) {
    // The server would be back at attempt 1, so an open count of 0 shows that the interrupted wait
    // ended the reopening, not a failed open.
    demo::StreamReconnect stream = reconnect(4, 1, true);
    EXPECT_FALSE(stream.reopen(provider, 5, frame));
    EXPECT_EQ(opens, 0);
    EXPECT_EQ(waits.size(), 1u);
}

// A server that accepts but sends nothing decodable counts as a failed attempt.
TEST_F(Reopen, AnOpenWithoutAFrameIsAFailedAttempt) {
    const std::string empty = scratch.file("empty.avi");
    { cv::VideoWriter writer(empty, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(32, 24)); }
    demo::StreamReconnect stream(
        source, 2, report,
        [&](demo::ImageProvider& p) {
            ++opens;
            // Reports success whatever the capture says, so the attempt can fail only because no
            // frame arrives.
            return p.capture.open(empty) || true;
        },
        [](milliseconds) { return true; });
    EXPECT_FALSE(stream.reopen(provider, 5, frame));
    EXPECT_EQ(opens, 2);
    EXPECT_TRUE(frame.empty());
}

}  // namespace
