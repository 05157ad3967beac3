#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "demo/frame_loop.hpp"
#include "demo/output/frame_stamp.hpp"
#include "json_lines.hpp"
#include "scratch_dir.hpp"
#include "test_files.hpp"
#include "video_frames.hpp"
#include "vurko/model/context_keys.hpp"

// The loop run headless with a stand-in for the network chain, on real video files.
namespace {

using velk::vurko::Skeleton;

constexpr int kClipFrames = 6;

// A short clip whose frames differ, so the order of frames can be checked.
std::string makeClip(const pose_test::ScratchDir& dir) {
    const std::string path = dir.file("clip.avi");
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(160, 120));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in
    // functions that return void.
    EXPECT_TRUE(writer.isOpened());
    for (int i = 0; i < kClipFrames; ++i) {
        // Blue goes from 0 to 100 in steps of 20 while green and red stay fixed. The steps are
        // more than twice the tolerance of 8 used in the comparisons, so compression loss cannot
        // make a frame pass for its neighbour.
        writer.write(cv::Mat(120, 160, CV_8UC3, cv::Scalar(20 * i, 100, 200)));
    }
    // The writer is destroyed on return, which completes the file before the caller opens it.
    return path;
}

struct RecordingChain {
    std::vector<cv::Mat> seen;
    std::vector<Skeleton> operator()(demo::FrameJob& job) {
        seen.push_back(job.frame.clone());  // the loop's own frame: the chain only reads it
        Skeleton person;
        person.id = 1;
        person.keypoints[velk::vurko::JOINT_TYPE_LEFT_ROOT] = {0.5f, 0.5f, 0.9f, {}};
        return {person};
    }
};

// Both outputs are set by default; a test overrides only the settings it is about.
demo::LoopSettings headless(const pose_test::ScratchDir& dir) {
    demo::LoopSettings settings;
    settings.window = false;
    settings.outputVideo = dir.file("out.mp4");
    settings.json = dir.file("out.jsonl");
    return settings;
}

// The clip opened as the loop's source, with a chain that records what it is given.
class FrameLoopOnClip : public ::testing::Test {
protected:
    void SetUp() override { demo::openSource(provider, source); }

    // Members are initialised in the order they are declared, and the initialiser of source writes
    // the clip into dir, so dir has to come first. It is also destroyed last, after the provider
    // that reads from it.
    pose_test::ScratchDir dir;
    const demo::FrameSource source{demo::FrameSource::Kind::VideoFile, 0, makeClip(dir)};
    demo::ImageProvider provider;
    RecordingChain chain;
    demo::StageProfile profile;
};

TEST_F(FrameLoopOnClip, EndOfFileEndsTheLoopWithOutputsComplete) {
    const auto end = demo::runFrameLoop(provider, source, headless(dir), std::ref(chain), profile);

    EXPECT_EQ(end, demo::LoopEnd::EndOfSource);
    ASSERT_EQ(chain.seen.size(), static_cast<std::size_t>(kClipFrames));
    // Frame 3 was written with blue 20 * 3 = 60. The size check above is an ASSERT so that this
    // index is valid.
    EXPECT_NEAR(chain.seen[3].at<cv::Vec3b>(5, 5)[0], 60, 8) << "frames in order";
    const auto lines = pose_test::readJsonLines(dir.file("out.jsonl"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kClipFrames));
    for (int i = 0; i < kClipFrames; ++i) {
        EXPECT_EQ(lines[i]["frame"], i);
        EXPECT_EQ(lines[i]["width"], 160);
        EXPECT_EQ(lines[i]["people"][0]["keypoints"][0]["x"], 80);
    }
    EXPECT_EQ(pose_test::countFrames(dir.file("out.mp4")), kClipFrames);
    // There is one Total sample per delivered frame, so the last read, which finds the end of the
    // file, must not add one. Drawing is timed here although there is no window, because the
    // output video needs the drawn picture.
    EXPECT_EQ(profile.samples(demo::Stage::Total).size(), static_cast<std::size_t>(kClipFrames));
    EXPECT_EQ(profile.samples(demo::Stage::Drawing).size(), static_cast<std::size_t>(kClipFrames));
}

