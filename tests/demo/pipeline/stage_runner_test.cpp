#include "demo/pipeline/stage_runner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "demo/input/frame_source.hpp"
#include "scripted_reads.hpp"
#include "shared_paths.hpp"
#include "vurko/model/context_keys.hpp"

// The stages of the frame pipeline, driven with scripted sources, stand-in
// networks and writers whose timing the tests control.
namespace {

namespace context_key = velk::vurko::context_key;
using demo::FrameJob;
using demo::StageRunner;
using reader_test::frameNumber;
using reader_test::numberedFrame;

StageRunner::Settings settings(std::size_t limit, int threads = 1) {
    StageRunner::Settings result;
    result.limit = limit;
    result.threads = threads;
    return result;
}

// A file under the test's control: read number n gives frame n at position n,
// ends after `frames` and throws at `throwAt`; reads go through a gate.
class ScriptedFile {
public:
    ScriptedFile(int frames, int throwAt = 0) : frames(frames), throwAt(throwAt) {}

    bool read(FrameJob& job) {
        const int n = gate.enter();
        if (n == throwAt) {
            throw std::runtime_error("decoder failed");
        }
        job.note.nextPosition = n;
        if (n > frames) {
            return false;
        }
        job.frame = numberedFrame(n);
        return true;
    }
    StageRunner::Produce produce() {
        return [this](FrameJob& job) { return read(job); };
    }
    int started() { return gate.started(); }
    void waitForCall(int n) { gate.waitForCall(n); }

private:
    const int frames;
    const int throwAt;
    reader_test::ReadGate gate{1000};
};

TEST(FileSourceStage, ReadsAheadNoFurtherThanItsLimit) {
    ScriptedFile file(10);
    const auto reader = StageRunner::source(file.produce(), settings(2));
    file.waitForCall(2);
    // Blocked on a full stage, it must not start a third read; give it the chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(file.started(), 2);
    const StageRunner::Job job = reader->take();
    ASSERT_TRUE(job && job->read);
    EXPECT_EQ(frameNumber(job->frame), 1);
    EXPECT_EQ(job->sequence, 0);
    file.waitForCall(3);
    reader->stop();  // with a full stage again: returns instead of waiting for a taker
}

TEST(FileSourceStage, HandsOverEveryFrameInOrderThenTheEndAndReadsNoFurther) {
    ScriptedFile file(5);
    const auto reader = StageRunner::source(file.produce(), settings(1));
    for (int n = 1; n <= 5; ++n) {
        const StageRunner::Job job = reader->take();
        ASSERT_TRUE(job && job->read);
        EXPECT_EQ(frameNumber(job->frame), n);
        EXPECT_EQ(job->sequence, n - 1);
        EXPECT_EQ(job->note.nextPosition, n) << "each frame comes with the position read right after it";
    }
    const StageRunner::Job end = reader->take();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->read);
    EXPECT_TRUE(end->frame.empty());
    EXPECT_EQ(reader->take(), nullptr) << "the end stays the end";
    EXPECT_EQ(file.started(), 6) << "nothing is read past the end";
}

TEST(FileSourceStage, AFailedReadIsRethrownOnTheTakersThreadAfterTheFramesBeforeIt) {
    ScriptedFile file(10, 3);
    const auto reader = StageRunner::source(file.produce(), settings(2));
    ASSERT_TRUE(reader->take()->read);
    EXPECT_EQ(frameNumber(reader->take()->frame), 2);
    EXPECT_THROW(reader->take(), std::runtime_error);
    EXPECT_EQ(reader->take(), nullptr) << "a failed read is the last";
}

