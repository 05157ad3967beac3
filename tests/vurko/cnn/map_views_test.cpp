// Mirrored and multi-scale views of the network's maps: the channel and limb
// swap and the sign of the mirrored fields, checked exactly on hand-made maps
// and through a hand-made network; the alignment of another input size's
// maps; and the averaging block on the real network.
#include "vurko/cnn/map_views.hpp"

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "../../inference/ir_writer.hpp"
#include "scratch_dir.hpp"
#include "shared_paths.hpp"
#include "vurko/cnn/averaged_pose_network.hpp"
#include "vurko/cnn/human_pose_cnn_block.hpp"
#include "vurko/cnn/resize_hpe_block.hpp"
#include "vurko/model/context_keys.hpp"
#include "vurko/model/layout_tables.hpp"

namespace velk::vurko {
namespace {

using MapList = std::shared_ptr<std::vector<cv::Mat>>;

// Written out by hand from the joint names: a table derived the same way as
// the code's would repeat its mistakes.
TEST(MirroredChannels, SwapLeftAndRightOnly) {
    const std::vector<int> joints = {0, 1, 5, 6, 7, 2, 3, 4, 11, 12, 13, 8, 9, 10, 15, 14, 17, 16, 18};
    EXPECT_EQ(mirroredJointChannels(), joints);
    // neck-hips, legs, neck-shoulders, arms, shoulder-ears, neck-nose, nose-eyes, eye-ears
    const std::vector<int> limbs = {3, 4, 5, 0, 1, 2, 10, 11, 12, 13, 6, 7, 8, 9, 14, 16, 15, 18, 17};
    EXPECT_EQ(mirroredLimbs(), limbs);
}

// Maps of width 5 whose every pixel tells its channel and column apart.
PoseMaps numberedMaps(cv::Size size = {5, 3}) {
    PoseMaps maps;
    const auto fill = [&size](int channel) {
        cv::Mat map(size, CV_32FC1);
        for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x) {
                map.at<float>(y, x) = static_cast<float>(channel * 1000 + y * 10 + x);
            }
        }
        return map;
    };
    for (int c = 0; c < 19; ++c) maps.heatmaps.push_back(fill(c));
    for (int c = 0; c < 38; ++c) maps.pafs.push_back(fill(100 + c));
    return maps;
}

TEST(UnmirrorPoseMaps, FlipsBackSwapsAndNegatesTheHorizontalFieldExactly) {
    const PoseMaps mirrored = numberedMaps();
    const PoseMaps maps = unmirrorPoseMaps(mirrored);
    ASSERT_EQ(maps.heatmaps.size(), 19u);
    ASSERT_EQ(maps.pafs.size(), 38u);
    const int width = 5;
    // Picture pixel (x, y) of channel c is mirror pixel (width - 1 - x, y) of the mirrored channel.
    const struct {
        int channel;
        int mirrorChannel;
    } joints[] = {{JOINT_NOSE, JOINT_NOSE},       {JOINT_NECK, JOINT_NECK},   {JOINT_R_WRIST, JOINT_L_WRIST},
                  {JOINT_L_WRIST, JOINT_R_WRIST}, {JOINT_R_EAR, JOINT_L_EAR}, {18, 18}};
    for (const auto& j : joints) {
        for (int x = 0; x < width; ++x) {
            EXPECT_EQ(maps.heatmaps[j.channel].at<float>(2, x),
                      mirrored.heatmaps[j.mirrorChannel].at<float>(2, width - 1 - x))
                << j.channel << " x " << x;
        }
    }
    const struct {
        int limb;
        int mirrorLimb;
    } limbs[] = {{0, 3}, {3, 0}, {8, 12}, {14, 14}, {15, 16}, {17, 18}};
    for (const auto& l : limbs) {
        for (int x = 0; x < width; ++x) {
            const int from = width - 1 - x;
            EXPECT_EQ(maps.pafs[2 * l.limb].at<float>(1, x), -mirrored.pafs[2 * l.mirrorLimb].at<float>(1, from))
                << "x field of limb " << l.limb;
            EXPECT_EQ(maps.pafs[2 * l.limb + 1].at<float>(1, x), mirrored.pafs[2 * l.mirrorLimb + 1].at<float>(1, from))
                << "y field of limb " << l.limb;
        }
    }
    // Twice is the identity.
    const PoseMaps twice = unmirrorPoseMaps(maps);
    for (std::size_t c = 0; c < 19; ++c) EXPECT_EQ(cv::norm(twice.heatmaps[c], mirrored.heatmaps[c]), 0.0);
    for (std::size_t c = 0; c < 38; ++c) EXPECT_EQ(cv::norm(twice.pafs[c], mirrored.pafs[c]), 0.0);
}