// The written video shows the drawing (the person's dot), the chain saw the plain frame.
TEST_F(FrameLoopOnClip, OutputVideoHoldsTheDrawnPicture) {
    demo::LoopSettings settings = headless(dir);
    settings.outputVideo = dir.file("out.avi");
    // The clip has six frames, so stopping after two must be reported as FrameLimit, not as the
    // end of the source.
    settings.maxFrames = 2;
    EXPECT_EQ(demo::runFrameLoop(provider, source, settings, std::ref(chain), profile), demo::LoopEnd::FrameLimit);
    EXPECT_EQ(chain.seen.size(), 2u);
    EXPECT_EQ(pose_test::readJsonLines(dir.file("out.jsonl")).size(), 2u);

    cv::VideoCapture written(dir.file("out.avi"));
    cv::Mat first;
    ASSERT_TRUE(written.read(first));
    // at takes the row first, so this is x 80, y 60, where the chain put its joint. Channels are
    // in blue, green, red order.
    const cv::Vec3b dot = first.at<cv::Vec3b>(60, 80);
    EXPECT_LT(dot[0], 60);
    EXPECT_GT(dot[2], 200) << "red dot of id 1 drawn at the neck";
    EXPECT_NEAR(chain.seen[0].at<cv::Vec3b>(60, 80)[1], 100, 8) << "the chain got the unmarked frame";
}

// Writing beside the loop changes nothing in the files: the same JSON bytes, every frame of the video in order.
TEST_F(FrameLoopOnClip, WritingOnItsOwnThreadGivesTheSameFiles) {
    std::vector<std::string> json;
    std::vector<std::vector<double>> videoColours;
    for (const bool overlap : {false, true}) {
        demo::ImageProvider again;
        demo::openSource(again, source);
        demo::LoopSettings settings = headless(dir);
        settings.overlapOutputs = overlap;
        settings.outputVideo = dir.file(overlap ? "overlap.avi" : "serial.avi");
        settings.json = dir.file(overlap ? "overlap.jsonl" : "serial.jsonl");
        ASSERT_EQ(demo::runFrameLoop(again, source, settings, std::ref(chain), profile), demo::LoopEnd::EndOfSource);
        json.push_back(pose_test::readFileText(settings.json));
        std::vector<double> colours;
        cv::VideoCapture written(settings.outputVideo);
        for (cv::Mat picture; written.read(picture);) {
            colours.push_back(picture.at<cv::Vec3b>(5, 150)[0]);  // the frame's own blue, away from the drawing
        }
        videoColours.push_back(colours);
    }
    EXPECT_FALSE(json[0].empty());
    EXPECT_EQ(json[0], json[1]);
    ASSERT_EQ(videoColours[1].size(), static_cast<std::size_t>(kClipFrames));
    for (int i = 0; i < kClipFrames; ++i) {
        EXPECT_NEAR(videoColours[1][i], 20 * i, 8) << "frame " << i << " in order, not overwritten by a later read";
        EXPECT_EQ(videoColours[0][i], videoColours[1][i]);
    }
}

// Stands in for the network: reads which frame it is given from the frame's
// own colour (frame n of the clip is blue 8 n), away from the drawing and stamps that number into
// the result, taking a time that differs from frame to frame, so that with
// two frames in flight runs end out of order.
void stampingNetwork(velk::processing::Context& context) {
    const cv::Mat frame = velk::processing::get(context, velk::vurko::context_key::image);
    const int number = cvRound(frame.at<cv::Vec3b>(5, 5)[0] / 8.0);
    std::this_thread::sleep_for(std::chrono::milliseconds((number * 7) % 5));
    velk::processing::put(context, velk::vurko::context_key::scale, static_cast<float>(number));
}

// Where personAtStamp puts the neck of frame n: a grid of 6 columns, far enough apart that neighbours never overlap.
cv::Point2f stampPlace(int number) {
    return {static_cast<float>(number % 6 + 1) / 7.0f, static_cast<float>(number / 6 + 1) / 7.0f};
}

// The assembly's stand-in: one person whose neck's place tells the network's stamp.
std::vector<Skeleton> personAtStamp(demo::FrameJob& job) {
    const int number = static_cast<int>(velk::processing::get(job.result, velk::vurko::context_key::scale));
    Skeleton person;
    person.id = 1;
    person.keypoints[velk::vurko::JOINT_TYPE_LEFT_ROOT] = {stampPlace(number).x, stampPlace(number).y, 0.9f, {}};
    return {person};
}

