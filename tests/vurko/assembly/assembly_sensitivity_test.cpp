// The peak and limb thresholds of the assembly: their bounds, and that each
// one decides on its own which joints and limbs come through.
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "stick_figure_maps.hpp"
#include "vurko/assembly/human_pose_hll_block.hpp"
#include "vurko/model/context_keys.hpp"

namespace velk::vurko {
namespace {

const cv::Rect_<float> kWholeInput(0.0f, 0.0f, 456.0f, 256.0f);

std::vector<Skeleton> skeletonsOf(HumanPoseHLLBlock& block, const test::StickFigureMaps& maps) {
    processing::Context context;
    processing::put(context, context_key::networkInput, cv::Mat(cv::Size(456, 256), CV_8UC3, cv::Scalar::all(128)));
    processing::put(context, context_key::heatmaps, maps.heatmaps());
    processing::put(context, context_key::pafs, maps.pafs());
    processing::put(context, context_key::window, kWholeInput);
    block(context);
    return *processing::get(context, context_key::skeletons);
}

// A standing figure at whole-pixel joint positions, so that every peak holds
// exactly the drawn value.
std::map<Joint, cv::Point2f> wholePixelFigure() {
    std::map<Joint, cv::Point2f> figure = test::standingFigure(25.0f, 6.0f);
    for (auto& [joint, position] : figure) {
        position = {std::round(position.x), std::round(position.y)};
    }
    return figure;
}

TEST(AssemblySensitivity, ThresholdBounds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        bool peakAccepted;
        bool limbAccepted;
    } cases[] = {
        {0.3, true, true},    {0.2, true, true},     {0.01, true, true},    {1.0, true, true},
        {0.0, false, true},   {0.0099, false, true}, {-0.01, false, false}, {1.001, false, false},
        {-0.5, false, false}, {nan, false, false},   {inf, false, false},   {-inf, false, false},
    };
    for (const auto& c : cases) {
        HumanPoseHLLBlock block;
        if (c.peakAccepted) {
            EXPECT_NO_THROW(block.setPeakThreshold(c.value)) << c.value;
        } else {
            EXPECT_THROW(block.setPeakThreshold(c.value), std::invalid_argument) << c.value;
        }
        if (c.limbAccepted) {
            EXPECT_NO_THROW(block.setLimbThreshold(static_cast<float>(c.value))) << c.value;
        } else {
            EXPECT_THROW(block.setLimbThreshold(static_cast<float>(c.value)), std::invalid_argument) << c.value;
        }
    }
}

// A figure whose joints peak at 0.25: below the standard threshold, found at
// or below its own value, and a refused setting leaves the one before.
TEST(AssemblySensitivity, PeakThresholdDecidesWhichJointsAreCandidates) {
    test::StickFigureMaps maps;
    maps.drawFigure(wholePixelFigure(), 0.25f);
    const struct {
        double threshold;
        std::size_t skeletons;
    } cases[] = {{kPeakThreshold, 0}, {0.2501, 0}, {0.25, 1}, {0.1, 1}};
    for (const auto& c : cases) {
        HumanPoseHLLBlock block;
        block.setPeakThreshold(c.threshold);
        EXPECT_EQ(skeletonsOf(block, maps).size(), c.skeletons) << c.threshold;
    }
    HumanPoseHLLBlock block;
    block.setPeakThreshold(0.2);
    block.init();
    EXPECT_EQ(skeletonsOf(block, maps).size(), 1u) << "kept by init()";
    EXPECT_THROW(block.setPeakThreshold(0.0), std::invalid_argument);
    EXPECT_EQ(skeletonsOf(block, maps).size(), 1u) << "a refused value changes nothing";
}

// Fields of strength 0.15 along every limb: each line scores about 0.15,
// refused by the standard acceptance of 0.2, taken below it.
TEST(AssemblySensitivity, LimbThresholdDecidesWhichLinesAreLimbs) {
    test::StickFigureMaps maps;
    maps.drawFigure(wholePixelFigure());
    HumanPoseHLLBlock standard;
    const std::vector<Skeleton> fullStrength = skeletonsOf(standard, maps);
    ASSERT_EQ(fullStrength.size(), 1u);
    for (cv::Mat& field : *maps.pafs()) {
        field *= 0.15;
    }
    const struct {
        float threshold;
        std::size_t skeletons;
    } cases[] = {{kLimbAcceptScore, 0}, {0.16f, 0}, {0.14f, 1}, {0.0f, 1}};
    for (const auto& c : cases) {
        HumanPoseHLLBlock block;
        block.setLimbThreshold(c.threshold);
        const std::vector<Skeleton> found = skeletonsOf(block, maps);
        ASSERT_EQ(found.size(), c.skeletons) << c.threshold;
        if (!found.empty()) {
            // Every limb, as with fields of full strength.
            EXPECT_EQ(found[0].keypoints.size(), fullStrength[0].keypoints.size()) << c.threshold;
        }
    }
    HumanPoseHLLBlock block;
    block.setLimbThreshold(0.1f);
    block.setPeakThreshold(0.5);
    block.init();
    EXPECT_EQ(skeletonsOf(block, maps).size(), 1u) << "each threshold on its own, both kept by init()";
    block.setPeakThreshold(1.0);
    EXPECT_EQ(skeletonsOf(block, maps).size(), 1u) << "the figure peaks at exactly 1, which reaches 1";
}

}  // namespace
}  // namespace velk::vurko
