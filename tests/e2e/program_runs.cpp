// Whole-program runs of the built pose_demo, headless, on the real network.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "program_runner.hpp"
#include "scratch_dir.hpp"
#include "shared_paths.hpp"
#include "video_frames.hpp"

namespace {

using pose_test::DemoProcess;
using pose_test::linesOf;
using pose_test::ScratchDir;

// Number of frames makePersonClip writes, and so the number of JSON records and output video
// frames the clip test expects. It has to stay below the 50 passed to --max-frames there, or the
// limit and not the end of the file would end the run.
constexpr int kClipFrames = 4;
constexpr auto kRunTimeout = std::chrono::seconds(120);

// A short clip of a person, made here so no video is kept in the repository.
std::string makePersonClip(const ScratchDir& dir) {
    cv::Mat person = cv::imread(pose_test::mediaPath("img_astronaut_1p.png"), cv::IMREAD_COLOR);
    // The ASSERT macros return without a value, which a function returning a string cannot do, so
    // EXPECT records the failure here and the code runs on.
    EXPECT_FALSE(person.empty());
    // The aspect ratio is given up for a square, because the clip test checks a width and height
    // of 320 and uses the same number to turn nx into x.
    cv::resize(person, person, cv::Size(320, 320));
    const std::string path = dir.file("clip.avi");
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, person.size());
    EXPECT_TRUE(writer.isOpened());
    for (int i = 0; i < kClipFrames; ++i) {
        writer.write(person);
    }
    // The writer is destroyed on return, which completes the AVI file, so the program under test
    // opens a finished clip.
    return path;
}

// Headless, --image is one frame, as a picture among many inputs is; --max-frames N repeats it N times.
TEST(ProgramRun, HeadlessPictureIsOneFrameUnlessMoreAreAskedFor) {
    // An empty limit adds no argument and must give one record; "--max-frames 3" must give three
    // from the same picture.
    const struct {
        std::vector<std::string> limit;
        std::size_t frames;
    } cases[] = {{{}, 1}, {{"--max-frames", "3"}, 3}};
    for (const auto& c : cases) {
        ScratchDir dir;
        std::vector<std::string> arguments = {"--no-window", "--quiet",
                                              "--model",     pose_test::irXml(),
                                              "--image",     pose_test::mediaPath("img_astronaut_1p.png"),
                                              "--json",      "out.jsonl"};
        arguments.insert(arguments.end(), c.limit.begin(), c.limit.end());
        DemoProcess demo(dir.path(), arguments);
        ASSERT_TRUE(demo.waitFor(kRunTimeout)) << "a still picture must not run until interrupted";
        ASSERT_EQ(demo.exitCode(), 0) << demo.standardError();
        EXPECT_EQ(linesOf(pose_test::readFileText(dir.file("out.jsonl"))).size(), c.frames);
    }
}

TEST(ProgramRun, HeadlessRunEndsAtTheEndOfTheClipWithOutputsFinalised) {
    ScratchDir dir;
    const std::string clip = makePersonClip(dir);
    // The limit of 50 lies above the four frames of the clip. Four records therefore show that the
    // end of the file ended the run, while the limit still bounds a run that would read on.
    DemoProcess demo(dir.path(), {"--no-window", "--max-frames", "50", "--model", pose_test::irXml(), clip, "--json",
                                  "out.jsonl", "--output-video", "out.mp4", "--profile"});
    ASSERT_TRUE(demo.waitFor(kRunTimeout));
    const std::string errors = demo.standardError();
    ASSERT_EQ(demo.exitCode(), 0) << errors;

    const auto lines = linesOf(pose_test::readFileText(dir.file("out.jsonl")));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kClipFrames));
    bool foundPerson = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto record = nlohmann::json::parse(lines[i]);
        // Records are numbered from zero in file order, so a skipped, repeated or reordered frame
        // fails here.
        EXPECT_EQ(record["frame"], i);
        EXPECT_EQ(record["width"], 320);
        EXPECT_EQ(record["height"], 320);
        for (const auto& person : record["people"]) {
            foundPerson = true;
            EXPECT_GE(person["id"].get<int>(), 1);
            // Starting from 0 makes 1 the lowest type accepted. The comparison is strict, so types
            // 1, 2, 2 fail at the third keypoint and no type can appear twice for one person.
            int previousType = 0;
            for (const auto& keypoint : person["keypoints"]) {
                EXPECT_GT(keypoint["type"].get<int>(), previousType) << "keypoints in ascending type";
                previousType = keypoint["type"].get<int>();
                // The pixel is the normalised value times the width with the fraction cut off, not
                // rounded: nx 0.5 gives 160, and 0.4999 gives 159.968 and so 159.
                EXPECT_EQ(keypoint["x"].get<int>(), static_cast<int>(320.0f * keypoint["nx"].get<float>()));
            }
        }
    }
    EXPECT_TRUE(foundPerson) << "the astronaut picture shows one person";
    EXPECT_EQ(pose_test::countFrames(dir.file("out.mp4")), kClipFrames) << "the output video must be complete";

    for (const char* stage : {"capture", "resize", "cnn", "assembly", "drawing", "window", "output", "total"}) {
        // The newline before and the space after tie the match to the start of a row in the
        // profile table, so the same word inside another message does not count.
        EXPECT_NE(errors.find(std::string("\n") + stage + " "), std::string::npos) << stage << "\n" << errors;
    }
    EXPECT_NE(errors.find("peak resident memory: "), std::string::npos) << errors;
}

