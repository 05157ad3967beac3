/*
 * Checks that demo::FileFrameReader, which calls a read function ahead of its caller, hands frames
 * over in order and holds no more than its capacity. Most tests give it a scripted file whose
 * numbered reads show how far ahead it has gone, when it stops and what happens when a read
 * throws. The last test compares it with a plain serial read of a real clip. The read function
 * refers to objects of the test, so these are declared before the reader and outlive it.
 */
#include "demo/input/file_frame_reader.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "demo/input/frame_source.hpp"
#include "scripted_reads.hpp"
#include "shared_paths.hpp"

namespace {

// A file under the test's control: read number n gives frame n at position n,
// ends after `frames` and throws at `throwAt`; reads go through a gate.
class ScriptedFile {
public:
    // Reads are counted from 1, so the default throwAt of 0 matches none of them.
    ScriptedFile(int frames, int throwAt = 0) : frames(frames), throwAt(throwAt) {}

    bool read(cv::Mat& frame, demo::FrameNote& note) {
        const int n = gate.enter();
        if (n == throwAt) {
            throw std::runtime_error("decoder failed");
        }
        // The position is set before the end is checked, so the read that finds the end reports
        // one as well.
        note.nextPosition = n;
        if (n > frames) {
            return false;
        }
        frame = reader_test::numberedFrame(n);
        return true;
    }
    void allow(int reads) { gate.allow(reads); }
    int started() { return gate.started(); }
    void waitForCall(int n) { gate.waitForCall(n); }

private:
    const int frames;
    const int throwAt;
    reader_test::ReadGate gate{1000};
};

using reader_test::frameNumber;

TEST(FileFrameReader, ReadsAheadNoFurtherThanItsCapacity) {
    ScriptedFile file(10);
    demo::FileFrameReader reader([&file](cv::Mat& frame, demo::FrameNote& note) { return file.read(frame, note); }, 2);
    file.waitForCall(2);
    // Blocked on a full queue, it must not start a third read; give it the chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(file.started(), 2);
    cv::Mat frame;
    demo::FrameNote note;
    // Taking a frame frees a place in the queue, which is what lets the third read start.
    ASSERT_TRUE(reader.next(frame, note));
    EXPECT_EQ(frameNumber(frame), 1);
    file.waitForCall(3);
    reader.stop();  // with a full queue again: returns instead of waiting for a taker
}

TEST(FileFrameReader, HandsOverEveryFrameInOrderThenTheEndAndReadsNoFurther) {
    ScriptedFile file(5);
    demo::FileFrameReader reader([&file](cv::Mat& frame, demo::FrameNote& note) { return file.read(frame, note); }, 1);
    cv::Mat frame;
    demo::FrameNote note;
    for (int n = 1; n <= 5; ++n) {
        ASSERT_TRUE(reader.next(frame, note));
        EXPECT_EQ(frameNumber(frame), n);
        // The reader may already be further on in the file, so the position has to travel with its
        // frame instead of being asked for at this point.
        EXPECT_EQ(note.nextPosition, n) << "each frame comes with the position read right after it";
    }
    EXPECT_FALSE(reader.next(frame, note));
    // The frame is emptied at the end, so the previous picture cannot be mistaken for a new one.
    EXPECT_TRUE(frame.empty());
    EXPECT_FALSE(reader.next(frame, note)) << "the end stays the end";
    // Five reads gave frames and the sixth found the end. The two calls to next after that caused
    // no further read.
    EXPECT_EQ(file.started(), 6) << "nothing is read past the end";
}

TEST(FileFrameReader, AFailedReadIsRethrownOnTheCallersThreadAfterTheFramesBeforeIt) {
    // Read 3 throws. With room for two frames the reader can run into it before the caller has
    // taken any, yet frames 1 and 2 must still come out first.
    ScriptedFile file(10, 3);
    demo::FileFrameReader reader([&file](cv::Mat& frame, demo::FrameNote& note) { return file.read(frame, note); }, 2);
    cv::Mat frame;
    demo::FrameNote note;
    ASSERT_TRUE(reader.next(frame, note));
    ASSERT_TRUE(reader.next(frame, note));
    EXPECT_EQ(frameNumber(frame), 2);
    EXPECT_THROW(reader.next(frame, note), std::runtime_error);
}

// On a real file the frames and positions are those of a plain serial read.
TEST(FileFrameReader, GivesTheFramesAndPositionsOfASerialRead) {
    const std::string path = pose_test::mediaPath("clip_store_aisle_3p.mp4");
    // Two providers, because each capture has a single read position and the reader moves its own
    // ahead at its own pace.
    demo::ImageProvider serial;
    demo::ImageProvider ahead;
    demo::openSource(serial, {demo::FrameSource::Kind::VideoFile, 0, path});
    demo::openSource(ahead, {demo::FrameSource::Kind::VideoFile, 0, path});
    demo::FileFrameReader reader(
        [&ahead](cv::Mat& frame, demo::FrameNote& note) {
            const bool ok = demo::readFrame(ahead, frame);
            // Asked for inside the read function, directly after the frame. By the time the caller
            // takes the frame, the capture may have moved on.
            note.nextPosition = ahead.capture.get(cv::CAP_PROP_POS_FRAMES);
            return ok;
        },
        2);
    int frames = 0;
    cv::Mat expected;
    cv::Mat frame;
    demo::FrameNote note;
    while (demo::readFrame(serial, expected)) {
        ASSERT_TRUE(reader.next(frame, note)) << "frame " << frames;
        ASSERT_EQ(cv::norm(frame, expected, cv::NORM_INF), 0.0) << "frame " << frames;
        EXPECT_EQ(note.nextPosition, serial.capture.get(cv::CAP_PROP_POS_FRAMES)) << "frame " << frames;
        ++frames;
    }
    EXPECT_FALSE(reader.next(frame, note));
    // The loop runs as long as the serial read does, so without this count a clip that gave no
    // frames would pass.
    EXPECT_EQ(frames, 67);
}

}  // namespace
