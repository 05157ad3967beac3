/*
 * Draws stick figures into heatmaps and part affinity maps, passes them to HumanPoseHLLBlock
 * through a processing context, and compares the skeletons that come back with the drawn joints.
 * contextFor fills the context, run calls the block and reads its skeleton list, and expectFigure
 * converts drawn positions to frame fractions before comparing. A block carries its tracker from
 * call to call, so the order of runs on one block decides the ids, while a new block starts
 * numbering at 1. Further cases spoil or remove inputs to pin down the errors, run the real
 * network on photos, and check proj_to_real_xy by itself.
 */
#include "vurko/assembly/human_pose_hll_block.hpp"

#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "real_network_maps.hpp"
#include "shared_paths.hpp"
#include "stick_figure_maps.hpp"
#include "vurko/model/context_keys.hpp"
#include "vurko/model/layout_tables.hpp"

namespace velk::vurko {
namespace {

using MapList = std::shared_ptr<std::vector<cv::Mat>>;
using SkeletonList = std::shared_ptr<std::vector<Skeleton>>;
using test::standingFigure;
using test::StickFigureMaps;

// The window below follows from this size: a 480 row frame scaled by 256 / 480 turns 640 columns
// into about 341, and centring those in 456 leaves a margin of 57 on the left.
const cv::Size kInput(456, 256);
// Where a 640x480 frame lies in the 456x256 input.
const cv::Rect_<float> kLetterbox(57.0f, 0.0f, 341.0f, 256.0f);

// Supplies the four entries the block refuses to work without. The input image is plain grey, so
// whatever people the block finds come from the drawn maps. The map lists are shared with the
// figure object, so changing a list later also changes what this context holds.
processing::Context contextFor(const StickFigureMaps& maps, const cv::Rect_<float>& window = kLetterbox) {
    processing::Context context;
    processing::put(context, context_key::networkInput, cv::Mat(kInput, CV_8UC3, cv::Scalar::all(128)));
    processing::put(context, context_key::heatmaps, maps.heatmaps());
    processing::put(context, context_key::pafs, maps.pafs());
    processing::put(context, context_key::window, window);
    return context;
}

// Returns a copy, so a result stays valid when a later run on the same context replaces the list.
// A null list is turned into an empty one here, so a test that must tell the two apart has to call
// the block directly. Each call also advances the block's tracker by one frame, even when the
// context was used before.
std::vector<Skeleton> run(HumanPoseHLLBlock& block, processing::Context& context) {
    block(context);
    const SkeletonList skeletons = processing::get(context, context_key::skeletons);
    return skeletons ? *skeletons : std::vector<Skeleton>{};
}

// A drawn heatmap position mapped to a fraction of the 640x480 frame.
cv::Point2f frameFraction(cv::Point2f p, cv::Size maps) {
    // Undoes the letterbox horizontally. The half pixel moves from a pixel's index to its centre.
    // With maps 57 wide, x = 28 gives 28.5 / 57 = 0.5 of the input; the window starts at 57 / 455
    // = 0.125 and spans 340 / 455 = 0.747, so the result is about 0.501 of the frame. The window
    // covers the full input height, so y needs only the division by the map height.
    const float wx = kLetterbox.x / 455.0f;
    const float ww = (kLetterbox.width - 1.0f) / 455.0f;
    return {((p.x + 0.5f) / static_cast<float>(maps.width) - wx) / ww, (p.y + 0.5f) / static_cast<float>(maps.height)};
}

// Where each output joint should be, from the drawn joints.
std::map<JointType, cv::Point2f> expectedJoints(const std::map<Joint, cv::Point2f>& drawn) {
    // The added joints are weighted mixes of drawn ones, with weights that sum to 1, so shifting
    // the figure shifts them equally. The waist lies nine tenths of the way from neck to hips:
    // neck y 8 and hips y 18 give 17. The hands run past the wrist by 0.28 of the forearm: elbow x
    // 10 and wrist x 20 give 22.8.
    std::map<Joint, cv::Point2f> all = drawn;
    const cv::Point2f hips = 0.5f * drawn.at(JOINT_R_HIP) + 0.5f * drawn.at(JOINT_L_HIP);
    all[JOINT_TORSO_CENTRE] = 0.5f * drawn.at(JOINT_NECK) + 0.5f * hips;
    all[JOINT_WAIST] = 0.1f * drawn.at(JOINT_NECK) + 0.9f * hips;
    all[JOINT_UPPER_NECK] = 0.7f * drawn.at(JOINT_NECK) + 0.3f * drawn.at(JOINT_NOSE);
    all[JOINT_R_HAND] = 1.28f * drawn.at(JOINT_R_WRIST) - 0.28f * drawn.at(JOINT_R_ELBOW);
    all[JOINT_L_HAND] = 1.28f * drawn.at(JOINT_L_WRIST) - 0.28f * drawn.at(JOINT_L_ELBOW);
    std::map<JointType, cv::Point2f> expected;
    // at() throws when a mapped joint is absent, so this helper works only for figures drawn with
    // every joint that the mapping and the mixes above use. Several output types may map to one
    // joint.
    for (const auto& [type, joint] : jointsMapping) {
        expected[type] = all.at(joint);
    }
    return expected;
}

// With the sizes equal and every expected type found, the skeleton can hold no extra types. A
// failed ASSERT leaves only this helper; the calling test carries on.
void expectFigure(const Skeleton& skeleton, const std::map<Joint, cv::Point2f>& drawn, cv::Size maps) {
    const std::map<JointType, cv::Point2f> expected = expectedJoints(drawn);
    ASSERT_EQ(skeleton.keypoints.size(), expected.size());
    // A quarter of a heatmap pixel, as a fraction of the frame: tight enough
    // to catch a lost half-pixel offset.
    const float pixelX = 0.25f * (frameFraction({1.0f, 0.0f}, maps).x - frameFraction({0.0f, 0.0f}, maps).x);
    // On maps 32 high this allows 0.0078 of the frame, while a missing half pixel would shift y by
    // 0.0156 and fail.
    const float pixelY = 0.25f / static_cast<float>(maps.height);
    for (const auto& [type, position] : expected) {
        const auto found = skeleton.keypoints.find(type);
        ASSERT_NE(found, skeleton.keypoints.end()) << "JointType " << type;
        const cv::Point2f want = frameFraction(position, maps);
        EXPECT_NEAR(found->second.x, want.x, pixelX) << "JointType " << type;
        EXPECT_NEAR(found->second.y, want.y, pixelY) << "JointType " << type;
        EXPECT_GT(found->second.score, 0.0f) << "JointType " << type;
    }
}

// The figures differ in position and strength so that a list ordered by score would come out the
// wrong way round. Both also lie at fractional map positions, which a peak search limited to whole
// pixels could not match within the tolerance.
TEST(HumanPoseHLLBlock, FindsTwoStickFiguresLeftFirstInFrameCoordinates) {
    StickFigureMaps maps;
    const auto left = standingFigure(19.3f, 6.0f);
    const auto right = standingFigure(38.0f, 6.6f);
    maps.drawFigure(left, 0.7f);
    maps.drawFigure(right, 1.0f);  // brighter, yet listed second
    processing::Context context = contextFor(maps);

    HumanPoseHLLBlock block;
    const std::vector<Skeleton> skeletons = run(block, context);
    ASSERT_EQ(skeletons.size(), 2u);
    expectFigure(skeletons[0], left, maps.size());
    expectFigure(skeletons[1], right, maps.size());
    EXPECT_EQ(skeletons[0].id, 1);
    EXPECT_EQ(skeletons[1].id, 2);

    // The same maps again: the same skeletons keep their ids.
    const std::vector<Skeleton> again = run(block, context);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].id, 1);
    EXPECT_EQ(again[1].id, 2);
    // Exact equality is intended: the same maps must give the same numbers, with nothing left over
    // from the first run affecting the position.
    EXPECT_EQ(again[0].keypoints.at(JOINT_TYPE_HEAD).x, skeletons[0].keypoints.at(JOINT_TYPE_HEAD).x);
}