TEST(UnmirrorPoseMaps, RefusesAnotherLayout) {
    PoseMaps maps = numberedMaps();
    maps.pafs.pop_back();
    EXPECT_THROW(unmirrorPoseMaps(maps), std::runtime_error);
    PoseMaps noHeatmaps;
    EXPECT_THROW(unmirrorPoseMaps(noHeatmaps), std::runtime_error);
}

// Maps holding, at every pixel, the frame point the assembly takes it for
// (x fraction in heatmaps, y fraction in pafs), for a view's geometry.
PoseMaps framePointMaps(const MapGeometry& g) {
    PoseMaps maps;
    cv::Mat xs(g.maps, CV_32FC1);
    cv::Mat ys(g.maps, CV_32FC1);
    const float wx = g.window.x / static_cast<float>(g.input.width - 1);
    const float ww = (g.window.width - 1.0f) / static_cast<float>(g.input.width - 1);
    const float wy = g.window.y / static_cast<float>(g.input.height - 1);
    const float wh = (g.window.height - 1.0f) / static_cast<float>(g.input.height - 1);
    for (int y = 0; y < g.maps.height; ++y) {
        for (int x = 0; x < g.maps.width; ++x) {
            xs.at<float>(y, x) = ((static_cast<float>(x) + 0.5f) / static_cast<float>(g.maps.width) - wx) / ww;
            ys.at<float>(y, x) = ((static_cast<float>(y) + 0.5f) / static_cast<float>(g.maps.height) - wy) / wh;
        }
    }
    for (int c = 0; c < 19; ++c) maps.heatmaps.push_back(xs.clone());
    for (int c = 0; c < 38; ++c) maps.pafs.push_back(ys.clone());
    return maps;
}

// A 640x480 frame letterboxed at the shared input size and at others: each
// view's maps, aligned to the first view's grid, read the same frame point
// at every pixel whose point the other view covers.
TEST(AlignPoseMaps, EveryPixelReadsTheSameFramePoint) {
    const MapGeometry first{{456, 256}, {57.0f, 0.0f, 341.0f, 256.0f}, {57, 32}};
    const MapGeometry views[] = {
        first,
        {{342, 192}, {43.0f, 0.0f, 256.0f, 192.0f}, {43, 24}},    // 0.75
        {{570, 320}, {71.0f, 0.0f, 427.0f, 320.0f}, {72, 40}},    // 1.25
        {{912, 512}, {114.0f, 0.0f, 683.0f, 512.0f}, {114, 64}},  // 2
    };
    for (const MapGeometry& view : views) {
        const PoseMaps aligned = alignPoseMaps(framePointMaps(view), view, first);
        const PoseMaps want = framePointMaps(first);
        ASSERT_EQ(aligned.heatmaps[0].size(), first.maps);
        for (int y = 0; y < first.maps.height; ++y) {
            for (int x = 0; x < first.maps.width; ++x) {
                const float fx = want.heatmaps[0].at<float>(y, x);
                const float fy = want.pafs[0].at<float>(y, x);
                // Where the other grid has no pixel centre around the point, edges are replicated.
                // The resampler steps in 1/32 of a pixel of the view's maps.
                const double step =
                    1.0 / (32.0 * view.maps.width * (view.window.width - 1.0) / (view.input.width - 1.0));
                const bool inside = fx > 0.01f && fx < 0.99f && fy > 0.02f && fy < 0.98f;
                if (!inside) continue;
                const double stepY =
                    1.0 / (32.0 * view.maps.height * (view.window.height - 1.0) / (view.input.height - 1.0));
                EXPECT_NEAR(aligned.heatmaps[18].at<float>(y, x), fx, step) << view.maps << " at " << x << "," << y;
                EXPECT_NEAR(aligned.pafs[37].at<float>(y, x), fy, stepY) << view.maps << " at " << x << "," << y;
            }
        }
    }
}