// On a real file the frames and positions are those of a plain serial read.
TEST(FileSourceStage, GivesTheFramesAndPositionsOfASerialRead) {
    const std::string path = pose_test::mediaPath("clip_store_aisle_3p.mp4");
    demo::ImageProvider serial;
    demo::ImageProvider ahead;
    demo::openSource(serial, {demo::FrameSource::Kind::VideoFile, 0, path});
    demo::openSource(ahead, {demo::FrameSource::Kind::VideoFile, 0, path});
    const auto reader = StageRunner::source(
        [&ahead](FrameJob& job) {
            const bool ok = demo::readFrame(ahead, job.frame);
            job.note.nextPosition = ahead.capture.get(cv::CAP_PROP_POS_FRAMES);
            return ok;
        },
        settings(2));
    int frames = 0;
    cv::Mat expected;
    while (demo::readFrame(serial, expected)) {
        const StageRunner::Job job = reader->take();
        ASSERT_TRUE(job && job->read) << "frame " << frames;
        ASSERT_EQ(cv::norm(job->frame, expected, cv::NORM_INF), 0.0) << "frame " << frames;
        EXPECT_EQ(job->note.nextPosition, serial.capture.get(cv::CAP_PROP_POS_FRAMES)) << "frame " << frames;
        ++frames;
    }
    EXPECT_FALSE(reader->take()->read);
    EXPECT_EQ(frames, 67);
}

// A live source under the test's control: read number n gives frame n, fails
// where the script says; reads go through a gate the source closes at the end.
class ScriptedLiveSource {
public:
    explicit ScriptedLiveSource(std::vector<int> failing = {}) : failing(std::move(failing)) {}
    // Unblocks a read left waiting, so the reader can stop.
    ~ScriptedLiveSource() { close(); }

    StageRunner::Produce produce() {
        return [this](FrameJob& job) {
            const int n = gate.enter();
            if (n == 0 || std::find(failing.begin(), failing.end(), n) != failing.end()) {
                return false;
            }
            job.frame = numberedFrame(n);
            return true;
        };
    }
    void allow(int reads) { gate.allow(reads); }
    void waitForCall(int n) { gate.waitForCall(n); }
    void close() { gate.close(); }

private:
    std::vector<int> failing;
    reader_test::ReadGate gate{0};
};

std::unique_ptr<StageRunner> liveReader(ScriptedLiveSource& source) {
    StageRunner::Settings newest;
    newest.keep = StageRunner::Keep::Newest;
    return StageRunner::source(source.produce(), newest);
}

TEST(LiveSourceStage, HandsOverTheNewestFrameAndCountsThoseItPassedOver) {
    ScriptedLiveSource source;
    const auto reader = liveReader(source);
    // Unblocks the source before the reader waits for its thread, even when an assertion returns early.
    const std::shared_ptr<void> closeFirst(nullptr, [&source](void*) { source.close(); });

    struct Step {
        int allowed;  // reads the source gives before it blocks
        int newest;   // the frame then taken
        int dropped;  // frames passed over so far
    };
    for (const Step step : {Step{5, 5, 4}, Step{6, 6, 4}, Step{9, 9, 6}}) {
        source.allow(step.allowed);
        source.waitForCall(step.allowed + 1);
        const StageRunner::Job job = reader->take();
        ASSERT_TRUE(job && job->read);
        EXPECT_EQ(frameNumber(job->frame), step.newest) << "a slow pass gets the newest frame, not the oldest";
        EXPECT_EQ(reader->dropped(), step.dropped) << "after frame " << step.newest;
    }
}

// The loop counts failures in a row to decide that a camera stopped: none may be lost.
TEST(LiveSourceStage, EveryFailedReadReachesTheTakerInOrder) {
    ScriptedLiveSource source({2, 3});
    const auto reader = liveReader(source);
    const std::shared_ptr<void> closeFirst(nullptr, [&source](void*) { source.close(); });
    source.allow(4);
    std::vector<int> seen;  // 0 for a failed read
    while (seen.empty() || seen.back() != 4) {
        const StageRunner::Job job = reader->take();
        ASSERT_TRUE(job);
        seen.push_back(job->read ? frameNumber(job->frame) : 0);
        if (!job->read) {
            EXPECT_TRUE(job->frame.empty());
        }
    }
    std::vector<int> expected = {0, 0, 4};
    if (seen.size() == 4) {
        expected.insert(expected.begin(), 1);  // frame 1 was taken before the failure replaced it
    }
    EXPECT_EQ(seen, expected);
}

