// Limbs left over by the chain choice, attached to the people that became
// skeletons: only joints no skeleton holds, best line first, one per type.
#include "vurko/assembly/limb_completion.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "stick_figure_maps.hpp"
#include "vurko/assembly/human_pose_hll_block.hpp"
#include "vurko/assembly/limb_grouping.hpp"
#include "vurko/assembly/limb_scoring.hpp"
#include "vurko/assembly/peak_detection.hpp"
#include "vurko/assembly/skeleton_construction.hpp"
#include "vurko/model/context_keys.hpp"
#include "vurko/model/layout_tables.hpp"

namespace velk::vurko {
namespace {

using test::standingFigure;
using test::StickFigureMaps;

constexpr int kRightArmFromNeck = 6;  // neck to right shoulder
constexpr int kLeftForearm = 12;      // left elbow to left wrist
const cv::Size kInput(456, 256);
const cv::Rect_<float> kWhole(0.0f, 0.0f, 456.0f, 256.0f);

std::vector<Skeleton> runBlock(const StickFigureMaps& maps, bool completion) {
    HumanPoseHLLBlock block;
    block.setLimbCompletion(completion);
    processing::Context context;
    velk::processing::put(context, context_key::networkInput, cv::Mat(kInput, CV_8UC3, cv::Scalar::all(128)));
    velk::processing::put(context, context_key::heatmaps, maps.heatmaps());
    velk::processing::put(context, context_key::pafs, maps.pafs());
    velk::processing::put(context, context_key::window, kWhole);
    block(context);
    return *processing::get(context, context_key::skeletons);
}

// Heatmap pixels as the block reports them for a window covering the whole input.
cv::Point2f heatmapPosition(const Keypoint& k, cv::Size maps) {
    return {k.x * static_cast<float>(maps.width) - 0.5f, k.y * static_cast<float>(maps.height) - 0.5f};
}

// A neck peak above a person's right shoulder with its own, cleaner neck line
// to that shoulder: its arm chain outscores the person's and takes the arm's
// limbs, and with three limbs it never becomes a skeleton itself.
TEST(LimbCompletion, GivesBackTheArmAChainThatNeverBecameASkeletonTook) {
    StickFigureMaps maps;
    const auto person = standingFigure(25.0f, 6.0f);
    maps.drawFigure(person);
    const cv::Point2f stray(person.at(JOINT_R_SHOULDER).x, 1.0f);
    maps.drawJoint(JOINT_NECK, stray);
    maps.drawLimb(kRightArmFromNeck, stray, person.at(JOINT_R_SHOULDER));

    const std::vector<Skeleton> plain = runBlock(maps, false);
    const std::vector<Skeleton> completed = runBlock(maps, true);
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(completed.size(), 1u);
    const auto& before = plain[0].keypoints;
    const auto& after = completed[0].keypoints;
    ASSERT_EQ(before.count(JOINT_TYPE_R_SHOULDER), 1u);
    EXPECT_EQ(before.count(JOINT_TYPE_R_ELBOW), 0u) << "the fixture no longer loses the arm";
    EXPECT_EQ(before.count(JOINT_TYPE_R_WRIST), 0u);
    for (const auto& [type, joint] :
         {std::pair{JOINT_TYPE_R_ELBOW, JOINT_R_ELBOW}, std::pair{JOINT_TYPE_R_WRIST, JOINT_R_WRIST}}) {
        ASSERT_EQ(after.count(type), 1u) << type;
        const cv::Point2f found = heatmapPosition(after.at(type), maps.size());
        EXPECT_LT(cv::norm(found - person.at(joint)), 0.5) << type;
    }
    EXPECT_EQ(after.count(JOINT_TYPE_R_HAND), 1u) << "the hand follows from elbow and wrist";
    for (const auto& [type, keypoint] : before) {
        ASSERT_EQ(after.count(type), 1u) << type;
        EXPECT_EQ(after.at(type).x, keypoint.x) << type;
        EXPECT_EQ(after.at(type).y, keypoint.y) << type;
    }
}

// The same figure turned away: its left side towards smaller x.
std::map<Joint, cv::Point2f> backViewFigure(float x, float y) {
    std::map<Joint, cv::Point2f> figure = standingFigure(x, y);
    for (auto& [joint, position] : figure) {
        position.x = 2.0f * x - position.x;
    }
    return figure;
}

// Draws the field along the first fraction of the line from a towards b.
void drawPartLimb(StickFigureMaps& maps, int limb, cv::Point2f a, cv::Point2f b, float fraction) {
    maps.drawLimb(limb, a, a + fraction * (b - a));
}

enum class Person { A, B, Nobody };

struct SharedWristCase {
    std::string name;
    cv::Point2f wrist;     // one left-wrist peak between the two
    float lineA;           // how much of A's forearm line to it is drawn
    float lineB;           // the same for B
    bool cutB;             // whether B's chosen chain loses the wrist as well as A's
    Person expectedWrist;  // who holds it after completion
};

// A (facing the camera, left) and B (turned away, right) both hold a left
// elbow with a forearm line to one left wrist. Their chosen chains are cut
// after the elbow, as a chain taken by a person that never becomes a
// skeleton leaves them; the completion then decides who gets the wrist.
class SharedWrist : public ::testing::TestWithParam<SharedWristCase> {};

TEST_P(SharedWrist, GoesToTheStrongerLineAndNeverFromASkeleton) {
    const SharedWristCase& c = GetParam();
    StickFigureMaps maps;
    std::map<Joint, cv::Point2f> a = standingFigure(12.0f, 5.0f);
    std::map<Joint, cv::Point2f> b = backViewFigure(44.0f, 5.0f);
    a.erase(JOINT_L_WRIST);
    b.erase(JOINT_L_WRIST);
    maps.drawFigure(a);
    maps.drawFigure(b);
    maps.drawJoint(JOINT_L_WRIST, c.wrist);
    drawPartLimb(maps, kLeftForearm, a.at(JOINT_L_ELBOW), c.wrist, c.lineA);
    drawPartLimb(maps, kLeftForearm, b.at(JOINT_L_ELBOW), c.wrist, c.lineB);

    const auto candidates = findJointCandidates(*maps.heatmaps(), 18);
    ASSERT_EQ(candidates[JOINT_NECK].peaks.size(), 2u);
    ASSERT_EQ(candidates[JOINT_L_WRIST].peaks.size(), 1u);
    const auto limbEdges = scoreLimbs(limbTable(), *maps.pafs(), candidates);
    ASSERT_EQ(limbEdges[kLeftForearm].size(), 2u) << "both forearm lines must pass the limb threshold";
    std::vector<std::vector<Edge>> persons =
        groupLimbsIntoPersons(limbEdges, chainGroupTable(), static_cast<int>(candidates[JOINT_NECK].peaks.size()));
    ASSERT_EQ(persons.size(), 2u);
    for (std::size_t p = 0; p < persons.size(); ++p) {
        if (p == 1 && !c.cutB) continue;
        auto& edges = persons[p];
        edges.erase(
            std::remove_if(edges.begin(), edges.end(), [](const Edge& e) { return e.to.joint == JOINT_L_WRIST; }),
            edges.end());
    }

    completeLimbs(limbEdges, chainGroupTable(), persons, kMinSkeletonEdges);
    const std::vector<Skeleton> skeletons = buildSkeletons(persons, maps.size(), kInput, kWhole);
    ASSERT_EQ(skeletons.size(), 2u);
    for (std::size_t p = 0; p < 2; ++p) {
        const bool expected = static_cast<std::size_t>(c.expectedWrist) == p;
        const auto& keypoints = skeletons[p].keypoints;
        ASSERT_EQ(keypoints.count(JOINT_TYPE_L_WRIST), expected ? 1u : 0u) << "person " << p;
        if (expected) {
            EXPECT_LT(cv::norm(heatmapPosition(keypoints.at(JOINT_TYPE_L_WRIST), maps.size()) - c.wrist), 0.5);
        }
        EXPECT_EQ(keypoints.count(JOINT_TYPE_L_ELBOW), 1u) << "person " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(
    LimbCompletion, SharedWrist,
    ::testing::Values(
        SharedWristCase{"ReachingFromBothSidesTheCleanerLineWins", {28.0f, 14.0f}, 1.0f, 0.6f, true, Person::A},
        SharedWristCase{"CloserToTheWrongElbowButOnAWeakerLine", {33.0f, 13.0f}, 1.0f, 0.5f, true, Person::A},
        SharedWristCase{"CloserToTheRightElbowOnTheStrongerLine", {33.0f, 13.0f}, 0.5f, 1.0f, true, Person::B},
        SharedWristCase{"HeldByTheOtherSkeletonStaysThere", {28.0f, 14.0f}, 1.0f, 0.6f, false, Person::B}),
    [](const ::testing::TestParamInfo<SharedWristCase>& info) { return info.param.name; });

TEST(LimbCompletion, LeavesPersonsBelowTheLimbCountAlone) {
    // Two persons of one and two limbs; the lone person-less shoulder line
    // from the first would be a candidate if it were a skeleton.
    const auto keypoint = [](Joint joint, int index) {
        RawKeypoint k;
        k.joint = joint;
        k.index = index;
        return k;
    };
    std::vector<std::vector<Edge>> limbEdges(19);
    limbEdges[6].emplace_back(keypoint(JOINT_NECK, 0), keypoint(JOINT_R_SHOULDER, 0), 0.9, 0);
    limbEdges[7].emplace_back(keypoint(JOINT_R_SHOULDER, 0), keypoint(JOINT_R_ELBOW, 0), 0.9, 1);
    std::vector<std::vector<Edge>> persons = {{limbEdges[6][0]}, {}};
    const auto untouched = persons;
    EXPECT_EQ(completeLimbs(limbEdges, chainGroupTable(), persons, 2), 0u);
    EXPECT_EQ(persons[0].size(), untouched[0].size());
    EXPECT_EQ(completeLimbs(limbEdges, chainGroupTable(), persons, 1), 1u);
    ASSERT_EQ(persons[0].size(), 2u);
    EXPECT_EQ(persons[0][1].id, 1);
    EXPECT_TRUE(persons[1].empty());
}

}  // namespace
}  // namespace velk::vurko