TEST(PoseMapAverage, MeanOfTheViewsMapByMap) {
    PoseMapAverage average;
    EXPECT_THROW(average.mean(), std::runtime_error);
    const PoseMaps a = numberedMaps();
    PoseMaps b = numberedMaps();
    for (cv::Mat& map : b.heatmaps) map *= 3.0;
    for (cv::Mat& map : b.pafs) map = -map;
    average.add(a);
    average.add(b);
    EXPECT_EQ(average.views(), 2);
    const PoseMaps mean = average.mean();
    EXPECT_EQ(mean.heatmaps[4].at<float>(2, 3), 2.0f * a.heatmaps[4].at<float>(2, 3));
    EXPECT_EQ(mean.pafs[7].at<float>(1, 1), 0.0f);
    // The first view's maps are not changed by what comes after.
    EXPECT_EQ(a.heatmaps[4].at<float>(2, 3), 4023.0f);
    EXPECT_THROW(average.add(numberedMaps({6, 3})), std::runtime_error);
}

// A network of two 1x1 convolutions (heatmap channel c = (c + 1) / 64 times
// input channel 0, field channel k = (k + 1) / 64 times input channel 1), on
// an input whose every column differs. The mirror image's channel c at column
// W - 1 - x sees the picture's column x, so with the mirror on, each output
// pixel must be the picture's value at that very pixel times the mean of the
// channel's weight and its mirror channel's (the mirrored horizontal field
// negated). A missing flip back would read another column, a missing swap or
// sign another weight.
class HandMadeNetwork : public ::testing::Test {
protected:
    static constexpr int kWidth = 16;
    static constexpr int kHeight = 8;

    void SetUp() override {
        engine_test::IrWriter ir(10);
        const int input = ir.input("data", {1, 3, kHeight, kWidth});
        for (const auto& [name, count, from] :
             {std::tuple{heatmapOutputName, 19, 0}, std::tuple{pafOutputName, 38, 1}}) {
            std::vector<double> weights(static_cast<std::size_t>(count * 3), 0.0);
            for (int c = 0; c < count; ++c) weights[static_cast<std::size_t>(c * 3 + from)] = (c + 1) / 64.0;
            const int w = ir.constant(std::string(name) + "/w", "f32", {count, 3, 1, 1}, weights);
            ir.result(ir.op("Convolution", name,
                            {{"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", "0,0"}, {"pads_end", "0,0"}},
                            {input, w}, {1, count, kHeight, kWidth}));
        }
        path = dir.file("mirror.xml");
        std::ofstream(path) << ir.xml();
        std::ofstream(dir.file("mirror.bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(ir.weights.data()), static_cast<std::streamsize>(ir.weights.size()));
        picture = cv::Mat(kHeight, kWidth, CV_8UC3);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                picture.at<cv::Vec3b>(y, x) = {static_cast<unsigned char>(3 * x + y),
                                               static_cast<unsigned char>(200 - 7 * x), 0};
            }
        }
    }

    pose_test::ScratchDir dir;
    std::string path;
    cv::Mat picture;
};