// Each block gets its own context because a run writes its skeletons there. The waist is compared
// without tolerance, so an empty configuration has to lead to the same computation as the default
// constructor.
TEST(HumanPoseHLLBlock, ConfigurationConstructorBehavesAsTheDefault) {
    StickFigureMaps maps;
    maps.drawFigure(standingFigure(25.0f, 6.0f));
    processing::Context a = contextFor(maps);
    processing::Context b = contextFor(maps);
    HumanPoseHLLBlock plain;
    HumanPoseHLLBlock configured{processing::Configuration()};
    const auto fromPlain = run(plain, a);
    const auto fromConfigured = run(configured, b);
    ASSERT_EQ(fromPlain.size(), 1u);
    ASSERT_EQ(fromConfigured.size(), 1u);
    EXPECT_EQ(fromPlain[0].keypoints.at(JOINT_TYPE_WAIST).y, fromConfigured[0].keypoints.at(JOINT_TYPE_WAIST).y);
}

// Two standing people, the right one alone, and nobody: the frames of the tracking cases.
struct TwoPeopleScenes {
    StickFigureMaps both;
    StickFigureMaps rightOnly;
    StickFigureMaps empty;
    TwoPeopleScenes() {
        both.drawFigure(standingFigure(19.0f, 6.0f));
        both.drawFigure(standingFigure(38.0f, 6.0f));
        // The right person stands at the same place as in the two-person scene, so a tracker can
        // match the two by position. The third scene stays undrawn.
        rightOnly.drawFigure(standingFigure(38.0f, 6.0f));
    }
};

