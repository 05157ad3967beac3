#include "vurko/tracking/hll_user_tracker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tracker_test_support.hpp"

namespace {

using velk::vurko::HLLUserTracker;
using velk::vurko::JOINT_TYPE_HEAD;
using velk::vurko::JOINT_TYPE_LEFT_ROOT;
using velk::vurko::JOINT_TYPE_RIGHT_ROOT;
using velk::vurko::Keypoint;
using velk::vurko::Skeleton;

struct Neck {
    float x;
    float y;
};

// A person with its neck at (x, y); the other joints only check that keypoints pass
// through untouched. The incoming id is garbage the tracker must overwrite.
Skeleton person(Neck neck) {
    Skeleton s;
    s.keypoints[JOINT_TYPE_LEFT_ROOT] = Keypoint{neck.x, neck.y, 0.75f, {1.0f, 2.0f, 3.0f}};
    s.keypoints[JOINT_TYPE_RIGHT_ROOT] = Keypoint{neck.x, neck.y, 0.5f, {}};
    s.keypoints[JOINT_TYPE_HEAD] = Keypoint{neck.x + 0.01f, neck.y - 0.2f, 0.25f, {}};
    s.id = -42;
    return s;
}

std::vector<Skeleton> people(const std::vector<Neck>& necks) {
    std::vector<Skeleton> result;
    for (const Neck& neck : necks) result.push_back(person(neck));
    return result;
}

// Feeds one frame and returns the ids given.
std::vector<std::int32_t> track(HLLUserTracker& tracker, const std::vector<Neck>& necks) {
    return tracker_test::idsAfter(tracker, people(necks));
}

struct Frame {
    std::vector<Neck> necks;
    std::vector<std::int32_t> ids;
};

struct TrackCase {
    const char* name;
    std::vector<Frame> frames;
};

void PrintTo(const TrackCase& c, std::ostream* os) { *os << c.name; }

const float justAboveTenth = std::nextafter(0.1f, 1.0f);

const TrackCase trackCases[] = {
    {"first_frame_then_same_positions",
     {{{{0.2f, 0.5f}, {0.5f, 0.5f}, {0.8f, 0.5f}}, {1, 2, 3}},
      {{{0.2f, 0.5f}, {0.5f, 0.5f}, {0.8f, 0.5f}}, {1, 2, 3}}}},
    {"same_persons_listed_in_another_order",
     {{{{0.2f, 0.5f}, {0.5f, 0.5f}, {0.8f, 0.5f}}, {1, 2, 3}},
      {{{0.81f, 0.5f}, {0.2f, 0.52f}, {0.5f, 0.45f}}, {3, 1, 2}}}},
    // Q1 pairs with P1 (0.02) and keeps id 1; Q2's pairing with P2 (0.40) is rejected,
    // and 2 is then simply the smallest free id.
    {"rejected_pairing_gets_smallest_free_id",
     {{{{0.10f, 0.50f}, {0.50f, 0.50f}}, {1, 2}}, {{{0.12f, 0.50f}, {0.90f, 0.50f}}, {1, 2}}}},
    {"rejected_pairing_listed_first",
     {{{{0.10f, 0.50f}, {0.50f, 0.50f}}, {1, 2}}, {{{0.90f, 0.50f}, {0.12f, 0.50f}}, {2, 1}}}},
    {"freed_ids_two_then_four",
     {{{{0.1f, 0.5f}, {0.4f, 0.5f}, {0.7f, 0.5f}}, {1, 2, 3}},
      {{{0.1f, 0.5f}, {0.7f, 0.5f}}, {1, 3}},
      {{{0.4f, 0.9f}, {0.1f, 0.5f}, {0.95f, 0.1f}, {0.7f, 0.5f}}, {2, 1, 4, 3}}}},
    {"new_person_gets_one_when_two_and_five_stay",
     {{{{0.1f, 0.5f}, {0.3f, 0.5f}, {0.5f, 0.5f}, {0.7f, 0.5f}, {0.9f, 0.5f}}, {1, 2, 3, 4, 5}},
      {{{0.3f, 0.5f}, {0.9f, 0.5f}}, {2, 5}},
      {{{0.3f, 0.5f}, {0.6f, 0.1f}, {0.9f, 0.5f}}, {2, 1, 5}}}},
    {"more_current_than_previous", {{{{0.5f, 0.5f}}, {1}}, {{{0.2f, 0.2f}, {0.5f, 0.51f}, {0.8f, 0.8f}}, {2, 1, 3}}}},
    {"fewer_current_than_previous_forgets_the_rest",
     {{{{0.2f, 0.5f}, {0.5f, 0.5f}, {0.8f, 0.5f}}, {1, 2, 3}},
      {{{0.8f, 0.5f}}, {3}},
      {{{0.5f, 0.5f}, {0.8f, 0.5f}}, {1, 3}}}},
    {"empty_frame_in_between_starts_afresh",
     {{{{0.2f, 0.5f}, {0.5f, 0.5f}, {0.8f, 0.5f}}, {1, 2, 3}},
      {{{0.2f, 0.5f}, {0.8f, 0.5f}}, {1, 3}},
      {{}, {}},
      {{{0.8f, 0.5f}, {0.2f, 0.5f}}, {1, 2}}}},
    // The solver pairs the single person with the near neck (id 2); whether the
    // pairing is accepted shows as keeping 2 or getting the free id 1.
    {"distance_of_float_tenth_matches", {{{{0.9f, 0.5f}, {0.0f, 0.5f}}, {1, 2}}, {{{0.1f, 0.5f}}, {2}}}},
    {"distance_above_float_tenth_is_new", {{{{0.9f, 0.5f}, {0.0f, 0.5f}}, {1, 2}}, {{{justAboveTenth, 0.5f}}, {1}}}},
    {"vertical_distance_of_float_tenth_matches", {{{{0.5f, 0.9f}, {0.5f, 0.0f}}, {1, 2}}, {{{0.5f, 0.1f}}, {2}}}},
    // 0.1000000037 in double, which rounds to the float tenth and so still matches.
    {"diagonal_distance_is_rounded_to_float",
     {{{{0.9f, 0.9f}, {0.0f, 0.0f}}, {1, 2}}, {{{0.06f, 0.0800000057f}}, {2}}}},
};

class TrackerSequence : public testing::TestWithParam<TrackCase> {};

TEST_P(TrackerSequence, GivesIds) {
    HLLUserTracker tracker;
    int frameNumber = 0;
    for (const Frame& frame : GetParam().frames) {
        EXPECT_EQ(frame.ids, track(tracker, frame.necks)) << "frame " << frameNumber;
        ++frameNumber;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TrackerSequence, testing::ValuesIn(trackCases),
                         [](const testing::TestParamInfo<TrackCase>& info) { return std::string(info.param.name); });

TEST(Tracker, StartsEmpty) { EXPECT_TRUE(HLLUserTracker().getSkeletons().empty()); }

// The float 0.1 is 0.10000000149011612: a pair at exactly that distance must match,
// which a comparison against the double 0.1 would reject.
TEST(Tracker, ThresholdIsTheFloatTenth) {
    EXPECT_EQ(0.10000000149011612, static_cast<double>(0.1f));
    EXPECT_GT(static_cast<double>(0.1f), 0.1);
}

TEST(Tracker, MissingNeckThrowsAndKeepsPreviousFrame) {
    HLLUserTracker tracker;
    EXPECT_EQ((std::vector<std::int32_t>{1, 2}), track(tracker, {{0.2f, 0.5f}, {0.8f, 0.5f}}));

    Skeleton noNeck = person({0.5f, 0.5f});
    noNeck.keypoints.erase(JOINT_TYPE_LEFT_ROOT);
    noNeck.id = 9;
    EXPECT_THROW(tracker.addSkeletons({noNeck}), std::out_of_range);
    const std::vector<Skeleton> held = tracker.getSkeletons();
    ASSERT_EQ(1u, held.size());
    EXPECT_EQ(9, held[0].id);
    EXPECT_TRUE(tracker_test::sameKeypoints(noNeck, held[0]));

    // Still matched against the frame before the failed call.
    EXPECT_EQ((std::vector<std::int32_t>{2}), track(tracker, {{0.8f, 0.5f}}));
}

}  // namespace
