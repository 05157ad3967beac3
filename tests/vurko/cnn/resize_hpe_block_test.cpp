/*
 * Checks how a camera frame becomes the network input: scaled to fit, channels swapped to RGB, and
 * centred in a border of constant colour. Each test puts a frame in a Context, runs the block and
 * reads back the input, the scale and the window of the frame within it. Exact pixel comparison is
 * used throughout, against flat colours, single marked pixels or a second implementation that does
 * the steps in another order. The last tests cover the size taken from the configuration and the
 * sizes the constructor refuses.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "processing/context.hpp"
#include "shared_paths.hpp"
#include "vurko/cnn/resize_hpe_block.hpp"
#include "vurko/model/context_keys.hpp"

namespace context_key = velk::vurko::context_key;

namespace {

using velk::processing::Configuration;
using velk::processing::Context;
using velk::processing::get;
using velk::vurko::ResizeHPEBlock;

Context contextWith(const cv::Mat& frame) {
    Context context;
    velk::processing::put(context, context_key::image, frame);
    return context;
}

// The scale is the smaller of the two ratios, so the whole frame fits. For 640x480 that is 256 /
// 480, giving 341.3, rounded to 341 columns; the 115 left over split into 57 on the left and 58 on
// the right. Sizes round to nearest: 100 * 0.256 = 25.6 gives 26 columns.
struct LetterboxCase {
    int cols, rows;
    float scale;
    int left, top, scaledCols, scaledRows;
};

class Letterbox : public testing::TestWithParam<LetterboxCase> {};

TEST_P(Letterbox, PlacesTheScaledFrameInTheBorder) {
    const LetterboxCase& c = GetParam();
    cv::Mat frame(c.rows, c.cols, CV_8UC3, cv::Scalar(10, 20, 30));
    Context context = contextWith(frame);
    ResizeHPEBlock(cv::Size(456, 256), 128)(context);

    const cv::Mat input = get(context, context_key::networkInput);
    ASSERT_EQ(input.type(), CV_8UC3);
    ASSERT_EQ(input.size(), cv::Size(456, 256));
    EXPECT_FLOAT_EQ(get(context, context_key::scale), c.scale);
    const auto window = get(context, context_key::window);
    // The window holds whole pixels after rounding, so scale times frame size can differ from it
    // by a fraction.
    EXPECT_EQ(window, cv::Rect_<float>(c.left, c.top, c.scaledCols, c.scaledRows));

    // The window is exactly the non-border area: frame colour (as RGB) inside, 128 outside.
    const cv::Rect inside(c.left, c.top, c.scaledCols, c.scaledRows);
    // The complete picture is built and compared, so a window one pixel off in position or size
    // fails. Scaling a flat colour leaves it flat, which is why no tolerance is needed.
    cv::Mat expected(input.size(), CV_8UC3, cv::Scalar::all(128));
    expected(inside).setTo(cv::Scalar(30, 20, 10));
    EXPECT_EQ(cv::norm(input, expected, cv::NORM_INF), 0.0);
    // Mat copies share pixels, so a swap done in place would show up in the caller's frame.
    EXPECT_EQ(frame.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30)) << "the frame must stay unchanged";
}

INSTANTIATE_TEST_SUITE_P(Frames, Letterbox,
                         testing::Values(LetterboxCase{640, 480, 256.0f / 480.0f, 57, 0, 341, 256},
                                         LetterboxCase{1280, 720, 256.0f / 720.0f, 0, 0, 455, 256},
                                         LetterboxCase{456, 256, 1.0f, 0, 0, 456, 256},
                                         LetterboxCase{300, 300, 256.0f / 300.0f, 100, 0, 256, 256},
                                         LetterboxCase{100, 1000, 256.0f / 1000.0f, 215, 0, 26, 256},
                                         LetterboxCase{912, 512, 0.5f, 0, 0, 456, 256},
                                         // a wide frame puts the odd remainder of the border at the bottom
                                         LetterboxCase{1000, 101, 0.456f, 0, 105, 456, 46}),
                         [](const testing::TestParamInfo<LetterboxCase>& info) {
                             return std::to_string(info.param.cols) + "x" + std::to_string(info.param.rows);
                         });

// Channel order and the not-resampled path: same size means the pixels pass unchanged.
TEST(ResizeHPEBlock, SwapsBlueAndRedWithoutResamplingAtTargetSize) {
    cv::Mat frame(256, 456, CV_8UC3, cv::Scalar(255, 0, 0));
    // One pixel that differs from its neighbours reveals resampling: any interpolation would mix
    // it with the blue around it. at() takes row, then column.
    frame.at<cv::Vec3b>(7, 11) = cv::Vec3b(1, 2, 3);
    Context context = contextWith(frame);
    ResizeHPEBlock(cv::Size(456, 256), 128)(context);
    const cv::Mat input = get(context, context_key::networkInput);
    EXPECT_EQ(input.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(input.at<cv::Vec3b>(7, 11), cv::Vec3b(3, 2, 1));
    EXPECT_EQ(frame.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 0, 0));
}

TEST(ResizeHPEBlock, FourChannelsComeOutAsThree) {
    Context context = contextWith(cv::Mat(256, 456, CV_8UC4, cv::Scalar(1, 2, 3, 4)));
    // The frame fills the target, so the border value of 0 appears nowhere in the result. The
    // fourth channel is dropped, not blended in.
    ResizeHPEBlock(cv::Size(456, 256), 0)(context);
    const cv::Mat input = get(context, context_key::networkInput);
    ASSERT_EQ(input.type(), CV_8UC3);
    EXPECT_EQ(input.at<cv::Vec3b>(3, 3), cv::Vec3b(3, 2, 1));
}

TEST(ResizeHPEBlock, RunningTwiceReplacesTheOutputs) {
    Context context = contextWith(cv::Mat(480, 640, CV_8UC3, cv::Scalar(5, 6, 7)));
    ResizeHPEBlock block(cv::Size(456, 256), 128);
    block(context);
    // The clone keeps the first result apart, so the comparison holds even if the second run were
    // to write into the same pixels.
    const cv::Mat first = get(context, context_key::networkInput).clone();
    block(context);
    // Four entries: the image and the three outputs, namely input, scale and window. Appending
    // instead of replacing would give seven.
    EXPECT_EQ(context.size(), 4u);
    EXPECT_EQ(cv::norm(first, get(context, context_key::networkInput), cv::NORM_INF), 0.0);
}

TEST(ResizeHPEBlock, RefusesMissingAndUnusableFramesWithoutWriting) {
    ResizeHPEBlock block(cv::Size(456, 256), 128);
    Context empty;
    EXPECT_THROW(block(empty), boost::property_tree::ptree_bad_path);

    Context wrongType;
    // The key exists but holds a number, which is reported as bad data, not as a bad path.
    wrongType.put(context_key::image.name, 3.0f);
    EXPECT_THROW(block(wrongType), boost::property_tree::ptree_bad_data);

    // OpenCV's conversion takes a one-channel frame as grey; two channels it refuses.
    for (const cv::Mat& frame : {cv::Mat(), cv::Mat(10, 10, CV_8UC2, cv::Scalar(0))}) {
        Context context = contextWith(frame);
        EXPECT_THROW(block(context), cv::Exception);
        // The one entry left is the image, so a frame refused halfway leaves no scale or window
        // without an input to match.
        EXPECT_EQ(context.size(), 1u) << "nothing may be written for a refused frame";
    }
}

// The letterbox as first built: swap the channels of a full-frame copy, then
// shrink. The block shrinks first; the network input must not change by a bit.
cv::Mat swapThenShrink(const cv::Mat& frame, const cv::Size& target, unsigned char border) {
    cv::Mat converted;
    // This conversion accepts three or four channels and gives three, so one function serves both
    // kinds of frame in the test below.
    cv::cvtColor(frame, converted, cv::COLOR_BGR2RGB, 0);
    // Size and placement follow the same arithmetic as the cases above, so that only the order of
    // swapping and shrinking can cause a difference.
    const float scale = std::min(static_cast<float>(target.height) / static_cast<float>(frame.rows),
                                 static_cast<float>(target.width) / static_cast<float>(frame.cols));
    const int newRows = static_cast<int>(std::roundf(static_cast<float>(frame.rows) * scale));
    const int newCols = static_cast<int>(std::roundf(static_cast<float>(frame.cols) * scale));
    cv::Mat scaled = converted;
    // At equal size the pixels pass through as they are, without a call to resize.
    if (scaled.size() != cv::Size(newCols, newRows)) {
        cv::resize(converted, scaled, cv::Size(newCols, newRows), 0, 0, cv::INTER_LINEAR);
    }
    const int top = (target.height - newRows) >> 1;
    const int left = (target.width - newCols) >> 1;
    cv::Mat input;
    // Right and bottom take what is left after halving, so the sum always meets the target: 456 -
    // 341 - 57 = 58.
    cv::copyMakeBorder(scaled, input, top, target.height - newRows - top, left, target.width - newCols - left,
                       cv::BORDER_CONSTANT, cv::Scalar::all(border));
    return input;
}

// Real frames of a shared clip, blown up to camera sizes the way a camera's
// own scaler would (bicubic), so the shrink meets real detail at every size.
TEST(ResizeHPEBlock, ShrinkingFirstGivesTheSameInputOnRealFrames) {
    cv::VideoCapture clip(pose_test::mediaPath("clip_store_aisle_3p.mp4"));
    // The clip is optional: without it the test is skipped, not failed.
    if (!clip.isOpened()) {
        GTEST_SKIP() << "shared clip not found";
    }
    std::vector<cv::Mat> frames;
    for (cv::Mat frame; frames.size() < 3 && clip.read(frame);) {
        // The decoder may reuse its buffer for the next read, so each frame is cloned.
        frames.push_back(frame.clone());
        for (int skip = 0; skip < 20; ++skip) {
            // grab() moves on without handing out the picture. One read and 20 grabs per round
            // take frames 0, 21 and 42, so the clip needs at least 43.
            clip.grab();
        }
    }
    ASSERT_EQ(frames.size(), 3u);
    // These are the input sizes for the factors 1, 0.5 and 1.3. The smallest frame is enlarged for
    // the last one: 480x270 becomes 590x332 there.
    const cv::Size targets[] = {{456, 256}, {228, 128}, {592, 332}};
    for (const cv::Size frameSize : {cv::Size(480, 270), cv::Size(1280, 720), cv::Size(1920, 1080)}) {
        for (const cv::Mat& original : frames) {
            cv::Mat frame;
            cv::resize(original, frame, frameSize, 0, 0, cv::INTER_CUBIC);
            cv::Mat withAlpha;
            cv::cvtColor(frame, withAlpha, cv::COLOR_BGR2BGRA);
            // The four-channel copy checks that the extra channel doesn't influence the others
            // when it is scaled along with them.
            for (const cv::Mat& input : {frame, withAlpha}) {
                for (const cv::Size& target : targets) {
                    Context context = contextWith(input);
                    ResizeHPEBlock(target, 128)(context);
                    const cv::Mat expected = swapThenShrink(input, target, 128);
                    const cv::Mat actual = get(context, context_key::networkInput);
                    // cv::norm throws on matrices of different size, so a mismatch has to end the
                    // test here.
                    ASSERT_EQ(actual.size(), expected.size());
                    EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0)
                        << frameSize << " with " << input.channels() << " channels into " << target;
                }
            }
        }
    }
}

struct FactorCase {
    const char* name;
    const char* factor;
    unsigned width, height;
};

class ConfiguredSize : public testing::TestWithParam<FactorCase> {};

TEST_P(ConfiguredSize, ScalesTheInputAndTruncates) {
    Configuration config;
    // The factor is read from the section here; the test after the cases covers the root.
    config.put("Skeletonization.Vurko.ScaleFactor", GetParam().factor);
    const ResizeHPEBlock block(config);
    EXPECT_EQ(block.targetWidth(), GetParam().width);
    EXPECT_EQ(block.targetHeight(), GetParam().height);
    // The configuration sets no border, so this is the value used by default.
    EXPECT_FLOAT_EQ(block.borderValue(), 128.0f);
}

// 1.3 gives 592.8 x 332.8, cut off to 592 x 332. Text that isn't a number counts as factor 1 and
// isn't an error. The network block has to arrive at the same size from the same factor, or it
// refuses the input.
INSTANTIATE_TEST_SUITE_P(Factors, ConfiguredSize,
                         testing::Values(FactorCase{"Half", "0.5", 228, 128},
                                         FactorCase{"OnePointThree", "1.3", 592, 332}, FactorCase{"One", "1", 456, 256},
                                         FactorCase{"Junk", "junk", 456, 256}),
                         [](const testing::TestParamInfo<FactorCase>& info) { return std::string(info.param.name); });

TEST(ResizeHPEBlock, ConfiguredFactorWithoutSectionIsReadFromTheRoot) {
    Configuration config;
    config.put("Vurko.ScaleFactor", "0.5");
    EXPECT_EQ(ResizeHPEBlock(config).targetWidth(), 228u);
}

// A factor that gives no positive size is refused up front rather than
// wrapping to a huge unsigned size or failing on every frame.
TEST(ResizeHPEBlock, RefusesFactorsWithoutAUsableSize) {
    // The factors give 0, -456, 0.456 cut off to 0, and a width far beyond the range of int.
    for (const char* factor : {"0", "-1", "0.001", "1e30"}) {
        Configuration config;
        config.put("Vurko.ScaleFactor", factor);
        // The braces are needed: with parentheses the statement would declare a new variable
        // called config instead of constructing a block from this one.
        EXPECT_THROW(ResizeHPEBlock{config}, std::invalid_argument) << factor;
    }
    // The constructor that takes a size applies the same rule, and one bad side is enough.
    EXPECT_THROW(ResizeHPEBlock(cv::Size(0, 256), 128), std::invalid_argument);
    EXPECT_THROW(ResizeHPEBlock(cv::Size(456, -1), 128), std::invalid_argument);
}

}  // namespace
