// The least number of limbs that makes a person: a parameter whose default is five.
#include <map>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "edge_builders.hpp"
#include "stick_figure_maps.hpp"
#include "vurko/assembly/human_pose_hll_block.hpp"
#include "vurko/assembly/skeleton_construction.hpp"
#include "vurko/model/context_keys.hpp"

namespace velk::vurko {
namespace {

using test::keypoint;

// Builds a star of edges that leave one neck and end at different joints, taken in the order of
// the list below. The index into that list is unchecked, so count must not exceed six.
std::vector<Edge> personWithEdges(std::size_t count) {
    const RawKeypoint neck = keypoint(JOINT_NECK, 0, 10.0f, 4.0f, 0.9f);
    const std::vector<RawKeypoint> others = {
        keypoint(JOINT_NOSE, 0, 10.0f, 1.0f),       keypoint(JOINT_R_SHOULDER, 0, 8.0f, 4.0f),
        keypoint(JOINT_L_SHOULDER, 0, 12.0f, 4.0f), keypoint(JOINT_R_HIP, 0, 8.0f, 12.0f),
        keypoint(JOINT_L_HIP, 0, 12.0f, 12.0f),     keypoint(JOINT_R_EYE, 0, 9.0f, 0.5f)};
    std::vector<Edge> edges;
    for (std::size_t i = 0; i < count; ++i) {
        edges.emplace_back(neck, others[i], 0.7, 0);
    }
    return edges;
}

// Persons of one to six limbs go in together, so the number kept shows where the cut falls. The
// limit is inclusive: with a minimum of 3, those with 3, 4, 5 and 6 limbs stay, which makes four,
// and a minimum of 7 leaves nobody.
TEST(MinLimbs, ThresholdDecidesWhoIsKept) {
    const cv::Size maps(57, 32);
    const cv::Rect_<float> whole(0.0f, 0.0f, 456.0f, 256.0f);
    std::vector<std::vector<Edge>> persons;
    for (std::size_t edges = 1; edges <= 6; ++edges) persons.push_back(personWithEdges(edges));
    const struct {
        std::size_t minEdges;
        std::size_t kept;
    } cases[] = {{1, 6}, {3, 4}, {4, 3}, {5, 2}, {6, 1}, {7, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(buildSkeletons(persons, maps, cv::Size(456, 256), whole, c.minEdges).size(), c.kept) << c.minEdges;
    }
    EXPECT_EQ(buildSkeletons(persons, maps, cv::Size(456, 256), whole).size(), 2u) << "five by default";
}

TEST(MinLimbs, BlockKeepsAnUpperBodyOnlyWhenAskedAndAcrossInit) {
    test::StickFigureMaps maps;
    const auto full = test::standingFigure(25.0f, 6.0f);
    // Four joints around the neck give three limbs: one to the nose and one to each shoulder.
    std::map<Joint, cv::Point2f> upper;
    for (Joint joint : {JOINT_NECK, JOINT_NOSE, JOINT_R_SHOULDER, JOINT_L_SHOULDER}) upper[joint] = full.at(joint);
    maps.drawFigure(upper);
    // Each run gets a new context, so only the block can carry a setting from one call to the
    // next.
    const auto skeletonsFound = [&maps](HumanPoseHLLBlock& block) {
        processing::Context context;
        processing::put(context, context_key::networkInput, cv::Mat(cv::Size(456, 256), CV_8UC3, cv::Scalar::all(128)));
        processing::put(context, context_key::heatmaps, maps.heatmaps());
        processing::put(context, context_key::pafs, maps.pafs());
        processing::put(context, context_key::window, cv::Rect_<float>(0.0f, 0.0f, 456.0f, 256.0f));
        block(context);
        return processing::get(context, context_key::skeletons)->size();
    };
    HumanPoseHLLBlock block;
    EXPECT_EQ(skeletonsFound(block), 0u) << "three limbs are not a person by default";
    block.setMinLimbs(3);
    EXPECT_EQ(skeletonsFound(block), 1u);
    // init() must not put the minimum back to its default, or the three-limb figure would be
    // dropped again.
    block.init();
    EXPECT_EQ(skeletonsFound(block), 1u);
    // Zero is refused rather than taken to mean no minimum.
    EXPECT_THROW(block.setMinLimbs(0), std::invalid_argument);
}

}  // namespace
}  // namespace velk::vurko