TEST(LiveSourceStage, StopsWhileTheSourceKeepsDelivering) {
    ScriptedLiveSource source;
    source.allow(1000000);
    {
        const auto reader = liveReader(source);
        ASSERT_TRUE(reader->take()->read);
    }  // must not hang
    SUCCEED();
}

StageRunner::Job jobWithFrame(int number) {
    auto job = std::make_shared<FrameJob>();
    job->sequence = number;
    job->read = true;
    job->frame = numberedFrame(number);
    velk::processing::put(job->result, context_key::image, job->frame);
    return job;
}

// The writing stage: nobody takes its jobs, its first failure reaches the giver.
std::unique_ptr<StageRunner> writer(StageRunner::Work work, std::size_t limit) {
    StageRunner::Settings writing = settings(limit);
    writing.taken = false;
    return StageRunner::stage(std::move(work), writing);
}

TEST(WritingStage, WritesEverythingInTheOrderGiven) {
    std::vector<int> written;  // only the writer thread touches it until finish()
    const auto writes = writer(
        [&written](FrameJob& job) {
            if (job.sequence % 7 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));  // a slow frame must not be overtaken
            }
            written.push_back(frameNumber(job.frame));
        },
        3);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(writes->give(jobWithFrame(i)));
    }
    writes->finish();
    ASSERT_EQ(written.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(written[i], i);
    }
}

// A stuck disk holds the caller back once the stage is full, not after the whole video.
TEST(WritingStage, HoldsTheGiverBackWhenTheStageIsFull) {
    std::atomic<bool> release{false};
    std::atomic<int> given{0};
    const auto writes = writer(
        [&release](FrameJob&) {
            while (!release) {
                std::this_thread::yield();
            }
        },
        3);
    std::thread caller([&] {
        for (int i = 0; i < 10; ++i) {
            writes->give(jobWithFrame(i));
            ++given;
        }
    });
    // One write in progress plus two waiting: the fourth give cannot return.
    while (given < 3) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(given, 3);
    release = true;
    caller.join();
    writes->finish();
    EXPECT_EQ(given, 10);
}

// A failed write (a full disk) reaches the loop at its next frame or at the end, and nothing after it is written.
TEST(WritingStage, TheFirstFailureReachesTheGiverAndStopsLaterWrites) {
    std::vector<int> written;
    const auto writes = writer(
        [&written](FrameJob& job) {
            if (job.sequence == 1) {
                throw std::runtime_error("cannot write out.mp4");
            }
            if (job.sequence == 2) {
                throw std::runtime_error("a later failure");
            }
            written.push_back(job.sequence == 0 ? 1 : 2);
        },
        2);
    try {
        for (int i = 0; i < 1000; ++i) {
            writes->give(jobWithFrame(i));
        }
        writes->finish();
        ADD_FAILURE() << "the failure was lost";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "cannot write out.mp4");
    }
    EXPECT_THROW(writes->finish(), std::runtime_error);
    EXPECT_EQ(written, std::vector<int>{1});
}

