#include "vurko/assembly/limb_scoring.hpp"
#include "vurko/model/layout_tables.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace velk::vurko {
namespace {

constexpr int kRows = 12;
constexpr int kCols = 24;

// A horizontal limb from (2, 5) to (12, 5): step 1, samples at columns 2 .. 11.
const cv::Point_<float> kStart(2.0f, 5.0f);
const cv::Point_<float> kEnd(12.0f, 5.0f);

struct FieldCase {
    const char* name;
    std::vector<float> sampleValues;  // x component at columns 2 .. 11 of row 5
    float expected;
};

class LimbField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(LimbField, ScoresTheMeanWithPenalties) {
    const FieldCase& c = GetParam();
    cv::Mat xMap = cv::Mat::zeros(kRows, kCols, CV_32FC1);
    const cv::Mat yMap = cv::Mat::zeros(kRows, kCols, CV_32FC1);
    for (int k = 0; k < 10; ++k) {
        xMap.at<float>(5, 2 + k) = c.sampleValues[k];
    }
    EXPECT_FLOAT_EQ(scoreLimb(xMap, yMap, kStart, kEnd), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LimbField,
    ::testing::Values(
        FieldCase{"UnitField", std::vector<float>(10, 1.0f), 1.0f},
        FieldCase{"ZeroField", std::vector<float>(10, 0.0f), -0.5f},
        FieldCase{"ReversedField", std::vector<float>(10, -1.0f), -0.5f},
        FieldCase{"EightGoodTwoBad", {1, 1, 1, 1, 0.05f, 1, 1, 1, 1, -2}, 0.7f},
        // 0.1 itself counts with its value, not as -0.5.
        FieldCase{"ExactlyPointOneKept", {0.1f, 1, 1, 1, 1, 1, 1, 1, 1, 1}, (9.0f + 0.1f) / 10.0f},
        // 8 * 0.375 - 2 * 0.5 = 2: exactly 0.2 in single precision.
        FieldCase{"ExactlyPointTwo", {0.375f, 0.375f, 0.375f, 0.375f, 0, 0.375f, 0.375f, 0.375f, 0.375f, 0}, 0.2f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScoreLimb, UsesTheComponentAlongTheLineForDiagonalLimbs) {
    // A field along the diagonal (0.6, 0.8) everywhere, limb in that direction.
    const cv::Mat xMap(kRows, kCols, CV_32FC1, cv::Scalar(0.6));
    const cv::Mat yMap(kRows, kCols, CV_32FC1, cv::Scalar(0.8));
    EXPECT_NEAR(scoreLimb(xMap, yMap, {1.0f, 1.0f}, {7.0f, 9.0f}), 1.0f, 1e-6);
    // Perpendicular limb: the component is 0 at every sample.
    EXPECT_NEAR(scoreLimb(xMap, yMap, {1.0f, 9.0f}, {9.0f, 3.0f}), -0.5f, 1e-6);
}

TEST(ScoreLimb, RoundsSamplePositionsHalfToEven) {
    // Samples at x = 0.5, 1.5, ..., 9.5 read columns 0, 2, 2, 4, 4, ..., 10.
    cv::Mat xMap = cv::Mat::zeros(kRows, kCols, CV_32FC1);
    const cv::Mat yMap = cv::Mat::zeros(kRows, kCols, CV_32FC1);
    for (int column = 0; column < kCols; column += 2) {
        xMap.col(column).setTo(1.0f);
    }
    EXPECT_FLOAT_EQ(scoreLimb(xMap, yMap, {0.5f, 3.0f}, {10.5f, 3.0f}), 1.0f);
}

TEST(ScoreLimb, RefusesEndsOutsideTheMapsAndCoincidingEnds) {
    const cv::Mat map = cv::Mat::zeros(kRows, kCols, CV_32FC1);
    EXPECT_THROW(scoreLimb(map, map, {0.0f, 0.0f}, {24.0f, 3.0f}), std::invalid_argument);
    EXPECT_THROW(scoreLimb(map, map, {-0.5f, 0.0f}, {4.0f, 3.0f}), std::invalid_argument);
    EXPECT_THROW(scoreLimb(map, map, {3.0f, 3.0f}, {3.0f, 3.0f}), std::invalid_argument);
    EXPECT_THROW(scoreLimb(map, cv::Mat::zeros(kRows, kCols + 1, CV_32FC1), {0.0f, 0.0f}, {4.0f, 3.0f}),
                 std::invalid_argument);
}

// A frame of hand-made candidates and fields for the limb loop.
class LimbLoop : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 38; ++i) {
            pafs.push_back(cv::Mat::zeros(kRows, kCols, CV_32FC1));
        }
        candidates.resize(18);
    }