// Follows one block through four scenes: two people, the right one alone, nobody, the right one
// again. An id of 2 in the second scene proves matching, since numbering by list position would
// give 1.
TEST(HumanPoseHLLBlock, FramesWithoutNecksStillReachTheTracker) {
    const TwoPeopleScenes scenes;
    const StickFigureMaps& both = scenes.both;
    const StickFigureMaps& rightOnly = scenes.rightOnly;
    const StickFigureMaps& empty = scenes.empty;

    HumanPoseHLLBlock block;
    processing::Context first = contextFor(both);
    processing::Context second = contextFor(rightOnly);
    processing::Context third = contextFor(empty);
    processing::Context fourth = contextFor(rightOnly);
    EXPECT_EQ(run(block, first).size(), 2u);
    ASSERT_EQ(run(block, second).size(), 1u);
    // This runs the block a second time on the same frame, so it also shows that the id holds over
    // a repeat.
    EXPECT_EQ(run(block, second).at(0).id, 2);  // matched to the previous right person
    // The comma operator finishes the block call before the list is read. Going around run() keeps
    // a null list visible: a frame without people must still publish a list, though an empty one.
    const SkeletonList none = (block(third), processing::get(third, context_key::skeletons));
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->empty());
    // The empty frame made the tracker forget: the same person is new again.
    EXPECT_EQ(run(block, fourth).at(0).id, 1);

    // init() starts tracking afresh as well.
    run(block, first);
    block.init();
    EXPECT_EQ(run(block, second).at(0).id, 1);
}