// Each frame meets the network's result of that very frame, one or two in
// flight: the JSON record, the video's frame (its own colour, its stamp and
// the drawn person) and the number all agree, and the JSON is the same bytes.
TEST(FrameLoop, EachFrameMeetsItsOwnNetworkResultOneOrTwoInFlight) {
    constexpr int kFrames = 30;
    pose_test::ScratchDir dir;
    const std::string clip = dir.file("numbered.avi");
    {
        cv::VideoWriter writer(clip, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(160, 120));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < kFrames; ++i) {
            writer.write(cv::Mat(120, 160, CV_8UC3, cv::Scalar(8 * i, 100, 200)));
        }
    }
    const demo::FrameSource source{demo::FrameSource::Kind::VideoFile, 0, clip};
    std::vector<std::string> json;
    for (const int inFlight : {1, 2}) {
        demo::ImageProvider provider;
        demo::openSource(provider, source);
        demo::LoopSettings settings = headless(dir);
        settings.outputVideo = dir.file("stamped" + std::to_string(inFlight) + ".avi");
        settings.json = dir.file("stamped" + std::to_string(inFlight) + ".jsonl");
        settings.network = {stampingNetwork, inFlight};
        settings.stampFrames = true;
        demo::StageProfile profile;
        ASSERT_EQ(demo::runFrameLoop(provider, source, settings, personAtStamp, profile), demo::LoopEnd::EndOfSource);

        const auto lines = pose_test::readJsonLines(settings.json);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kFrames));
        cv::VideoCapture written(settings.outputVideo);
        for (int i = 0; i < kFrames; ++i) {
            EXPECT_EQ(lines[i]["frame"], i);
            const cv::Point neck(static_cast<int>(160 * stampPlace(i).x), static_cast<int>(120 * stampPlace(i).y));
            EXPECT_EQ(lines[i]["people"][0]["keypoints"][0]["x"], neck.x) << "frame " << i << ", " << inFlight;
            EXPECT_EQ(lines[i]["people"][0]["keypoints"][0]["y"], neck.y) << "frame " << i << ", " << inFlight;
            cv::Mat picture;
            ASSERT_TRUE(written.read(picture)) << "frame " << i;
            EXPECT_EQ(demo::readFrameStamp(picture, picture.size()), i) << "the video's frame " << i;
            EXPECT_NEAR(picture.at<cv::Vec3b>(3, 150)[0], 8 * i, 6) << "the video's frame " << i << " is frame " << i;
            const cv::Vec3b dot = picture.at<cv::Vec3b>(neck);
            EXPECT_GT(dot[2], 200) << "the person of frame " << i << " drawn on frame " << i;
            EXPECT_LT(dot[1], 60) << "the person of frame " << i << " drawn on frame " << i;
        }
        json.push_back(pose_test::readFileText(settings.json));
    }
    EXPECT_EQ(json[0], json[1]);
}

// Counts pixels in the top left 80x16 corner with strong green and little blue or red. The picture
// must be at least that large, or taking the region throws.
int greenTextPixels(const cv::Mat& picture) {
    cv::Mat mask;
    cv::inRange(picture(cv::Rect(0, 0, 80, 16)), cv::Scalar(0, 150, 0), cv::Scalar(100, 255, 100), mask);
    return cv::countNonZero(mask);
}

// The rate measured over the frames so far shows from the second frame on.
TEST(FrameLoop, RateAppearsFromTheSecondFrame) {
    pose_test::ScratchDir dir;
    const std::string clip = dir.file("dark.avi");
    {
        cv::VideoWriter writer(clip, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(96, 64));
        for (int i = 0; i < 27; ++i) {
            writer.write(cv::Mat(64, 96, CV_8UC3, cv::Scalar::all(0)));
        }
    }
    const demo::FrameSource source{demo::FrameSource::Kind::VideoFile, 0, clip};
    demo::ImageProvider provider;
    demo::openSource(provider, source);
    demo::StageProfile profile;
    demo::LoopSettings settings;
    settings.window = false;
    settings.outputVideo = dir.file("out.avi");
    const auto slowChain = [](demo::FrameJob&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // each frame takes measurable time
        return std::vector<Skeleton>();
    };
    EXPECT_EQ(demo::runFrameLoop(provider, source, settings, slowChain, profile), demo::LoopEnd::EndOfSource);

    cv::VideoCapture written(dir.file("out.avi"));
    cv::Mat picture;
    for (int frame = 1; frame <= 27 && written.read(picture); ++frame) {
        if (frame == 1) {
            EXPECT_EQ(greenTextPixels(picture), 0) << "frame " << frame;
        } else {
            EXPECT_GT(greenTextPixels(picture), 20) << "frame " << frame;
        }
    }
}

