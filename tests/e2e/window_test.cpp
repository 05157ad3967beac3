// pose_demo in a real window on a real clip, with the packed network: what the
// window shows after 30 frames, and the snapshot the s key writes. Runs under
// xvfb-run; keys are pressed with xdotool. The program stamps each drawn
// picture with its frame number (a test-only mode), so the frame the window
// shows is known exactly, never guessed among look-alike neighbours.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "demo/output/frame_stamp.hpp"
#include "json_lines.hpp"
#include "program_runner.hpp"
#include "scratch_dir.hpp"
#include "shared_paths.hpp"
#include "x_window.hpp"

namespace {

using nlohmann::json;
using pose_test::DemoProcess;
using pose_test::ScratchDir;

const std::string kClip = "clip_store_aisle_3p.mp4";

std::vector<cv::Mat> clipFrames() {
    std::vector<cv::Mat> frames;
    cv::VideoCapture capture(pose_test::mediaPath(kClip));
    for (cv::Mat frame; capture.read(frame) && !frame.empty();) {
        frames.push_back(frame.clone());
    }
    return frames;
}

// Where the window shows the frame: the window may scale the picture and puts
// a tool bar above it, so the frame is searched at every scale.
struct Placement {
    double score = -1.0;
    double scale = 1.0;
    cv::Point origin;
};

Placement locate(const cv::Mat& screenshot, const cv::Mat& frame) {
    Placement best;
    for (int width = frame.cols / 2; width <= std::min(frame.cols, screenshot.cols); ++width) {
        const double scale = static_cast<double>(width) / frame.cols;
        cv::Mat scaled;
        cv::resize(frame, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
        if (scaled.rows > screenshot.rows) {
            break;
        }
        cv::Mat response;
        cv::matchTemplate(screenshot, scaled, response, cv::TM_CCOEFF_NORMED);
        double maxValue = 0.0;
        cv::Point maxLocation;
        cv::minMaxLoc(response, nullptr, &maxValue, nullptr, &maxLocation);
        if (maxValue > best.score) {
            best = {maxValue, scale, maxLocation};
        }
    }
    return best;
}

// Pixels within tolerance of colour inside box.
int pixelsNear(const cv::Mat& picture, cv::Rect box, const cv::Scalar& colour, double tolerance) {
    box &= cv::Rect(0, 0, picture.cols, picture.rows);
    int count = 0;
    for (int y = box.y; y < box.y + box.height; ++y) {
        for (int x = box.x; x < box.x + box.width; ++x) {
            const cv::Vec3b p = picture.at<cv::Vec3b>(y, x);
            const double d = std::abs(p[0] - colour[0]) + std::abs(p[1] - colour[1]) + std::abs(p[2] - colour[2]);
            count += d <= tolerance ? 1 : 0;
        }
    }
    return count;
}

// The person colours by id, blue-green-red, as the drawing uses them.
cv::Scalar personColour(int id) {
    static const std::vector<cv::Scalar> table = {
        {0, 0, 0},     {0, 0, 255},   {0, 255, 0},   {255, 0, 0},   {255, 255, 0}, {255, 0, 255}, {0, 255, 255},
        {0, 128, 255}, {128, 0, 255}, {128, 255, 0}, {0, 255, 128}, {255, 128, 0}, {255, 0, 128}};
    return table[static_cast<std::size_t>(id) % table.size()];
}

// The count column of a stage's row in the --profile table; -1 without the row.
int profileCount(const std::string& report, const std::string& stage) {
    const std::size_t row = report.find("\n" + stage + " ");
    if (row == std::string::npos) {
        return -1;
    }
    std::istringstream fields(report.substr(row + 1 + stage.size()));
    int count = -1;
    fields >> count;
    return count;
}

TEST(WindowOnRealClip, ShowsTrackedPeopleAndTheRateAndSnapshotsTheUnmarkedFrame) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run -a";
    ASSERT_EQ(setenv("POSE_DEMO_STAMP_FRAMES", "1", 1), 0);
    ScratchDir dir;
    DemoProcess demo(dir.path(),
                     {"--model", std::string(E2E_WORK) + "/model.bin", "--keys", std::string(E2E_WORK) + "/model.keys",
                      pose_test::mediaPath(kClip), "--json", "frames.jsonl", "--profile"});
    const std::string window = pose_test::findWindow("demo");
    ASSERT_FALSE(window.empty()) << "no window named demo\n" << demo.standardError();

    // The rate shows from frame 26 on; look once 30 frames are done.
    const std::string jsonPath = dir.file("frames.jsonl");
    ASSERT_TRUE(pose_test::waitUntil([&] { return pose_test::readJsonLines(jsonPath, true).size() >= 31; },
                                     std::chrono::seconds(240)))
        << demo.standardError();
    const std::string shotPath = dir.file("window.png");
    ASSERT_EQ(boost::process::system(boost::process::search_path("import"), "-window", window, shotPath), 0);
    const std::size_t reportedAtShot = pose_test::readJsonLines(jsonPath, true).size();

    ASSERT_TRUE(pose_test::pressKey(window, "s"));
    ASSERT_TRUE(
        pose_test::waitUntil([&] { return !cv::imread(dir.file("0000.png")).empty(); }, std::chrono::seconds(60)))
        << demo.standardError();
    ASSERT_TRUE(pose_test::pressKey(window, "Escape"));
    ASSERT_TRUE(demo.waitFor(std::chrono::seconds(60)));
    EXPECT_EQ(demo.exitCode(), 0) << demo.standardError();
    // The key poll and the showing are timed once for each frame shown.
    const std::string report = demo.standardError();
    EXPECT_GT(profileCount(report, "window"), 30) << report;
    EXPECT_EQ(profileCount(report, "window"), profileCount(report, "total")) << report;

    // The snapshot is a frame of the clip exactly as decoded: no skeleton, no rate.
    const std::vector<cv::Mat> frames = clipFrames();
    const cv::Mat snapshot = cv::imread(dir.file("0000.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(snapshot.type(), CV_8UC3);
    bool snapshotIsAFrame = false;
    for (const cv::Mat& frame : frames) {
        snapshotIsAFrame =
            snapshotIsAFrame || (frame.size() == snapshot.size() && cv::norm(frame, snapshot, cv::NORM_INF) == 0.0);
    }
    EXPECT_TRUE(snapshotIsAFrame) << "the snapshot is not an unmarked frame of the clip";

    // Find where the window shows the frame (the drawing covers only a small
    // part of it, so any frame near the one shown matches well), then read
    // which frame it is from its stamp.
    const cv::Mat shot = cv::imread(shotPath, cv::IMREAD_COLOR);
    ASSERT_FALSE(shot.empty());
    Placement placement;
    for (std::size_t k = reportedAtShot >= 3 ? reportedAtShot - 3 : 0; k < std::min(frames.size(), reportedAtShot + 4);
         ++k) {
        const Placement candidate = locate(shot, frames[k]);
        placement = candidate.score > placement.score ? candidate : placement;
    }
    ASSERT_GT(placement.score, 0.8) << "the window does not show a frame of the clip";
    const std::int64_t shownNumber = demo::readFrameStamp(shot, frames[0].size(), placement.origin, placement.scale);
    ASSERT_GE(shownNumber, 0) << "no frame stamp in the window";
    ASSERT_LT(static_cast<std::size_t>(shownNumber), frames.size());
    // The window may show a frame before its record is written.
    const std::vector<json> shown = pose_test::readJsonLines(jsonPath, true);
    ASSERT_LT(static_cast<std::size_t>(shownNumber), shown.size()) << "the window shows a frame never reported";
    const std::size_t shownIndex = static_cast<std::size_t>(shownNumber);
    ASSERT_EQ(shown[shownIndex].at("frame").get<std::int64_t>(), shownNumber);
    const double s = placement.scale;
    const auto toWindow = [&](double x, double y) {
        return cv::Point(cvRound(placement.origin.x + x * s), cvRound(placement.origin.y + y * s));
    };

    // The rate text, green, at the top-left corner of the picture.
    const cv::Rect rateBox(toWindow(0, 0), toWindow(80, 15));
    EXPECT_GE(pixelsNear(shot, rateBox, {0, 255, 0}, 150), 8) << "no rate text";

    // Each person's joints in the person colour and limbs in two thirds of it, on that person.
    const json& people = shown[shownIndex].at("people");
    ASSERT_FALSE(people.empty());
    for (const auto& person : people) {
        const int id = person.at("id").get<int>();
        std::vector<cv::Point> points;
        for (const auto& keypoint : person.at("keypoints")) {
            points.push_back(toWindow(keypoint.at("x").get<double>(), keypoint.at("y").get<double>()));
        }
        const cv::Rect onPerson = cv::boundingRect(points) + cv::Size(8, 8) - cv::Point(4, 4);
        const cv::Scalar joint = personColour(id);
        EXPECT_GE(pixelsNear(shot, onPerson, joint, 120), 10) << "no joint pixels of person " << id;
        EXPECT_GE(pixelsNear(shot, onPerson, joint / 1.5, 90), 10) << "no limb pixels of person " << id;
    }
}

}  // namespace
