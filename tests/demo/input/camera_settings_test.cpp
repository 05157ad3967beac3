// Camera mode requests: the option values, and the request/report logic
// driven through a capture that cannot change its mode (a real video file).
#include <string>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "demo/demo_options.hpp"
#include "demo/input/camera_settings.hpp"
#include "scratch_dir.hpp"

namespace {

// The whole text has to match, so a leading space, a sign or a second x is refused. A side may be
// 1 to 16384. The last row is too large for a 32-bit int and must be refused, not wrapped round to
// some smaller number.
TEST(CameraSize, ParsesWholeNumbersAroundAnX) {
    const struct {
        const char* text;
        int width, height;  // 0: refused
    } cases[] = {
        {"640x480", 640, 480},   {"1920X1080", 1920, 1080},
        {"1x1", 1, 1},           {"16384x16384", 16384, 16384},
        {"16385x480", 0, 0},     {"0x480", 0, 0},
        {"640x", 0, 0},          {"x480", 0, 0},
        {"640*480", 0, 0},       {"-640x480", 0, 0},
        {"640x480x", 0, 0},      {" 640x480", 0, 0},
        {"640.5x480", 0, 0},     {"", 0, 0},
        {"99999999999x1", 0, 0},
    };
    for (const auto& c : cases) {
        const auto mode = demo::parseFrameSize(c.text);
        if (c.width == 0) {
            EXPECT_FALSE(mode) << c.text;
        } else {
            // ASSERT keeps the lines below from dereferencing an empty result.
            ASSERT_TRUE(mode) << c.text;
            EXPECT_EQ(mode->width, c.width) << c.text;
            EXPECT_EQ(mode->height, c.height) << c.text;
        }
    }
}

// Only plain decimal notation counts: 1e2 is refused although it would be 100, and so are nan and
// inf, which common number parsers accept. The upper limit of 1000 is itself allowed.
TEST(CameraFps, ParsesAPlainPositiveRateUpTo1000) {
    const struct {
        const char* text;
        double rate;  // 0: refused
    } cases[] = {{"30", 30}, {"29.97", 29.97}, {"1000", 1000}, {"0.5", 0.5}, {"0", 0}, {"1001", 0}, {"-5", 0},
                 {"nan", 0}, {"inf", 0},       {"1e2", 0},     {"30fps", 0}, {"", 0},  {".", 0}};
    for (const auto& c : cases) {
        const auto rate = demo::parseFramesPerSecond(c.text);
        if (c.rate == 0) {
            EXPECT_FALSE(rate) << c.text;
        } else {
            ASSERT_TRUE(rate) << c.text;
            EXPECT_DOUBLE_EQ(*rate, c.rate) << c.text;
        }
    }
}

// The null is the environment's key path, which these tests leave unset.
demo::CommandLine parse(std::vector<const char*> args) {
    args.insert(args.begin(), "pose_demo");
    return demo::parseCommandLine(static_cast<int>(args.size()), args.data(), nullptr);
}

TEST(CameraOptions, GoWithACameraOnly) {
    const demo::CommandLine line = parse({"--camera", "1", "--camera-size", "1280x720", "--camera-fps", "25"});
    EXPECT_EQ(line.options.cameraMode.width, 1280);
    EXPECT_EQ(line.options.cameraMode.height, 720);
    EXPECT_EQ(line.options.cameraMode.framesPerSecond, 25.0);
    EXPECT_TRUE(line.options.cameraMode.asked());
    EXPECT_EQ(parse({"--camera-fps", "15"}).options.cameraMode.framesPerSecond, 15.0);  // camera 0
    // With neither option given the mode counts as not asked for.
    EXPECT_FALSE(parse({}).options.cameraMode.asked());

    // The first three rows have valid values but a source that is no camera: a video, a picture,
    // and a list of inputs. The other four would use a camera and fail on the value itself. "640 x
    // 480" is a single argument with spaces in it.
    const std::vector<std::vector<const char*>> refused = {
        {"clip.mp4", "--camera-size", "640x480"},
        {"--image", "a.png", "--camera-fps", "30"},
        {"--no-window", "--output-dir", "out", "a.png", "--camera-fps", "30"},
        {"--camera-size", "640 x 480"},
        {"--camera-size", "big"},
        {"--camera-fps", "0"},
        {"--camera-fps", "fast"},
    };
    for (const auto& args : refused) {
        EXPECT_THROW(parse(args), demo::UsageError) << args.back();
    }
}

// A video file delivers its own size and rate whatever is asked: the same
// path as a camera that has no such mode.
class CameraModeRequest : public ::testing::Test {
protected:
    // Writes three frames of 64x48 at 12 fps, the mode that the expected lines report as
    // delivered. A failed ASSERT in SetUp keeps the test body from running on a closed capture.
    void SetUp() override {
        const std::string path = scratch.file("clip.avi");
        cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 12.0, cv::Size(64, 48));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 3; ++i) {
            writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(i * 40, 80, 120)));
        }
        // The file must be completed before it is opened for reading, and the writer would
        // otherwise live until the end of SetUp.
        writer.release();
        ASSERT_TRUE(capture.open(path));
    }

    pose_test::ScratchDir scratch;
    cv::VideoCapture capture;
};

TEST_F(CameraModeRequest, ReportsOneLineWhenTheDeliveredModeDiffers) {
    // A zero size or rate means that part was not asked for, so it is neither compared nor named
    // in the line. For 12.1 the gap of 0.1 is about 0.8% and passes as the same rate; for 12.5 the
    // gap of 0.5 is 4% and is reported, together with the size that did match.
    const struct {
        demo::CameraMode wanted;
        std::string line;
    } cases[] = {
        {{640, 480, 0.0}, "camera 0 delivers 64x48 at 12 fps (asked for 640x480)"},
        {{0, 0, 30.0}, "camera 0 delivers 64x48 at 12 fps (asked for 30 fps)"},
        {{640, 480, 29.97}, "camera 0 delivers 64x48 at 12 fps (asked for 640x480 at 29.97 fps)"},
        {{64, 48, 0.0}, ""},
        {{64, 48, 12.0}, ""},
        {{0, 0, 12.1}, ""},  // within 1%
        {{64, 48, 12.5}, "camera 0 delivers 64x48 at 12 fps (asked for 64x48 at 12.5 fps)"},
    };
    // All requests go to the same capture one after another, so each must leave it fit for the
    // next.
    for (const auto& c : cases) {
        const std::string line = demo::requestCameraMode(capture, c.wanted, "camera 0");
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    // The capture still delivers frames after the requests.
    cv::Mat frame;
    EXPECT_TRUE(capture.read(frame));
    EXPECT_EQ(frame.size(), cv::Size(64, 48));
}

}  // namespace