TEST_F(HandMadeNetwork, MirroredRunSwapsChannelsAndNegatesTheHorizontalField) {
    auto network = std::make_shared<HumanPoseCNNBlock>(path, "");
    AveragedPoseNetwork averaged({network}, true);
    EXPECT_EQ(averaged.views(), 2u);
    processing::Context context;
    processing::put(context, context_key::networkInput, picture);
    processing::put(context, context_key::window, cv::Rect_<float>(0.0f, 0.0f, kWidth, kHeight));
    averaged(context);
    const MapList heatmaps = processing::get(context, context_key::heatmaps);
    const MapList pafs = processing::get(context, context_key::pafs);
    ASSERT_EQ(heatmaps->size(), 19u);
    ASSERT_EQ(pafs->size(), 38u);
    const auto in = [this](int channel, int x, int y) {
        return static_cast<float>(picture.at<cv::Vec3b>(y, x)[channel]);
    };
    const std::vector<int>& joints = mirroredJointChannels();
    const std::vector<int>& limbs = mirroredLimbs();
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            for (int c = 0; c < 19; ++c) {
                const float want = 0.5f * ((c + 1) / 64.0f + (joints[c] + 1) / 64.0f) * in(0, x, y);
                ASSERT_NEAR((*heatmaps)[c].at<float>(y, x), want, 1e-4) << "channel " << c << " at " << x << "," << y;
            }
            for (int limb = 0; limb < 19; ++limb) {
                const int k = 2 * limb;
                const int mk = 2 * limbs[limb];
                const float wantX = 0.5f * ((k + 1) / 64.0f - (mk + 1) / 64.0f) * in(1, x, y);
                const float wantY = 0.5f * ((k + 2) / 64.0f + (mk + 2) / 64.0f) * in(1, x, y);
                ASSERT_NEAR((*pafs)[k].at<float>(y, x), wantX, 1e-4) << "x field of limb " << limb << " at " << x;
                ASSERT_NEAR((*pafs)[k + 1].at<float>(y, x), wantY, 1e-4) << "y field of limb " << limb << " at " << x;
            }
        }
    }
}

TEST_F(HandMadeNetwork, OneViewIsTheNetworkItself) {
    auto network = std::make_shared<HumanPoseCNNBlock>(path, "");
    AveragedPoseNetwork averaged({network}, false);
    EXPECT_EQ(averaged.views(), 1u);
    processing::Context plain;
    processing::put(plain, context_key::networkInput, picture);
    (*network)(plain);
    processing::Context viaAverage;
    processing::put(viaAverage, context_key::networkInput, picture);
    averaged(viaAverage);  // needs no window: nothing is aligned
    const MapList a = processing::get(plain, context_key::heatmaps);
    const MapList b = processing::get(viaAverage, context_key::heatmaps);
    for (std::size_t c = 0; c < a->size(); ++c) EXPECT_EQ(cv::norm((*a)[c], (*b)[c]), 0.0);
    EXPECT_THROW(AveragedPoseNetwork({}, false), std::invalid_argument);
    EXPECT_THROW(AveragedPoseNetwork({nullptr}, true), std::invalid_argument);
}

// The real network on photos: the same scale twice averages to exactly the
// one-scale maps, a second scale keeps the peaks in place, and the mirrored
// run finds each shoulder where the plain run does.
class RealNetworkViews : public ::testing::Test {
protected:
    static void SetUpTestSuite() { one = std::make_shared<HumanPoseCNNBlock>(pose_test::irXml(), ""); }
    static void TearDownTestSuite() { one.reset(); }

    static processing::Context letterboxed(const std::string& photo) {
        processing::Context context;
        processing::put(context, context_key::image, cv::imread(pose_test::mediaPath(photo), cv::IMREAD_COLOR));
        ResizeHPEBlock(cv::Size(456, 256), letterboxBorder)(context);
        return context;
    }

    static PoseMaps mapsOf(processing::ProcessingBlock& block, processing::Context context) {
        block(context);
        return {*processing::get(context, context_key::heatmaps), *processing::get(context, context_key::pafs)};
    }

    static cv::Point peakOf(const cv::Mat& map) {
        cv::Point peak;
        cv::minMaxLoc(map, nullptr, nullptr, nullptr, &peak);
        return peak;
    }

    static std::shared_ptr<HumanPoseCNNBlock> one;
};

