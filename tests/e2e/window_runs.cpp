// pose_demo in a real window, driven by key presses. Runs under xvfb-run.
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "json_lines.hpp"
#include "program_runner.hpp"
#include "scratch_dir.hpp"
#include "shared_paths.hpp"
#include "video_frames.hpp"
#include "x_window.hpp"

namespace {

using pose_test::DemoProcess;
using pose_test::ScratchDir;

bool waitForFile(const std::string& path, std::chrono::seconds timeout) {
    return pose_test::waitUntil(
        [&] { return boost::filesystem::is_regular_file(path) && !cv::imread(path, cv::IMREAD_UNCHANGED).empty(); },
        timeout);
}

std::size_t lineCount(const std::string& path) {
    return pose_test::linesOf(pose_test::readFileTextOrEmpty(path)).size();
}

// s saves the unmarked frame under the first free name (files and directories
// both count as taken); Escape ends the run with 0 before another frame.
TEST(WindowRun, SnapshotsAndEscape) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run -a";
    ScratchDir dir;
    // A still picture with a person, so the window shows a skeleton the snapshot must not.
    const cv::Mat source = cv::imread(pose_test::mediaPath("img_astronaut_1p.png"), cv::IMREAD_COLOR);
    ASSERT_FALSE(source.empty());
    ASSERT_TRUE(cv::imwrite(dir.file("still.png"), source));
    std::ofstream(dir.file("0000.png")) << "taken";
    std::ofstream(dir.file("0001.png")) << "taken";
    boost::filesystem::create_directory(dir.file("0003.png"));

    DemoProcess demo(dir.path(),
                     {"--model", pose_test::irXml(), "--image", dir.file("still.png"), "--json", "frames.jsonl"});
    const std::string window = pose_test::findWindow("demo");
    ASSERT_FALSE(window.empty()) << "no window named demo\n" << demo.standardError();
    // A key is pressed only once the window has shown a frame: without a window
    // manager, the focus given to a window that is still being set up is lost.
    ASSERT_TRUE(pose_test::waitUntil([&] { return lineCount(dir.file("frames.jsonl")) >= 1 || demo.finished(); },
                                     std::chrono::seconds(120)));
    ASSERT_FALSE(demo.finished()) << demo.standardError();

    ASSERT_TRUE(pose_test::pressKey(window, "s"));
    ASSERT_TRUE(waitForFile(dir.file("0002.png"), std::chrono::seconds(60))) << demo.standardError();
    const cv::Mat saved = cv::imread(dir.file("0002.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(saved.size(), source.size());
    ASSERT_EQ(saved.type(), source.type());
    EXPECT_EQ(cv::norm(saved, source, cv::NORM_INF), 0.0) << "the snapshot is the frame as read";

    ASSERT_TRUE(pose_test::pressKey(window, "s"));
    EXPECT_TRUE(waitForFile(dir.file("0004.png"), std::chrono::seconds(60))) << "the directory 0003.png is skipped";
    EXPECT_TRUE(boost::filesystem::is_directory(dir.file("0003.png")));
    EXPECT_EQ(pose_test::readFileText(dir.file("0000.png")), "taken");

    ASSERT_FALSE(demo.finished());
    ASSERT_TRUE(pose_test::pressKey(window, "Escape"));
    // Counted once the key is sent: frames finished while xdotool started up came before the key.
    const std::size_t framesBefore = lineCount(dir.file("frames.jsonl"));
    ASSERT_TRUE(demo.waitFor(std::chrono::seconds(30))) << "Escape must end the run";
    EXPECT_EQ(demo.exitCode(), 0) << demo.standardError();
    // The frame in progress when the key came may finish; no other frame may follow.
    EXPECT_LE(lineCount(dir.file("frames.jsonl")), framesBefore + 1);
}

// A window run stopped from outside ends like the end of a file: the video is
// finalised with every frame processed, the JSON holds only complete lines,
// and one last line says why. windowkill breaks the connection to the display;
// the window library then ends the process itself, with status 1.
struct WindowStopCase {
    const char* name;
    int signal;  // 0: close the window's display connection with xdotool windowkill
    int status;
    const char* line;
};

class WindowRunStopped : public ::testing::TestWithParam<WindowStopCase> {};

TEST_P(WindowRunStopped, FinalisesEveryOutput) {
    const WindowStopCase& c = GetParam();
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run -a";
    ScratchDir dir;
    DemoProcess demo(dir.path(),
                     {"--model", pose_test::irXml(), "--image", pose_test::mediaPath("img_astronaut_1p.png"),
                      "--output-video", "o.mp4", "--json", "o.jsonl"});
    const std::string window = pose_test::findWindow("demo");
    ASSERT_FALSE(window.empty()) << "no window named demo\n" << demo.standardError();
    ASSERT_TRUE(pose_test::waitUntil(
        [&] { return pose_test::readJsonLines(dir.file("o.jsonl"), true).size() >= 3 || demo.finished(); },
        std::chrono::seconds(120)));
    ASSERT_FALSE(demo.finished()) << demo.standardError();

    if (c.signal != 0) {
        ASSERT_EQ(::kill(demo.pid(), c.signal), 0);
    } else {
        ASSERT_EQ(boost::process::system(pose_test::xdotool(), "windowkill", window), 0);
    }
    ASSERT_TRUE(demo.waitFor(std::chrono::seconds(60))) << "the run must end";
    const std::string errors = demo.standardError();
    EXPECT_EQ(demo.exitCode(), c.status) << errors;
    const auto lines = pose_test::linesOf(errors);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);

    const std::string json = pose_test::readFileText(dir.file("o.jsonl"));
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(json.back(), '\n') << "an unfinished last JSON line";
    const std::size_t records = pose_test::readJsonLines(dir.file("o.jsonl")).size();
    EXPECT_GE(records, 3u);
    EXPECT_EQ(pose_test::countFrames(dir.file("o.mp4")), static_cast<int>(records))
        << "the video must be finalised with every frame";
}

INSTANTIATE_TEST_SUITE_P(
    Stops, WindowRunStopped,
    ::testing::Values(WindowStopCase{"SIGINT", SIGINT, 128 + SIGINT, "pose_demo: interrupted"},
                      WindowStopCase{"SIGTERM", SIGTERM, 128 + SIGTERM, "pose_demo: interrupted"},
                      WindowStopCase{"WindowKill", 0, 1,
                                     "pose_demo: the window library ended the program (lost the connection to the "
                                     "display)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