// No display at all: creating a window would abort, so exit 1 proves none was made.
TEST(ProgramRun, UnopenableSourceEndsBeforeAnyWindow) {
    ScratchDir dir;
    DemoProcess demo(dir.path(), {"--model", pose_test::irXml(), dir.file("missing.mp4")}, false);
    ASSERT_TRUE(demo.waitFor(kRunTimeout));
    EXPECT_EQ(demo.exitCode(), 1);
    const auto lines = linesOf(demo.standardError());
    ASSERT_FALSE(lines.empty());
    // Comparing the last line alone allows warnings of the libraries before it.
    EXPECT_EQ(lines.back(), "pose_demo: cannot open " + dir.file("missing.mp4") + ": no such file");
}

// Failures from inside the pipeline (here the model) end with one line and status 1.
TEST(ProgramRun, ExceptionsBecomeOneLineAndStatusOne) {
    ScratchDir dir;
    DemoProcess demo(dir.path(), {"--no-window", "--model", dir.file("missing.xml"), "--image",
                                  pose_test::mediaPath("img_astronaut_1p.png")});
    ASSERT_TRUE(demo.waitFor(kRunTimeout));
    EXPECT_EQ(demo.exitCode(), 1);
    const auto lines = linesOf(demo.standardError());
    ASSERT_EQ(lines.size(), 1u) << demo.standardError();
    // Searching backwards from position 0 can only match at the start, which makes rfind a prefix
    // test.
    EXPECT_EQ(lines[0].rfind("pose_demo: ", 0), 0u) << lines[0];
}

TEST(ProgramRun, UsageErrorsExitWithTwo) {
    // Each set is wrong in its own way: an unknown option, a word for a number, a container that
    // is not offered, two sources at once, an unknown tracker and a negative count.
    const std::vector<std::vector<std::string>> bad = {{"--bogus"},
                                                       {"--max-frames", "zero"},
                                                       {"--output-video", "out.mkv"},
                                                       {"--camera", "1", "clip.mp4"},
                                                       {"--tracker", "kalman"},
                                                       {"--tracker", "memory", "--track-memory", "-3"}};
    for (const auto& arguments : bad) {
        ScratchDir dir;
        DemoProcess demo(dir.path(), arguments, false);
        ASSERT_TRUE(demo.waitFor(std::chrono::seconds(30)));
        EXPECT_EQ(demo.exitCode(), 2) << arguments[0];
        EXPECT_EQ(demo.standardError().rfind("pose_demo: ", 0), 0u) << demo.standardError();
    }
}

TEST(ProgramRun, HelpAndVersionNeedNoModel) {
    // Both options run without --model, so a program that loaded the network before answering
    // would fail here.
    for (const char* option : {"--help", "--version"}) {
        ScratchDir dir;
        DemoProcess demo(dir.path(), {option}, false);
        ASSERT_TRUE(demo.waitFor(std::chrono::seconds(30)));
        EXPECT_EQ(demo.exitCode(), 0);
        EXPECT_NE(demo.standardOutput().find("pose_demo"), std::string::npos);
    }
}

}  // namespace