std::shared_ptr<HumanPoseCNNBlock> RealNetworkViews::one;

TEST_F(RealNetworkViews, OneScaleTwiceIsThatScale) {
    const processing::Context context = letterboxed("img_classroom_4p_seated.png");
    const PoseMaps plain = mapsOf(*one, context);
    AveragedPoseNetwork twice({one, one}, false);
    EXPECT_EQ(twice.views(), 2u);
    const PoseMaps averaged = mapsOf(twice, context);
    for (std::size_t c = 0; c < 19; ++c) EXPECT_EQ(cv::norm(plain.heatmaps[c], averaged.heatmaps[c]), 0.0) << c;
    for (std::size_t c = 0; c < 38; ++c) EXPECT_EQ(cv::norm(plain.pafs[c], averaged.pafs[c]), 0.0) << c;
}

TEST_F(RealNetworkViews, ASecondScaleKeepsThePeaksInPlace) {
    const processing::Context context = letterboxed("img_astronaut_1p.png");
    const PoseMaps plain = mapsOf(*one, context);
    processing::Configuration config;
    config.put("ConfigurationDirectory", "");
    config.put("Vurko.ModelPath", pose_test::irXml());
    config.put("Vurko.ScaleFactor", "1.5");
    AveragedPoseNetwork scales({one, std::make_shared<HumanPoseCNNBlock>(config)}, false);
    EXPECT_EQ(scales.inputWidth(), 456);
    const PoseMaps averaged = mapsOf(scales, context);
    ASSERT_EQ(averaged.heatmaps[0].size(), cv::Size(57, 32)) << "the first scale's grid";
    for (const Joint joint : {JOINT_NOSE, JOINT_NECK, JOINT_R_SHOULDER, JOINT_L_SHOULDER}) {
        const cv::Point a = peakOf(plain.heatmaps[joint]);
        const cv::Point b = peakOf(averaged.heatmaps[joint]);
        EXPECT_LE(cv::norm(a - b), 1.0) << "joint " << joint << ": " << a << " and " << b;
    }
    EXPECT_GT(cv::norm(plain.heatmaps[JOINT_NECK], averaged.heatmaps[JOINT_NECK]), 0.0) << "the views differ";
}

TEST_F(RealNetworkViews, TheMirroredRunFindsEachShoulderOnItsOwnSide) {
    const processing::Context context = letterboxed("img_astronaut_1p.png");
    const PoseMaps plain = mapsOf(*one, context);
    processing::Context mirror = context;
    cv::Mat flipped;
    cv::flip(processing::get(context, context_key::networkInput), flipped, 1);
    processing::put(mirror, context_key::networkInput, flipped);
    const PoseMaps mirrored = unmirrorPoseMaps(mapsOf(*one, mirror));
    const cv::Point right = peakOf(plain.heatmaps[JOINT_R_SHOULDER]);
    const cv::Point left = peakOf(plain.heatmaps[JOINT_L_SHOULDER]);
    ASSERT_GT(cv::norm(right - left), 4.0) << "the shoulders lie apart";
    EXPECT_LE(cv::norm(peakOf(mirrored.heatmaps[JOINT_R_SHOULDER]) - right), 1.0);
    EXPECT_LE(cv::norm(peakOf(mirrored.heatmaps[JOINT_L_SHOULDER]) - left), 1.0);

    // The averaged run of the mirror image is the mirror image of the averaged run.
    AveragedPoseNetwork flip({one}, true);
    const PoseMaps averaged = mapsOf(flip, context);
    const PoseMaps ofMirror = unmirrorPoseMaps(mapsOf(flip, mirror));
    for (std::size_t c = 0; c < 19; ++c) EXPECT_EQ(cv::norm(averaged.heatmaps[c], ofMirror.heatmaps[c]), 0.0) << c;
    for (std::size_t c = 0; c < 38; ++c) EXPECT_EQ(cv::norm(averaged.pafs[c], ofMirror.pafs[c]), 0.0) << c;
}

}  // namespace
}  // namespace velk::vurko
