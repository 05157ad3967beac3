/*
 * Feeds hand-built lists of edges to buildSkeletons and checks which skeletons and joints come
 * back and where they lie. person() supplies the edges, tests then shift, extend or overwrite
 * them, and rawX() and rawY() turn the frame fractions of the result back into heatmap pixels, so
 * expectations can be compared with the input. The edge count matters throughout: a person with
 * fewer than five edges gives no skeleton, so a test that leaves out a joint has to make up the
 * number with other edges.
 */
#include "vurko/assembly/skeleton_construction.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "edge_builders.hpp"

namespace velk::vurko {
namespace {

using test::keypoint;

// The input is 8 times the maps both ways: 57 * 8 = 456 and 32 * 8 = 256. With the whole input as
// window there is no border to remove, so raw x = 10 becomes the fraction 10.5 / 57.
const cv::Size kMaps(57, 32);
const cv::Size kInput(456, 256);
const cv::Rect_<float> kWholeInput(0.0f, 0.0f, 456.0f, 256.0f);

// The 0.7 given to the edge enters no expected score below; those are blended from the keypoint
// scores alone.
Edge link(const RawKeypoint& a, const RawKeypoint& b) { return Edge(a, b, 0.7, 0); }

// Neck at (10, 4) with hips at (8, 12) and (12, 12), and as many further
// limbs (nose, right shoulder, ...) as needed for edgeCount edges.
std::vector<Edge> person(std::size_t edgeCount) {
    const RawKeypoint neck = keypoint(JOINT_NECK, 0, 10.0f, 4.0f, 0.9f);
    std::vector<Edge> edges = {
        link(neck, keypoint(JOINT_R_HIP, 0, 8.0f, 12.0f, 0.8f)),
        link(neck, keypoint(JOINT_L_HIP, 0, 12.0f, 12.0f, 0.6f)),
        link(neck, keypoint(JOINT_R_SHOULDER, 0, 8.0f, 4.0f)),
        link(neck, keypoint(JOINT_L_SHOULDER, 0, 12.0f, 4.0f)),
        link(neck, keypoint(JOINT_NOSE, 0, 10.0f, 1.0f, 0.5f)),
    };
    // Shorter persons lose edges from the end, so the order above matters: person(4) has no nose,
    // person(3) no left shoulder either. Longer ones are padded with copies of the right hip edge,
    // which add no new joint.
    edges.resize(edgeCount, edges.front());
    return edges;
}

// at() throws for an absent joint, so a test that reads one fails there instead of comparing
// default values.
const Keypoint& at(const Skeleton& skeleton, JointType type) { return skeleton.keypoints.at(type); }

// Raw heatmap position that the whole-input window maps to fraction (fx, fy).
float rawX(const Keypoint& k) { return k.x * static_cast<float>(kMaps.width) - 0.5f; }
float rawY(const Keypoint& k) { return k.y * static_cast<float>(kMaps.height) - 0.5f; }

TEST(BuildSkeletons, NeedsFiveEdges) {
    struct Case {
        std::size_t edges;
        std::size_t skeletons;
    };
    for (const Case& c : {Case{0, 0}, Case{4, 0}, Case{5, 1}, Case{6, 1}}) {
        EXPECT_EQ(buildSkeletons({person(c.edges)}, kMaps, kInput, kWholeInput).size(), c.skeletons)
            << c.edges << " edges";
    }
}

TEST(BuildSkeletons, KeepsPersonOrderAndDropsShortPersonsWithoutTrace) {
    std::vector<Edge> second = person(5);
    for (Edge& e : second) {
        // Both ends move, which keeps the figure's shape and puts the second neck at x = 30
        // against 10 for the first.
        e.from.x += 20.0f;
        e.to.x += 20.0f;
    }
    const auto skeletons = buildSkeletons({person(5), person(3), second}, kMaps, kInput, kWholeInput);
    ASSERT_EQ(skeletons.size(), 2u);
    EXPECT_LT(at(skeletons[0], JOINT_TYPE_LEFT_ROOT).x, at(skeletons[1], JOINT_TYPE_LEFT_ROOT).x);
    // Both ids are 0, so the id doesn't tell persons apart at this stage; their order in the
    // result does.
    EXPECT_EQ(skeletons[0].id, 0);
    EXPECT_EQ(skeletons[1].id, 0);
}

TEST(BuildSkeletons, SynthesizesTorsoCentreWaistAndUpperNeck) {
    const Skeleton s = buildSkeletons({person(5)}, kMaps, kInput, kWholeInput).at(0);
    struct Case {
        JointType type;
        float x;
        float y;
        float score;
    };
    // The hips count as one point, their mean (10, 12) with score 0.7. The torso centre is halfway
    // from neck to that point, y = 8; the waist is 0.1 * 4 + 0.9 * 12 = 11.2; the upper neck is
    // 0.7 * 4 + 0.3 * 1 = 3.1 between neck and nose. Scores blend with the same weights.
    const float hipScore = 0.5f * 0.8f + 0.5f * 0.6f;
    for (const Case& c : {Case{JOINT_TYPE_TORSO_CENTRE, 10.0f, 8.0f, 0.5f * 0.9f + 0.5f * hipScore},
                          Case{JOINT_TYPE_WAIST, 10.0f, 11.2f, 0.1f * 0.9f + 0.9f * hipScore},
                          Case{JOINT_TYPE_UPPER_NECK, 10.0f, 3.1f, 0.7f * 0.9f + 0.3f * 0.5f},
                          Case{JOINT_TYPE_HEAD, 10.0f, 1.0f, 0.5f}}) {
        const Keypoint& k = at(s, c.type);
        // Positions went through a fraction and back in float, hence the tolerance; scores didn't
        // and are compared more tightly.
        EXPECT_NEAR(rawX(k), c.x, 1e-4) << c.type;
        EXPECT_NEAR(rawY(k), c.y, 1e-4) << c.type;
        EXPECT_FLOAT_EQ(k.score, c.score) << c.type;
    }
    // Both arm roots sit at the neck.
    EXPECT_EQ(at(s, JOINT_TYPE_LEFT_ROOT).x, at(s, JOINT_TYPE_RIGHT_ROOT).x);
    EXPECT_NEAR(rawY(at(s, JOINT_TYPE_RIGHT_ROOT)), 4.0f, 1e-4);
}

TEST(BuildSkeletons, HandsContinueTheForearms) {
    // Four edges alone would be dropped; the two forearms bring the person to six.
    std::vector<Edge> edges = person(4);
    edges.push_back(
        link(keypoint(JOINT_L_ELBOW, 0, 20.0f, 20.0f, 0.4f), keypoint(JOINT_L_WRIST, 0, 20.0f, 30.0f, 0.8f)));
    edges.push_back(link(keypoint(JOINT_R_ELBOW, 0, 5.0f, 10.0f, 0.2f), keypoint(JOINT_R_WRIST, 0, 3.0f, 10.0f, 0.4f)));
    const Skeleton s = buildSkeletons({edges}, kMaps, kInput, kWholeInput).at(0);

    const Keypoint& left = at(s, JOINT_TYPE_L_HAND);
    // The hand lies 0.28 of the forearm beyond the wrist: 30 + 0.28 * 10 = 32.8 on the left, 3 -
    // 0.28 * 2 = 2.44 on the right. Its score is the mean of elbow and wrist, (0.4 + 0.8) / 2 =
    // 0.6.
    EXPECT_NEAR(rawX(left), 20.0f, 1e-4);
    EXPECT_NEAR(rawY(left), 32.8f, 1e-4);
    EXPECT_FLOAT_EQ(left.score, 0.6f);
    const Keypoint& right = at(s, JOINT_TYPE_R_HAND);
    EXPECT_NEAR(rawX(right), 2.44f, 1e-4);
    EXPECT_NEAR(rawY(right), 10.0f, 1e-4);
    EXPECT_FLOAT_EQ(right.score, 0.3f);
}

TEST(BuildSkeletons, HoldsExactlyTheJointsWhoseSourcesWereFound) {
    std::vector<Edge> edges = person(4);  // no nose
    // The knee edge is the fifth, without which there would be no skeleton to look at. It repeats
    // the hip at its old position.
    edges.push_back(link(keypoint(JOINT_R_HIP, 0, 8.0f, 12.0f), keypoint(JOINT_R_KNEE, 0, 8.0f, 20.0f)));
    const Skeleton s = buildSkeletons({edges}, kMaps, kInput, kWholeInput).at(0);
    std::vector<int> types;
    for (const auto& entry : s.keypoints) {
        types.push_back(entry.first);
    }
    // No nose: no head and no upper neck; no elbows: no hands.
    EXPECT_EQ(types, (std::vector<int>{3, 4, 5, 6, 11, 12, 17, 21, 22}));
}

TEST(BuildSkeletons, LaterCopyOfAJointWins) {
    std::vector<Edge> edges = person(5);
    // The first five edges put the neck at x = 10 with score 0.9; this sixth one must replace both
    // values, not average them or keep the better score.
    edges.push_back(link(keypoint(JOINT_NECK, 0, 11.0f, 4.0f, 0.3f), keypoint(JOINT_NOSE, 0, 11.0f, 1.0f)));
    const Skeleton s = buildSkeletons({edges}, kMaps, kInput, kWholeInput).at(0);
    EXPECT_NEAR(rawX(at(s, JOINT_TYPE_LEFT_ROOT)), 11.0f, 1e-4);
    EXPECT_FLOAT_EQ(at(s, JOINT_TYPE_LEFT_ROOT).score, 0.3f);
}

TEST(BuildSkeletons, CopiesAndBlendsPoint3d) {
    std::vector<Edge> edges = person(5);
    for (Edge& e : edges) {
        // Setting just the first edge wouldn't do, since the neck of a later edge would overwrite
        // it.
        e.from.point3d = {1.0f, 2.0f, 3.0f};  // every edge starts at the neck
    }
    edges[0].to.point3d = {3.0f, 2.0f, 1.0f};  // right hip
    edges[1].to.point3d = {5.0f, 6.0f, 7.0f};  // left hip
    const Skeleton s = buildSkeletons({edges}, kMaps, kInput, kWholeInput).at(0);
    EXPECT_EQ(at(s, JOINT_TYPE_LEFT_ROOT).point3d, cv::Point3f(1.0f, 2.0f, 3.0f));
    // The hips average to (4, 4, 4), and halfway from the neck (1, 2, 3) to there is (2.5, 3,
    // 3.5), the same weights as for the 2D position.
    const cv::Point3f torso = at(s, JOINT_TYPE_TORSO_CENTRE).point3d;
    EXPECT_FLOAT_EQ(torso.x, 2.5f);
    EXPECT_FLOAT_EQ(torso.y, 3.0f);
    EXPECT_FLOAT_EQ(torso.z, 3.5f);
}

struct WindowCase {
    const char* name;
    cv::Size input;
    cv::Rect_<float> window;
    cv::Point2f raw;       // heatmap pixels
    cv::Point2f expected;  // fraction of the frame
};

class WindowMapping : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowMapping, UndoesTheLetterbox) {
    const WindowCase& c = GetParam();
    std::vector<Edge> edges = person(5);
    for (Edge& e : edges) {
        // Only the neck moves, in every edge because the last copy counts. The left root takes its
        // position from the neck and so shows the mapping undisturbed.
        e.from.x = c.raw.x;
        e.from.y = c.raw.y;
    }
    const Skeleton s = buildSkeletons({edges}, kMaps, c.input, c.window).at(0);
    EXPECT_NEAR(at(s, JOINT_TYPE_LEFT_ROOT).x, c.expected.x, 1e-5);
    EXPECT_NEAR(at(s, JOINT_TYPE_LEFT_ROOT).y, c.expected.y, 1e-5);
}

// 640x480 frame in a 456x256 input: window (57, 0, 341, 256).
const float kLeft = 57.0f / 455.0f;
// Window edges are measured between first and last pixel, hence 455 = 456 - 1 and 340 = 341 - 1.
// Raw x = 28 is 28.5 / 57 = 0.5 of the input and (0.5 - 0.1253) / 0.7473 = 0.5015 of the frame;
// the height needs no correction, as 255 / 255 = 1.
const float kWidth = 340.0f / 455.0f;

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowMapping,
    ::testing::Values(WindowCase{"WholeInput", kInput, kWholeInput, {10.0f, 4.0f}, {10.5f / 57.0f, 4.5f / 32.0f}},
                      WindowCase{"WholeInputCorner", kInput, kWholeInput, {0.0f, 0.0f}, {0.5f / 57.0f, 0.5f / 32.0f}},
                      WindowCase{"Letterbox",
                                 kInput,
                                 {57.0f, 0.0f, 341.0f, 256.0f},
                                 {28.0f, 15.5f},
                                 {(28.5f / 57.0f - kLeft) / kWidth, 0.5f}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::vurko