// With the memory tracker chosen, a person missed through an empty frame keeps
// the id, where the default tracker gives the smallest free one.
TEST(HumanPoseHLLBlock, MemoryTrackerReplacesTheDefaultAndSurvivesInit) {
    const TwoPeopleScenes scenes;
    const StickFigureMaps& both = scenes.both;
    const StickFigureMaps& rightOnly = scenes.rightOnly;
    const StickFigureMaps& empty = scenes.empty;

    HumanPoseHLLBlock defaultBlock;
    HumanPoseHLLBlock memoryBlock;
    memoryBlock.useMemoryTracker(3);
    // Both blocks see the same three frames and keep their tracker state after the loop, where the
    // ids are read from one more frame. Pointers are used so that the loop works on the blocks
    // themselves and not on copies.
    for (HumanPoseHLLBlock* block : {&defaultBlock, &memoryBlock}) {
        processing::Context first = contextFor(both);
        processing::Context second = contextFor(empty);
        processing::Context third = contextFor(rightOnly);
        EXPECT_EQ(run(*block, first).size(), 2u);
        EXPECT_TRUE(run(*block, second).empty());
        ASSERT_EQ(run(*block, third).size(), 1u);
    }
    processing::Context again = contextFor(rightOnly);
    EXPECT_EQ(run(defaultBlock, again).at(0).id, 1);
    processing::Context stillThere = contextFor(rightOnly);
    // The right person had id 2 before the empty frame and still has it, while the default block
    // gave 1 for the same frames.
    EXPECT_EQ(run(memoryBlock, stillThere).at(0).id, 2);

    // init() forgets the people but keeps the choice of tracker.
    memoryBlock.init();
    processing::Context first = contextFor(both);
    processing::Context second = contextFor(empty);
    processing::Context third = contextFor(rightOnly);
    EXPECT_EQ(run(memoryBlock, first).at(0).id, 1);
    run(memoryBlock, second);
    // The 2 shows that the memory tracker is still in use after init(); the default tracker would
    // number the returning person 1.
    EXPECT_EQ(run(memoryBlock, third).at(0).id, 2);

    EXPECT_THROW(memoryBlock.useMemoryTracker(-1), std::invalid_argument);
}

// Neck to nose, neck to right shoulder, shoulder to elbow and elbow to wrist make four limbs, one
// too few. Adding the left hip brings in the limb from the neck to it as the fifth.
TEST(HumanPoseHLLBlock, NeedsFiveLimbsForASkeleton) {
    const auto figure = standingFigure(25.0f, 6.0f);
    std::map<Joint, cv::Point2f> partial;
    for (Joint j : {JOINT_NECK, JOINT_NOSE, JOINT_R_SHOULDER, JOINT_R_ELBOW, JOINT_R_WRIST}) {
        partial[j] = figure.at(j);
    }
    StickFigureMaps fourLimbs;
    fourLimbs.drawFigure(partial);
    partial[JOINT_L_HIP] = figure.at(JOINT_L_HIP);
    StickFigureMaps fiveLimbs;
    fiveLimbs.drawFigure(partial);

    HumanPoseHLLBlock block;
    processing::Context four = contextFor(fourLimbs);
    processing::Context five = contextFor(fiveLimbs);
    EXPECT_TRUE(run(block, four).empty());
    const std::vector<Skeleton> skeletons = run(block, five);
    ASSERT_EQ(skeletons.size(), 1u);
    EXPECT_EQ(skeletons[0].keypoints.count(JOINT_TYPE_L_HIP), 1u);
    EXPECT_EQ(skeletons[0].keypoints.count(JOINT_TYPE_TORSO_CENTRE), 0u);  // needs both hips
    // The hand is derived from the elbow and wrist alone, so it appears even in this partial
    // figure.
    EXPECT_EQ(skeletons[0].keypoints.count(JOINT_TYPE_R_HAND), 1u);
}

// A channel with one value everywhere has no spread and no distinct peak. The test asks only that
// the numbers which come out are finite and leaves the count of skeletons open.
TEST(HumanPoseHLLBlock, ConstantChannelGivesNoNaN) {
    StickFigureMaps maps;
    maps.drawFigure(standingFigure(25.0f, 6.0f));
    (*maps.heatmaps())[JOINT_NOSE].setTo(0.5f);  // every pixel a nose candidate
    processing::Context context = contextFor(maps);
    HumanPoseHLLBlock block;
    for (const Skeleton& skeleton : run(block, context)) {
        for (const auto& [type, keypoint] : skeleton.keypoints) {
            EXPECT_TRUE(std::isfinite(keypoint.x) && std::isfinite(keypoint.y) && std::isfinite(keypoint.score))
                << "JointType " << type;
        }
    }
}

