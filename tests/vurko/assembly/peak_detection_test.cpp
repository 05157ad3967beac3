/*
 * Checks the search for heatmap peaks and their refinement on small hand-made maps whose results
 * can be worked out on paper. findPeaksNMS picks whole pixels that no neighbour exceeds;
 * refinePeak then turns one of them into a position between pixels and a score, and
 * findJointCandidates does both for a row of channels. Expected scores of lone pixels come from
 * gaussianWindowSum, computed here independently. Maps are written as (row, column) but peaks are
 * read as (x, y), so the two numbers swap places between setup and expectation.
 */
#include "vurko/assembly/peak_detection.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace velk::vurko {
namespace {

// Sum of the sharp scoring Gaussian over the clipped 9x9 window around an
// integer centre; the score of a lone pixel of value v is v divided by it.
float gaussianWindowSum(cv::Size size, cv::Point centre) {
    // The loops stop at the map border, so a centre near it sums fewer weights. A direct neighbour
    // adds exp(-4.5), about 0.011, and a diagonal one about 0.0001: the sum is about 1.045 inside
    // the map and 1.022 in a corner.
    float sum = 0.0f;
    for (int y = std::max(centre.y - 4, 0); y <= std::min(centre.y + 4, size.height - 1); ++y) {
        for (int x = std::max(centre.x - 4, 0); x <= std::min(centre.x + 4, size.width - 1); ++x) {
            const float d2 = static_cast<float>((x - centre.x) * (x - centre.x) + (y - centre.y) * (y - centre.y));
            sum += std::exp(-4.5f * d2);
        }
    }
    return sum;
}

struct LonePeakCase {
    const char* name;
    cv::Size size;
    cv::Point pixel;
    float approxScore;
};

class LonePeak : public ::testing::TestWithParam<LonePeakCase> {};

TEST_P(LonePeak, YieldsOneCandidateAtThePixelWithWindowedScore) {
    const LonePeakCase& c = GetParam();
    cv::Mat map = cv::Mat::zeros(c.size, CV_32FC1);
    map.at<float>(c.pixel) = 0.5f;

    const std::vector<cv::Point> peaks = findPeaksNMS(map, 100, 0.3);
    ASSERT_EQ(peaks.size(), 1u);
    EXPECT_EQ(peaks[0], c.pixel);

    // The position is weighted by the normalised map, the score by the raw one. With zeros all
    // around, nothing pulls the position away, so it can be compared exactly.
    const RefinedPeak refined = refinePeak(normaliseHeatmap(map), map, peaks[0]);
    EXPECT_EQ(refined.position.x, static_cast<float>(c.pixel.x));
    EXPECT_EQ(refined.position.y, static_cast<float>(c.pixel.y));
    EXPECT_FLOAT_EQ(refined.score, 0.5f / gaussianWindowSum(c.size, c.pixel));
    EXPECT_NEAR(refined.score, c.approxScore, 0.005);
}

// 0.5 / 1.045 gives 0.478, and 0.5 / 1.022 gives 0.489 in the corners. Two columns from the edge,
// the weights cut off are too small to show, so NearEdge scores like Inside.
INSTANTIATE_TEST_SUITE_P(Positions, LonePeak,
                         ::testing::Values(LonePeakCase{"Inside", {15, 12}, {7, 6}, 0.478f},
                                           LonePeakCase{"TopLeftCorner", {15, 12}, {0, 0}, 0.489f},
                                           LonePeakCase{"BottomRightCorner", {15, 12}, {14, 11}, 0.489f},
                                           LonePeakCase{"NearEdge", {15, 12}, {2, 6}, 0.478f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FindPeaksNMS, ThresholdIsInclusive) {
    struct Case {
        float value;
        std::size_t expected;
    };
    for (const Case& c : {Case{0.29f, 0}, Case{0.2999f, 0}, Case{0.3f, 1}, Case{0.31f, 1}}) {
        cv::Mat map = cv::Mat::zeros(9, 9, CV_32FC1);
        map.at<float>(4, 4) = c.value;
        EXPECT_EQ(findPeaksNMS(map, 100, 0.3).size(), c.expected) << "value " << c.value;
    }
}

TEST(FindPeaksNMS, PlateauPixelsAllBecomePeaksAndRefineBetweenThem) {
    cv::Mat map = cv::Mat::zeros(11, 11, CV_32FC1);
    map.at<float>(5, 4) = 0.8f;
    map.at<float>(5, 5) = 0.8f;
    map.at<float>(4, 4) = 0.4f;  // a lower neighbour does not suppress

    const std::vector<cv::Point> peaks = findPeaksNMS(map, 100, 0.3);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_EQ(peaks[0], cv::Point(4, 5));  // equal values keep row-major order
    EXPECT_EQ(peaks[1], cv::Point(5, 5));

    const cv::Mat normalised = normaliseHeatmap(map);
    for (const cv::Point& peak : peaks) {
        // Each peak is drawn towards its equal neighbour but not onto it, so both end strictly
        // between columns 4 and 5.
        const RefinedPeak refined = refinePeak(normalised, map, peak);
        EXPECT_GT(refined.position.x, 4.0f);
        EXPECT_LT(refined.position.x, 5.0f);
        EXPECT_TRUE(std::isfinite(refined.score));
    }
}

TEST(FindPeaksNMS, KeepsTheHundredLargestOfHundredFifty) {
    cv::Mat map = cv::Mat::zeros(30, 50, CV_32FC1);
    std::vector<float> values;
    // Only every second row and column is used, so no two values touch and none suppresses
    // another. As 37 and 150 share no factor, all 150 values differ: i = 0, 1, 2 give 0.3, 0.448,
    // 0.596.
    for (int i = 0; i < 150; ++i) {
        // Spread the values so that grid order and value order differ.
        const float value = 0.3f + 0.004f * static_cast<float>((i * 37) % 150);
        map.at<float>(2 * (i / 25), 2 * (i % 25)) = value;
        values.push_back(value);
    }
    std::sort(values.begin(), values.end(), std::greater<float>());

    const std::vector<cv::Point> peaks = findPeaksNMS(map, 100, 0.3);
    ASSERT_EQ(peaks.size(), 100u);
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        EXPECT_EQ(map.at<float>(peaks[i]), values[i]) << "rank " << i;
    }
    EXPECT_EQ(findPeaksNMS(map, 7, 0.3).size(), 7u);
    // A limit of zero is valid input and gives an empty list, not an error.
    EXPECT_TRUE(findPeaksNMS(map, 0, 0.3).empty());
}

TEST(FindPeaksNMS, BorderPixelsCanBePeaksAndGreaterNeighboursSuppress) {
    cv::Mat map = cv::Mat::zeros(6, 8, CV_32FC1);
    map.at<float>(0, 7) = 0.9f;  // corner
    map.at<float>(5, 3) = 0.6f;  // bottom edge
    map.at<float>(4, 4) = 0.7f;  // diagonal neighbour of (3, 5): suppresses it
    const std::vector<cv::Point> peaks = findPeaksNMS(map, 100, 0.3);
    EXPECT_EQ(peaks, (std::vector<cv::Point>{{7, 0}, {4, 4}}));
}

// Depth and channel count both matter: one map has the wrong depth, the other one channel too
// many.
TEST(FindPeaksNMS, RefusesNonFloatMaps) {
    EXPECT_THROW(findPeaksNMS(cv::Mat::zeros(5, 5, CV_8UC1), 100, 0.3), std::invalid_argument);
    EXPECT_THROW(findPeaksNMS(cv::Mat::zeros(5, 5, CV_32FC2), 100, 0.3), std::invalid_argument);
}

TEST(RefinePeak, ConstantChannelGivesFinitePositionsAndTheValueAsScore) {
    const cv::Mat map(5, 6, CV_32FC1, cv::Scalar(0.5));
    const std::vector<cv::Point> peaks = findPeaksNMS(map, 100, 0.3);
    // No pixel has a greater neighbour, so all 5 * 6 = 30 count as peaks.
    ASSERT_EQ(peaks.size(), 30u);
    const cv::Mat normalised = normaliseHeatmap(map);
    for (const cv::Point& peak : peaks) {
        const RefinedPeak refined = refinePeak(normalised, map, peak);
        // Minimum and maximum coincide, so there is no range to normalise by. The position must
        // still be the pixel itself, even in a corner, where the clipped window lies to one side.
        EXPECT_EQ(refined.position, cv::Point_<float>(peak));
        EXPECT_FLOAT_EQ(refined.score, 0.5f);
    }
}

TEST(RefinePeak, PlateauAtTheChannelMinimumStaysFinite) {
    // Every pixel near (2, 2) equals the minimum, so its normalised window is 0.
    cv::Mat map(12, 20, CV_32FC1, cv::Scalar(0.4));
    map.at<float>(10, 18) = 0.9f;
    // Unlike a constant channel, this one has a real range, but the 0.9 pixel lies far outside the
    // window. The score stays 0.4 because it is taken from the raw map.
    const RefinedPeak refined = refinePeak(normaliseHeatmap(map), map, {2, 2});
    EXPECT_EQ(refined.position, cv::Point_<float>(2.0f, 2.0f));
    EXPECT_FLOAT_EQ(refined.score, 0.4f);
}

TEST(RefinePeak, ShiftsTowardsTheHeavierSide) {
    cv::Mat map = cv::Mat::zeros(15, 15, CV_32FC1);
    // Both neighbours are one step from the peak, so 0.6 on the right must move x further than 0.2
    // below moves y. The peak outweighs either, which keeps x under 7.5.
    map.at<float>(7, 7) = 1.0f;
    map.at<float>(7, 8) = 0.6f;
    map.at<float>(8, 7) = 0.2f;
    const RefinedPeak refined = refinePeak(normaliseHeatmap(map), map, {7, 7});
    EXPECT_GT(refined.position.x, 7.0f);
    EXPECT_LT(refined.position.x, 7.5f);
    EXPECT_GT(refined.position.y, 7.0f);
    EXPECT_LT(refined.position.y, refined.position.x);
}

TEST(RefinePeak, RefusesPeaksOutsideTheMap) {
    const cv::Mat map = cv::Mat::zeros(5, 5, CV_32FC1);
    // Valid coordinates run from 0 to 4, so x = 5 is the first past the end.
    EXPECT_THROW(refinePeak(map, map, {5, 0}), std::invalid_argument);
    EXPECT_THROW(refinePeak(map, map, {0, -1}), std::invalid_argument);
}

TEST(FindJointCandidates, NeckComesOutLeftToRightOtherChannelsByValue) {
    std::vector<cv::Mat> maps;
    for (int i = 0; i < 19; ++i) {
        maps.push_back(cv::Mat::zeros(20, 40, CV_32FC1));
    }
    // Both channels get the same three peaks, so a difference in order can only come from the
    // channel number.
    for (int channel : {0, 1}) {
        maps[channel].at<float>(10, 30) = 0.9f;  // brighter on the right
        maps[channel].at<float>(10, 5) = 0.5f;
        maps[channel].at<float>(3, 18) = 0.7f;
    }
    maps[18].at<float>(10, 10) = 1.0f;  // background is never searched

    const std::vector<JointCandidates> candidates = findJointCandidates(maps, 18);
    ASSERT_EQ(candidates.size(), 18u);
    EXPECT_EQ(candidates[1].peaks, (std::vector<cv::Point>{{5, 10}, {18, 3}, {30, 10}}));
    EXPECT_EQ(candidates[0].peaks, (std::vector<cv::Point>{{30, 10}, {18, 3}, {5, 10}}));
    ASSERT_EQ(candidates[1].positions.size(), 3u);
    ASSERT_EQ(candidates[1].scores.size(), 3u);
    // Positions and scores must be reordered along with the peaks. The 0.9 peak at x = 30 is first
    // by value but third from the left, so its score belongs at index 2.
    EXPECT_EQ(candidates[1].positions[0], cv::Point_<float>(5.0f, 10.0f));
    EXPECT_NEAR(candidates[1].scores[2], 0.9f / gaussianWindowSum({40, 20}, {30, 10}), 1e-6);
    for (int channel = 2; channel < 18; ++channel) {
        EXPECT_TRUE(candidates[channel].peaks.empty());
        EXPECT_TRUE(candidates[channel].positions.empty());
    }
}

}  // namespace
}  // namespace velk::vurko