    void addCandidate(Joint joint, float x, float y, float score) {
        candidates[joint].peaks.emplace_back(static_cast<int>(x), static_cast<int>(y));
        candidates[joint].positions.emplace_back(x, y);
        candidates[joint].scores.push_back(score);
    }

    // Unit field to the right over the whole of a limb's x map.
    void pointRight(int limb) { pafs[2 * limb].setTo(1.0f); }

    std::vector<cv::Mat> pafs;
    std::vector<JointCandidates> candidates;
};

TEST_F(LimbLoop, NumbersEdgesAcrossLimbsAndKeepsCandidateData) {
    // Limb 0 (neck -> right hip): necks at x 2 and 4, one hip at x 10: two edges.
    addCandidate(JOINT_NECK, 2.0f, 3.0f, 0.9f);
    addCandidate(JOINT_NECK, 4.0f, 3.0f, 0.8f);
    addCandidate(JOINT_R_HIP, 10.0f, 3.0f, 0.7f);
    // Limb 1 (right hip -> right knee): three knees to the right of the hip.
    addCandidate(JOINT_R_KNEE, 14.0f, 3.0f, 0.6f);
    addCandidate(JOINT_R_KNEE, 16.0f, 4.0f, 0.5f);
    addCandidate(JOINT_R_KNEE, 18.0f, 3.0f, 0.4f);
    pointRight(0);
    pointRight(1);

    const auto edges = scoreLimbs(limbTable(), pafs, candidates);
    ASSERT_EQ(edges.size(), 19u);
    ASSERT_EQ(edges[0].size(), 2u);
    ASSERT_EQ(edges[1].size(), 3u);
    EXPECT_EQ(edges[0][0].id, 0);
    EXPECT_EQ(edges[0][1].id, 1);
    EXPECT_EQ(edges[1][0].id, 2);
    EXPECT_EQ(edges[1][1].id, 3);
    EXPECT_EQ(edges[1][2].id, 4);

    const Edge& e = edges[0][1];
    EXPECT_EQ(e.from.joint, JOINT_NECK);
    EXPECT_EQ(e.from.index, 1);
    EXPECT_EQ(e.from.x, 4.0f);
    EXPECT_EQ(e.from.score, 0.8f);
    EXPECT_EQ(e.to.joint, JOINT_R_HIP);
    EXPECT_EQ(e.to.index, 0);
    EXPECT_EQ(e.to.score, 0.7f);
    EXPECT_EQ(e.from.point3d, cv::Point3f(0, 0, 0));
    EXPECT_DOUBLE_EQ(e.score, 1.0);
    EXPECT_EQ(edges[1][1].to.index, 1);
    for (std::size_t limb = 2; limb < edges.size(); ++limb) {
        EXPECT_TRUE(edges[limb].empty()) << "limb " << limb;
    }
}

TEST_F(LimbLoop, SkipsReversedPairsCoincidingEndsAndEmptyChannels) {
    addCandidate(JOINT_NECK, 10.0f, 3.0f, 0.9f);
    addCandidate(JOINT_R_HIP, 10.0f, 3.0f, 0.9f);  // same position as the neck
    addCandidate(JOINT_R_HIP, 2.0f, 3.0f, 0.9f);   // to the left: field points away
    addCandidate(JOINT_R_HIP, 20.0f, 3.0f, 0.9f);  // accepted
    pointRight(0);
    // Limb 3 (neck -> left hip) has no left hip; limb 6 still finds its list.
    addCandidate(JOINT_R_SHOULDER, 18.0f, 3.0f, 0.5f);
    pointRight(6);

    const auto edges = scoreLimbs(limbTable(), pafs, candidates);
    ASSERT_EQ(edges[0].size(), 1u);
    EXPECT_EQ(edges[0][0].to.index, 2);
    EXPECT_TRUE(edges[3].empty());
    ASSERT_EQ(edges[6].size(), 1u);
    EXPECT_EQ(edges[6][0].id, 1);
}

TEST_F(LimbLoop, RefusesTooFewFieldMaps) {
    pafs.resize(37);
    EXPECT_THROW(scoreLimbs(limbTable(), pafs, candidates), std::runtime_error);
}

TEST(LimbTable, PairsTheJointsOfEachFieldChannel) {
    const auto& limbs = limbTable();
    ASSERT_EQ(limbs.size(), 19u);
    EXPECT_EQ(limbs[0], std::make_pair(JOINT_NECK, JOINT_R_HIP));
    EXPECT_EQ(limbs[9], std::make_pair(JOINT_R_SHOULDER, JOINT_R_EAR));
    EXPECT_EQ(limbs[14], std::make_pair(JOINT_NECK, JOINT_NOSE));
    EXPECT_EQ(limbs[18], std::make_pair(JOINT_L_EYE, JOINT_L_EAR));
}

}  // namespace
}  // namespace velk::vurko