TEST(HumanPoseHLLBlock, OverwritesAnExistingSkeletonList) {
    StickFigureMaps maps;
    processing::Context context = contextFor(maps);
    // Puts three default skeletons under the output key first, so an empty result proves they were
    // replaced and not appended to.
    processing::put(context, context_key::skeletons, std::make_shared<std::vector<Skeleton>>(3));
    HumanPoseHLLBlock block;
    EXPECT_TRUE(run(block, context).empty());
    // Four inputs and one skeleton list make five. A sixth entry would mean that the key had been
    // added a second time.
    EXPECT_EQ(context.size(), 5u);
}

struct BadMapsCase {
    const char* name;
    // Runs after the context is built. It either changes the shared lists through the maps object,
    // which the context then sees, or puts a null list into the context itself.
    std::function<void(StickFigureMaps&, processing::Context&)> spoil;
    const char* message;  // part of the error text
};

class HumanPoseHLLBlockBadMaps : public ::testing::TestWithParam<BadMapsCase> {};

// FAIL() returns from the test and does not throw, so the handler below cannot swallow it. Only a
// std::runtime_error is caught; another type of exception fails the test.
TEST_P(HumanPoseHLLBlockBadMaps, RefusesBeforeComputingAnything) {
    StickFigureMaps maps;
    maps.drawFigure(standingFigure(25.0f, 6.0f));
    processing::Context context = contextFor(maps);
    GetParam().spoil(maps, context);
    HumanPoseHLLBlock block;
    try {
        block(context);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos) << error.what();
    }
    // A refused input must leave no output entry, so a caller cannot mistake a partial result for
    // a finished one.
    EXPECT_EQ(context.count(context_key::skeletons.name), 0u);
}