TEST(FrameLoop, StillImageIsServedUntilTheFrameLimit) {
    pose_test::ScratchDir dir;
    cv::Mat still(30, 40, CV_8UC3);
    // Random pixels make any shift or mark show up as a difference, and PNG keeps them exactly, so
    // the comparisons below can demand 0.
    cv::randu(still, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::imwrite(dir.file("still.png"), still);
    const demo::FrameSource source{demo::FrameSource::Kind::StillImage, 0, dir.file("still.png")};
    demo::ImageProvider provider;
    demo::openSource(provider, source);
    RecordingChain chain;
    demo::StageProfile profile;
    demo::LoopSettings settings;
    settings.window = false;
    settings.maxFrames = 3;
    EXPECT_EQ(demo::runFrameLoop(provider, source, settings, std::ref(chain), profile), demo::LoopEnd::FrameLimit);
    ASSERT_EQ(chain.seen.size(), 3u);
    // NORM_INF is the largest difference at any pixel. Comparing the third frame would also reveal
    // marks left behind by the rounds before it.
    EXPECT_EQ(cv::norm(chain.seen[2], still, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(provider.stillImage, still, cv::NORM_INF), 0.0) << "the still image stays unmarked";
}

// A camera that gives nothing three times in a row has stopped; nothing reaches the chain.
TEST(FrameLoop, CameraWithoutFramesStopsAfterThreeTries) {
    pose_test::ScratchDir dir;
    const demo::FrameSource camera{demo::FrameSource::Kind::Camera, 7, ""};
    demo::ImageProvider provider;  // never opened: every read is empty
    RecordingChain chain;
    demo::StageProfile profile;
    EXPECT_EQ(demo::runFrameLoop(provider, camera, headless(dir), std::ref(chain), profile),
              demo::LoopEnd::SourceStopped);
    EXPECT_TRUE(chain.seen.empty());
    // Failed reads are timed too, so three samples mean exactly three tries.
    EXPECT_EQ(profile.samples(demo::Stage::Capture).size(), 3u);
    EXPECT_TRUE(pose_test::readJsonLines(dir.file("out.jsonl")).empty());
}

// Unwritable outputs are refused before the first frame is read.
TEST(FrameLoop, UnwritableOutputsFailBeforeAnyFrame) {
    pose_test::ScratchDir dir;
    const demo::FrameSource source{demo::FrameSource::Kind::VideoFile, 0, makeClip(dir)};
    for (const char* output : {"outputVideo", "json"}) {
        demo::ImageProvider provider;
        demo::openSource(provider, source);
        // Both outputs start out writable, and only the one under test is then pointed into a
        // folder that does not exist, so the error has to come from that one.
        demo::LoopSettings settings = headless(dir);
        (std::string(output) == "json" ? settings.json : settings.outputVideo) = dir.file("missing/out.avi");
        RecordingChain chain;
        demo::StageProfile profile;
        try {
            demo::runFrameLoop(provider, source, settings, std::ref(chain), profile);
            // Reached only if nothing was thrown. EXPECT_THROW would check just the type, while
            // the catch below compares the whole message.
            ADD_FAILURE() << output;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), "cannot write " + dir.file("missing/out.avi") + ": No such file or directory");
        }
        EXPECT_TRUE(chain.seen.empty());
        EXPECT_TRUE(profile.samples(demo::Stage::Capture).empty());
    }
}

TEST(FrameSource, UnopenableSourcesAreNamedInTheError) {
    pose_test::ScratchDir dir;
    std::ofstream(dir.file("garbage.mp4")) << "not a video";
    struct Case {
        demo::FrameSource source;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{demo::FrameSource::Kind::VideoFile, 0, dir.file("missing.mp4")},
         "cannot open " + dir.file("missing.mp4") + ": no such file"},
        {{demo::FrameSource::Kind::VideoFile, 0, dir.file("garbage.mp4")},
         "cannot open " + dir.file("garbage.mp4") + ": not a format the video library can decode"},
        {{demo::FrameSource::Kind::StillImage, 0, dir.file("garbage.mp4")},
         "cannot open " + dir.file("garbage.mp4") + ": not a picture format the image library can decode"},
    };
    for (const Case& c : cases) {
        demo::ImageProvider provider;
        try {
            demo::openSource(provider, c.source);
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    EXPECT_EQ(demo::describeSource({demo::FrameSource::Kind::Camera, 3, ""}), "camera 3");
}

}  // namespace