TEST(WritingStage, StoppingFinishesTheWritesGiven) {
    std::vector<int> written;
    {
        const auto writes = writer([&written](FrameJob& job) { written.push_back(job.sequence); }, 5);
        for (int i = 0; i < 5; ++i) {
            writes->give(jobWithFrame(i));
        }
    }
    EXPECT_EQ(written, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Stands in for the network: stamps the frame's number into the result, after
// a while that differs from frame to frame (so runs end out of order), and
// fails on frame 13.
void stampingNetwork(FrameJob& job) {
    const int number = frameNumber(velk::processing::get(job.result, context_key::image));
    std::this_thread::sleep_for(std::chrono::milliseconds((number * 7) % 5));
    if (number == 13) {
        throw std::runtime_error("frame 13 failed");
    }
    velk::processing::put(job.result, context_key::scale, static_cast<float>(number));
    job.resultOf = job.sequence;
}

int resultNumber(const FrameJob& job) {
    return static_cast<int>(velk::processing::get(job.result, context_key::scale));
}

// Frames read by a source go through a network stage of two threads: each
// comes out in order with its own result, and no more than the stage's limit
// (plus the one read waiting to be handed on) are read ahead of the taker.
TEST(NetworkStage, EachFrameComesOutInOrderWithItsOwnResultWithinTheLimit) {
    constexpr int kFrames = 12;
    std::atomic<int> read{0};
    const auto network = StageRunner::stage(stampingNetwork, settings(3, 2));
    StageRunner::Settings reading = settings(1);
    reading.next = network.get();
    const auto source = StageRunner::source(
        [&read](FrameJob& job) {
            if (job.sequence >= kFrames) {
                return false;
            }
            job.frame = numberedFrame(static_cast<int>(job.sequence));
            velk::processing::put(job.result, context_key::image, job.frame);
            ++read;
            return true;
        },
        reading);
    for (int number = 0; number < kFrames; ++number) {
        if (number == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time to read as far ahead as allowed
            EXPECT_LE(read.load(), 3 + 1) << "in flight beyond the limit";
        }
        const StageRunner::Job job = network->take();
        ASSERT_TRUE(job && job->read);
        EXPECT_EQ(job->sequence, number);
        EXPECT_EQ(frameNumber(job->frame), number);
        EXPECT_EQ(resultNumber(*job), number) << "the result of another frame";
        EXPECT_EQ(job->resultOf, job->sequence);
    }
    const StageRunner::Job end = network->take();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->read) << "the source's end passes through the network";
    EXPECT_EQ(network->take(), nullptr);
    network->stop();  // the network first: the source may be waiting to hand it a frame
}

TEST(NetworkStage, AFailedRunThrowsForItsFrameOnly) {
    const auto network = StageRunner::stage(stampingNetwork, settings(2, 2));
    StageRunner::Job failing = jobWithFrame(13);
    failing->sequence = 0;
    StageRunner::Job next = jobWithFrame(14);
    next->sequence = 1;
    ASSERT_TRUE(network->give(failing));
    ASSERT_TRUE(network->give(next));
    try {
        network->take();
        ADD_FAILURE() << "the failure was lost";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "frame 13 failed");
    }
    EXPECT_EQ(resultNumber(*network->take()), 14);
}

// A frame that skips its turn would be joined with the wrong result: an error, never a silent second run.
TEST(NetworkStage, AFrameOutOfTurnIsAnError) {
    const auto network = StageRunner::stage(stampingNetwork, settings(3, 2));
    ASSERT_TRUE(network->give(jobWithFrame(0)));
    ASSERT_TRUE(network->give(jobWithFrame(2)));
    EXPECT_EQ(resultNumber(*network->take()), 0);
    try {
        network->take();
        ADD_FAILURE() << "frame 2 was taken where frame 1 was due";
    } catch (const std::logic_error& error) {
        EXPECT_EQ(std::string(error.what()), "frame 2 came where frame 1 was due");
    }
}

TEST(NetworkStage, StoppingDropsTheFramesNotStartedAndEndsWithRunsInProgress) {
    std::atomic<int> runs{0};
    const auto network = StageRunner::stage(
        [&runs](FrameJob& job) {
            ++runs;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stampingNetwork(job);
        },
        settings(20, 2));
    for (int number = 0; number < 20; ++number) {
        ASSERT_TRUE(network->give(jobWithFrame(number)));
    }
    network->stop();
    EXPECT_LE(runs.load(), 4) << "frames not started still ran";
    EXPECT_FALSE(network->give(jobWithFrame(20))) << "a stopped stage takes no more";
}

}  // namespace
