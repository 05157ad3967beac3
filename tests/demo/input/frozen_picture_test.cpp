#include "demo/input/frozen_picture.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "scratch_dir.hpp"
#include "shared_paths.hpp"

// The check on real files: a still scene repeats its picture and must read to
// the end; clips of two sizes joined without re-encoding freeze at the join.
namespace {

constexpr int kStillFrames = 40;
constexpr int kFirstClipFrames = 67;  // clip_store_aisle_3p.mp4

std::string stillClip(const pose_test::ScratchDir& dir) {
    const std::string path = dir.file("still.avi");
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(96, 64));
    for (int i = 0; i < kStillFrames; ++i) {
        writer.write(cv::Mat(64, 96, CV_8UC3, cv::Scalar(10, 120, 200)));
    }
    return path;
}

std::string joinedClip(const pose_test::ScratchDir& dir) {
    std::ofstream(dir.file("list.txt")) << "file '" << pose_test::mediaPath("clip_store_aisle_3p.mp4") << "'\nfile '"
                                        << pose_test::mediaPath("neg_clip_parking_cars.mp4") << "'\n";
    const std::string command =
        "cd '" + dir.path().string() + "' && ffmpeg -v error -y -safe 0 -f concat -i list.txt -c copy joined.mp4";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return dir.file("joined.mp4");
}

struct FrozenCase {
    const char* name;
    std::function<std::string(const pose_test::ScratchDir&)> make;
    int stuckFrom;  // the first frame reported stuck, at the earliest; -1: none
    int stuckBy;    // ... at the latest; or, with none, the frames to read
};

class FrozenPicture : public ::testing::TestWithParam<FrozenCase> {};

TEST_P(FrozenPicture, IsReportedOnlyWhenAFreshDecodeDisagrees) {
    const FrozenCase& c = GetParam();
    pose_test::ScratchDir dir;
    const demo::FrameSource source{demo::FrameSource::Kind::VideoFile, 0, c.make(dir)};
    demo::ImageProvider provider;
    demo::openSource(provider, source);
    demo::FrozenPictureCheck check(source);
    int frames = 0;
    int stuckAt = -1;
    for (cv::Mat frame; demo::readFrame(provider, frame); ++frames) {
        if (check.stuck(provider, frame)) {
            stuckAt = frames;
            break;
        }
    }
    if (c.stuckFrom < 0) {
        EXPECT_EQ(stuckAt, -1);
        EXPECT_EQ(frames, c.stuckBy);
    } else {
        EXPECT_GE(stuckAt, c.stuckFrom);
        EXPECT_LE(stuckAt, c.stuckBy);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, FrozenPicture,
                         ::testing::Values(FrozenCase{"StillScene", stillClip, -1, kStillFrames},
                                           FrozenCase{"SizeChangeMidStream", joinedClip, kFirstClipFrames - 4,
                                                      kFirstClipFrames}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The fingerprint stands in for a kept copy of the previous frame: a change of
// any pixel, of the size or of the type must change it, the memory layout must not.
TEST(PictureFingerprint, FollowsThePixelsSizeAndTypeNotTheLayout) {
    cv::Mat picture(37, 53, CV_8UC3);  // rows of 159 bytes: a tail after the 32-byte blocks
    cv::randu(picture, 0, 256);
    const std::uint64_t original = demo::pictureFingerprint(picture);

    EXPECT_EQ(demo::pictureFingerprint(picture.clone()), original);
    cv::Mat framed(picture.rows + 2, picture.cols + 4, picture.type(), cv::Scalar::all(7));
    picture.copyTo(framed(cv::Rect(2, 1, picture.cols, picture.rows)));
    EXPECT_EQ(demo::pictureFingerprint(framed(cv::Rect(2, 1, picture.cols, picture.rows))), original)
        << "a window into a larger picture has rows apart in memory";

    for (const cv::Point at : {cv::Point(0, 0), cv::Point(52, 36), cv::Point(10, 20), cv::Point(52, 0)}) {
        for (int channel = 0; channel < 3; ++channel) {
            cv::Mat changed = picture.clone();
            changed.at<cv::Vec3b>(at)[channel] ^= 1;
            EXPECT_NE(demo::pictureFingerprint(changed), original) << at << " channel " << channel;
        }
    }
    EXPECT_NE(demo::pictureFingerprint(picture.reshape(3, 53)), original) << "same bytes, other size";
    EXPECT_NE(demo::pictureFingerprint(picture.reshape(1)), original) << "same bytes, other type";
    EXPECT_NE(demo::pictureFingerprint(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(0))),
              demo::pictureFingerprint(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(1))));
}

}  // namespace