// The count cases stop one below the minimum: 18 of 19 heatmaps and 37 of 38 pafs. Sizes are
// reported as width by height, whereas cv::Mat::zeros takes rows first, so zeros(16, 28) is
// reported as 28x16. The names become part of the test names, so they must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, HumanPoseHLLBlockBadMaps,
    ::testing::Values(
        BadMapsCase{"EighteenHeatmaps", [](StickFigureMaps& m, processing::Context&) { m.heatmaps()->pop_back(); },
                    "keypoint_heatmaps holds 18 maps; at least 19"},
        BadMapsCase{"NoHeatmaps", [](StickFigureMaps& m, processing::Context&) { m.heatmaps()->clear(); },
                    "keypoint_heatmaps holds 0 maps"},
        BadMapsCase{"ThirtySevenPafs", [](StickFigureMaps& m, processing::Context&) { m.pafs()->pop_back(); },
                    "pafs holds 37 maps; at least 38"},
        BadMapsCase{
            "SmallerPaf",
            [](StickFigureMaps& m, processing::Context&) { (*m.pafs())[37] = cv::Mat::zeros(16, 28, CV_32FC1); },
            "pafs map 37 is 28x16 but keypoint_heatmaps map 0 is 57x32"},
        BadMapsCase{
            "LargerHeatmap",
            [](StickFigureMaps& m, processing::Context&) { (*m.heatmaps())[5] = cv::Mat::zeros(64, 114, CV_32FC1); },
            "keypoint_heatmaps map 5 is 114x64"},
        BadMapsCase{"DoubleMap",
                    [](StickFigureMaps& m, processing::Context&) { (*m.pafs())[3].convertTo((*m.pafs())[3], CV_64F); },
                    "pafs map 3 is not a single-channel 32-bit float map"},
        BadMapsCase{
            "NullHeatmapList",
            [](StickFigureMaps&, processing::Context& c) { processing::put(c, context_key::heatmaps, MapList()); },
            "keypoint_heatmaps holds no map list"},
        BadMapsCase{"NullPafList",
                    [](StickFigureMaps&, processing::Context& c) { processing::put(c, context_key::pafs, MapList()); },
                    "pafs holds no map list"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HumanPoseHLLBlock, MissingOrMistypedEntriesFailWithTheContextErrors) {
    StickFigureMaps maps;
    HumanPoseHLLBlock block;
    for (const char* key : {context_key::networkInput.name, context_key::heatmaps.name, context_key::pafs.name,
                            context_key::window.name}) {
        // Built anew for each key, so exactly one entry is missing at a time.
        processing::Context context = contextFor(maps);
        context.erase(key);
        EXPECT_THROW(block(context), boost::property_tree::ptree_bad_path) << key;
    }
    processing::Context context = contextFor(maps);
    // The numbers equal the usual window, but the element type is int. The stored type must match
    // exactly; no conversion takes place.
    context.put(context_key::window.name, cv::Rect_<int>(57, 0, 341, 256));
    EXPECT_THROW(block(context), boost::property_tree::ptree_bad_data);
}

// The real network on real photos: one skeleton per person seen, left to
// right, inside the frame.
TEST(HumanPoseHLLBlockOnRealMaps, FindsThePeopleOfAPhotoLeftToRight) {
    pose_test::RealPoseNetwork network(pose_test::irXml(), pose_test::irBin());
    struct Photo {
        const char* file;
        std::size_t people;
    };
    for (const Photo& photo : {Photo{"img_classroom_4p_seated.png", 4}, Photo{"neg_img_cat.png", 0}}) {
        const cv::Mat frame = cv::imread(pose_test::mediaPath(photo.file));
        ASSERT_FALSE(frame.empty()) << photo.file;
        processing::Context context = network.contextFor(frame);
        // A new block for each photo keeps tracking from carrying over, which is why the ids below
        // must be 1, 2, 3 and so on in list order.
        HumanPoseHLLBlock block;
        const std::vector<Skeleton> skeletons = run(block, context);
        ASSERT_EQ(skeletons.size(), photo.people) << photo.file;
        for (std::size_t i = 0; i < skeletons.size(); ++i) {
            EXPECT_EQ(skeletons[i].id, static_cast<int>(i + 1));
            const Keypoint& neck = skeletons[i].keypoints.at(JOINT_TYPE_LEFT_ROOT);
            // Both root types are taken from the neck, so their x values are identical.
            EXPECT_EQ(neck.x, skeletons[i].keypoints.at(JOINT_TYPE_RIGHT_ROOT).x);
            if (i > 0) {
                EXPECT_GT(neck.x, skeletons[i - 1].keypoints.at(JOINT_TYPE_LEFT_ROOT).x);
            }
            for (const auto& [type, keypoint] : skeletons[i].keypoints) {
                // The margin of 0.05 on each side admits joints slightly past the border, such as
                // a hand extended beyond the wrist.
                EXPECT_GT(keypoint.x, -0.05f) << photo.file << " JointType " << type;
                EXPECT_LT(keypoint.x, 1.05f) << photo.file << " JointType " << type;
                EXPECT_GT(keypoint.y, -0.05f) << photo.file << " JointType " << type;
                EXPECT_LT(keypoint.y, 1.05f) << photo.file << " JointType " << type;
            }
        }
    }
}

// x is (u - cx) * depth / fx, and y is (cy - v) * depth / fy, so y grows upwards while image rows
// grow downwards. In the second case x = 100 * 2 / 500 = 0.4 and y = 100 * 2 / 400 = 0.5; the
// third case lies left of and below the centre, so both are negative.
TEST(ProjToRealXY, BackProjectsWithTheVerticalAxisUp) {
    struct Case {
        float u, v, depth, fx, fy, cx, cy;
        cv::Point2f expected;
    };
    for (const Case& c :
         {Case{320, 240, 2, 500, 500, 320, 240, {0, 0}}, Case{420, 140, 2, 500, 400, 320, 240, {0.4f, 0.5f}},
          Case{220, 340, 1, 100, 50, 320, 240, {-1.0f, -2.0f}}}) {
        const cv::Point_<float> p = proj_to_real_xy(c.u, c.v, c.depth, c.fx, c.fy, c.cx, c.cy);
        EXPECT_FLOAT_EQ(p.x, c.expected.x);
        EXPECT_FLOAT_EQ(p.y, c.expected.y);
    }
}

}  // namespace
}  // namespace velk::vurko
