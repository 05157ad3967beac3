#include "vurko/tracking/memory_user_tracker.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tracker_test_support.hpp"
#include "vurko/tracking/hll_user_tracker.hpp"

namespace {

using velk::vurko::HLLUserTracker;
using velk::vurko::JOINT_TYPE_HEAD;
using velk::vurko::JOINT_TYPE_L_HIP;
using velk::vurko::JOINT_TYPE_L_SHOULDER;
using velk::vurko::JOINT_TYPE_LEFT_ROOT;
using velk::vurko::JOINT_TYPE_R_HIP;
using velk::vurko::JOINT_TYPE_R_SHOULDER;
using velk::vurko::JOINT_TYPE_RIGHT_ROOT;
using velk::vurko::Keypoint;
using velk::vurko::MemoryUserTracker;
using velk::vurko::Skeleton;

// A standing person: neck at (x, y), shoulders beside it, hips one torso
// length below. Sizes are fractions of the frame, as keypoints are.
struct Person {
    float x;
    float y;
    float torso = 0.15f;
};

Skeleton skeletonOf(const Person& p) {
    const float halfShoulders = p.torso / 3.0f;
    const float halfHips = p.torso / 5.0f;
    Skeleton s;
    s.keypoints[JOINT_TYPE_LEFT_ROOT] = Keypoint{p.x, p.y, 0.75f, {1.0f, 2.0f, 3.0f}};
    s.keypoints[JOINT_TYPE_RIGHT_ROOT] = Keypoint{p.x, p.y, 0.75f, {}};
    s.keypoints[JOINT_TYPE_HEAD] = Keypoint{p.x, p.y - p.torso / 2.0f, 0.5f, {}};
    s.keypoints[JOINT_TYPE_L_SHOULDER] = Keypoint{p.x + halfShoulders, p.y, 0.5f, {}};
    s.keypoints[JOINT_TYPE_R_SHOULDER] = Keypoint{p.x - halfShoulders, p.y, 0.5f, {}};
    s.keypoints[JOINT_TYPE_L_HIP] = Keypoint{p.x + halfHips, p.y + p.torso, 0.5f, {}};
    s.keypoints[JOINT_TYPE_R_HIP] = Keypoint{p.x - halfHips, p.y + p.torso, 0.5f, {}};
    s.id = -42;  // garbage the tracker must overwrite
    return s;
}

// Feeds one frame to either tracker and returns the ids given.
template <typename Tracker>
std::vector<std::int32_t> track(Tracker& tracker, const std::vector<Person>& people) {
    std::vector<Skeleton> input;
    for (const Person& p : people) input.push_back(skeletonOf(p));
    return tracker_test::idsAfter(tracker, input);
}

struct Frame {
    std::vector<Person> people;
    std::vector<std::int32_t> ids;
};

struct SequenceCase {
    const char* name;
    int memory;
    std::vector<Frame> frames;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

// x positions of a camera pan: five people 0.1 apart all step 0.02 to the left.
const std::vector<Person> panBefore = {{0.04f, 0.4f}, {0.14f, 0.4f}, {0.24f, 0.4f}, {0.34f, 0.4f}, {0.44f, 0.4f}};
// The leftmost has left the picture and a newcomer stands 0.06 right of where
// the rightmost was: taking everybody's left neighbour's id is the cheaper full
// pairing by neck distance, with every step within 0.1.
const std::vector<Person> panAfter = {{0.12f, 0.4f}, {0.22f, 0.4f}, {0.32f, 0.4f}, {0.42f, 0.4f}, {0.50f, 0.4f}};

const SequenceCase sequenceCases[] = {
    {"first_frame_in_list_order", 3, {{{{0.2f, 0.3f}, {0.5f, 0.3f}, {0.8f, 0.3f}}, {1, 2, 3}}}},
    {"same_persons_in_another_order",
     3,
     {{{{0.2f, 0.3f}, {0.5f, 0.3f}, {0.8f, 0.3f}}, {1, 2, 3}},
      {{{0.81f, 0.3f}, {0.2f, 0.31f}, {0.5f, 0.29f}}, {3, 1, 2}}}},
    // The person on the right is missed twice; memory 2 keeps the id.
    {"missed_within_memory_keeps_id",
     2,
     {{{{0.2f, 0.3f}, {0.7f, 0.3f}}, {1, 2}},
      {{{0.2f, 0.3f}}, {1}},
      {{{0.2f, 0.3f}}, {1}},
      {{{0.2f, 0.3f}, {0.7f, 0.3f}}, {1, 2}}}},
    {"missed_beyond_memory_is_new",
     2,
     {{{{0.2f, 0.3f}, {0.7f, 0.3f}}, {1, 2}},
      {{{0.2f, 0.3f}}, {1}},
      {{{0.2f, 0.3f}}, {1}},
      {{{0.2f, 0.3f}}, {1}},
      {{{0.2f, 0.3f}, {0.7f, 0.3f}}, {1, 0}},
      {{{0.2f, 0.3f}, {0.7f, 0.3f}}, {1, 3}}}},
    {"empty_frames_within_memory_keep_everybody",
     3,
     {{{{0.2f, 0.3f}, {0.7f, 0.3f}}, {1, 2}}, {{}, {}}, {{}, {}}, {{{0.7f, 0.3f}, {0.2f, 0.3f}}, {2, 1}}}},
    {"memory_zero_forgets_at_the_first_miss",
     0,
     {{{{0.2f, 0.3f}, {0.7f, 0.3f}}, {1, 2}},
      {{{0.2f, 0.3f}}, {1}},
      {{{0.2f, 0.3f}, {0.7f, 0.3f}}, {1, 0}},
      {{{0.2f, 0.3f}, {0.7f, 0.3f}}, {1, 3}}}},
    // Moving 0.04 per frame and missed for three frames, the person comes back
    // 0.16 from where last seen, beyond the threshold, but on the prediction.
    {"missed_while_moving_is_found_on_the_prediction",
     3,
     {{{{0.20f, 0.3f}}, {1}},
      {{{0.24f, 0.3f}}, {1}},
      {{{0.28f, 0.3f}}, {1}},
      {{}, {}},
      {{}, {}},
      {{}, {}},
      {{{0.44f, 0.3f}}, {1}}}},
    // Ids of people who left are never handed out again, not even after an empty frame.
    {"ids_never_reused",
     0,
     {{{{0.2f, 0.3f}, {0.5f, 0.3f}}, {1, 2}},
      {{{0.5f, 0.3f}}, {2}},
      {{{0.2f, 0.3f}, {0.5f, 0.3f}}, {0, 2}},
      {{{0.2f, 0.3f}, {0.5f, 0.3f}}, {3, 2}},
      {{}, {}},
      {{{0.2f, 0.3f}, {0.5f, 0.3f}}, {0, 0}},
      {{{0.2f, 0.3f}, {0.5f, 0.3f}}, {4, 5}}}},
    {"leaves_left_while_another_enters_right",
     3,
     {{{{0.05f, 0.3f}, {0.5f, 0.3f}}, {1, 2}},
      {{{0.5f, 0.3f}, {0.55f, 0.3f}}, {2, 0}},
      {{{0.5f, 0.3f}, {0.55f, 0.3f}}, {2, 3}}}},
    // A person 0.5 frame-widths away from the one who left is never paired with them.
    {"half_a_frame_away_is_never_paired",
     3,
     {{{{0.2f, 0.3f}}, {1}}, {{{0.7f, 0.3f}}, {0}}, {{{0.7f, 0.3f}}, {2}}, {{{0.2f, 0.3f}, {0.7f, 0.3f}}, {1, 2}}}},
    {"camera_pan_with_one_leaving_and_one_entering",
     3,
     {{panBefore, {1, 2, 3, 4, 5}}, {panAfter, {2, 3, 4, 5, 0}}, {panAfter, {2, 3, 4, 5, 6}}}},
    // 0.06 is within the 0.1 threshold but more than the small person's torso.
    {"step_longer_than_the_torso_is_new",
     3,
     {{{{0.3f, 0.3f, 0.04f}, {0.7f, 0.3f, 0.2f}}, {1, 2}}, {{{0.36f, 0.3f, 0.04f}, {0.76f, 0.3f, 0.2f}}, {0, 2}}}},
    // Both necks move towards the other person's neck; shoulders and hips show
    // who is who, a near tall person and a far short one.
    {"body_size_decides_where_necks_mislead",
     3,
     {{{{0.50f, 0.4f, 0.2f}, {0.56f, 0.4f, 0.08f}}, {1, 2}}, {{{0.515f, 0.4f, 0.08f}, {0.545f, 0.4f, 0.2f}}, {2, 1}}}},
};

class MemoryTrackerSequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(MemoryTrackerSequence, GivesIds) {
    MemoryUserTracker tracker(GetParam().memory);
    int frameNumber = 0;
    for (const Frame& frame : GetParam().frames) {
        EXPECT_EQ(frame.ids, track(tracker, frame.people)) << "frame " << frameNumber;
        ++frameNumber;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MemoryTrackerSequence, testing::ValuesIn(sequenceCases),
                         [](const testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

// For every memory length: missed for 1..N frames keeps the id, N + 1 frames
// gives a new person, who gets an id when seen again.
TEST(MemoryTracker, KeepsAMissedPersonForExactlyTheMemory) {
    for (int memory : {0, 1, 3, 8, 15}) {
        for (int missed = 1; missed <= memory + 1; ++missed) {
            MemoryUserTracker tracker(memory);
            ASSERT_EQ((std::vector<std::int32_t>{1, 2}), track(tracker, {{0.2f, 0.3f}, {0.7f, 0.3f}}));
            for (int f = 0; f < missed; ++f) track(tracker, {{0.2f, 0.3f}});
            const std::int32_t expected = missed <= memory ? 2 : 0;
            EXPECT_EQ((std::vector<std::int32_t>{1, expected}), track(tracker, {{0.2f, 0.3f}, {0.7f, 0.3f}}))
                << "memory " << memory << ", missed " << missed;
            EXPECT_EQ((std::vector<std::int32_t>{1, missed <= memory ? 2 : 3}),
                      track(tracker, {{0.2f, 0.3f}, {0.7f, 0.3f}}));
        }
    }
}

// Memories so long that memory + 6 x memory no longer fits an int: a person
// in view and one missed for a few frames keep their ids (they got a new id
// every frame when the forget time overflowed to a negative number).
TEST(MemoryTracker, MemoriesBeyondTheIntRangeOfTheForgetTimeKeepIds) {
    for (int memory : {306783378, 306783379, 1 << 30, std::numeric_limits<int>::max()}) {
        MemoryUserTracker tracker(memory);
        ASSERT_EQ((std::vector<std::int32_t>{1, 2}), track(tracker, {{0.2f, 0.3f}, {0.7f, 0.3f}})) << memory;
        for (int f = 0; f < 5; ++f) {
            EXPECT_EQ((std::vector<std::int32_t>{1}), track(tracker, {{0.2f, 0.3f}})) << memory << ", frame " << f;
        }
        EXPECT_EQ((std::vector<std::int32_t>{1, 2}), track(tracker, {{0.2f, 0.3f}, {0.7f, 0.3f}})) << memory;
    }
}

// Two people walk towards each other at 0.03 per frame, one slightly lower,
// and pass. Judged by the last frame alone they swap ids as they pass (the
// specified tracker does, which shows the sequence is a hard one).
TEST(MemoryTracker, PeopleCrossingAtConstantSpeedKeepTheirIds) {
    MemoryUserTracker memory(3);
    HLLUserTracker frameOnly;
    bool frameOnlySwapped = false;
    for (int f = 0; f < 14; ++f) {
        const float step = 0.03f * static_cast<float>(f);
        const std::vector<Person> people = {{0.3f + step, 0.40f}, {0.7f - step, 0.41f}};
        EXPECT_EQ((std::vector<std::int32_t>{1, 2}), track(memory, people)) << "frame " << f;
        frameOnlySwapped = frameOnlySwapped || track(frameOnly, people) != std::vector<std::int32_t>{1, 2};
    }
    EXPECT_TRUE(frameOnlySwapped);
}

// The pan of the table above: pairing before ruling out hands every id to the
// left neighbour, which is the fault the memory tracker's gating avoids.
TEST(MemoryTracker, CameraPanFoolsTheSpecifiedTrackerButNotThisOne) {
    HLLUserTracker frameOnly;
    track(frameOnly, panBefore);
    EXPECT_EQ((std::vector<std::int32_t>{1, 2, 3, 4, 5}), track(frameOnly, panAfter));
    MemoryUserTracker memory(3);
    track(memory, panBefore);
    EXPECT_EQ((std::vector<std::int32_t>{2, 3, 4, 5, 0}), track(memory, panAfter));
}

// A person half hidden for a frame: the neck comes where the walk predicts,
// but the shoulders and hips found are strays (another person's, or the
// background's). The neck decides whether it can be the same person.
TEST(MemoryTracker, StrayJointsOfAHalfHiddenPersonKeepTheId) {
    MemoryUserTracker tracker(3);
    for (int f = 0; f < 6; ++f) {
        EXPECT_EQ((std::vector<std::int32_t>{1}), track(tracker, {{0.3f + 0.02f * static_cast<float>(f), 0.4f}}));
    }
    Skeleton halfHidden = skeletonOf({0.42f, 0.4f});
    for (const auto joint : {JOINT_TYPE_L_SHOULDER, JOINT_TYPE_L_HIP, JOINT_TYPE_R_HIP}) {
        halfHidden.keypoints[joint].y += 0.08f;  // half a torso off
    }
    EXPECT_EQ((std::vector<std::int32_t>{1}), tracker_test::idsAfter(tracker, {halfHidden}));
    // A neck as far off as those joints is somebody else.
    EXPECT_EQ((std::vector<std::int32_t>{0}), track(tracker, {{0.44f, 0.48f}}));
}

// Without a torso the filter's noises are measured in match thresholds.
TEST(MemoryTracker, SkeletonsWithOnlyANeckAreMeasuredInThresholds) {
    MemoryUserTracker tracker(3);
    Skeleton neckOnly;
    neckOnly.keypoints[JOINT_TYPE_LEFT_ROOT] = Keypoint{0.5f, 0.5f, 0.5f, {}};
    tracker.addSkeletons({neckOnly});
    neckOnly.keypoints[JOINT_TYPE_LEFT_ROOT].x = 0.59f;
    tracker.addSkeletons({neckOnly});
    EXPECT_EQ(1, tracker.getSkeletons().at(0).id);
    neckOnly.keypoints[JOINT_TYPE_LEFT_ROOT].x = 0.8f;
    tracker.addSkeletons({neckOnly});
    EXPECT_EQ(0, tracker.getSkeletons().at(0).id);
    tracker.addSkeletons({neckOnly});
    EXPECT_EQ(2, tracker.getSkeletons().at(0).id);
}

TEST(MemoryTracker, StartsEmptyAndRefusesNegativeMemory) {
    EXPECT_TRUE(MemoryUserTracker(5).getSkeletons().empty());
    EXPECT_EQ(5, MemoryUserTracker(5).memoryFrames());
    EXPECT_THROW(MemoryUserTracker(-1), std::invalid_argument);
}

TEST(MemoryTracker, MissingNeckThrowsAndChangesNothing) {
    MemoryUserTracker tracker(3);
    EXPECT_EQ((std::vector<std::int32_t>{1, 2}), track(tracker, {{0.2f, 0.3f}, {0.8f, 0.3f}}));

    Skeleton noNeck = skeletonOf({0.5f, 0.3f});
    noNeck.keypoints.erase(JOINT_TYPE_LEFT_ROOT);
    EXPECT_THROW(tracker.addSkeletons({skeletonOf({0.2f, 0.3f}), noNeck}), std::out_of_range);
    ASSERT_EQ(2u, tracker.getSkeletons().size());
    EXPECT_EQ(1, tracker.getSkeletons()[0].id);

    // Nobody was counted as missed and no id was spent.
    EXPECT_EQ((std::vector<std::int32_t>{1, 2, 0}), track(tracker, {{0.2f, 0.3f}, {0.8f, 0.3f}, {0.5f, 0.6f}}));
    EXPECT_EQ((std::vector<std::int32_t>{1, 2, 3}), track(tracker, {{0.2f, 0.3f}, {0.8f, 0.3f}, {0.5f, 0.6f}}));
}

// People in a picture: each torso (shoulders to hips) painted in one colour on
// a grey 480x270 frame, as the appearance descriptor sees clothes.
struct Dressed {
    Person person;
    cv::Scalar colour;  // blue, green, red
};

const cv::Scalar red(40, 40, 220);
const cv::Scalar blue(220, 80, 30);
const cv::Scalar green(40, 200, 40);

cv::Mat pictureOf(const std::vector<Dressed>& people) {
    cv::Mat frame(270, 480, CV_8UC3, cv::Scalar::all(128));
    for (const Dressed& d : people) {
        const Person& p = d.person;
        const cv::Point topLeft(static_cast<int>((p.x - p.torso / 3.0f) * 480.0f), static_cast<int>(p.y * 270.0f));
        const cv::Point bottomRight(static_cast<int>((p.x + p.torso / 3.0f) * 480.0f),
                                    static_cast<int>((p.y + p.torso) * 270.0f));
        cv::rectangle(frame, topLeft, bottomRight, d.colour, cv::FILLED);
    }
    return frame;
}

// Feeds one frame with its picture (or without: position alone) and returns the ids given.
std::vector<std::int32_t> trackDressed(MemoryUserTracker& tracker, const std::vector<Dressed>& people,
                                       bool withPicture = true) {
    std::vector<Skeleton> input;
    for (const Dressed& d : people) input.push_back(skeletonOf(d.person));
    tracker.addSkeletons(input, withPicture ? pictureOf(people) : cv::Mat());
    std::vector<std::int32_t> ids;
    for (const Skeleton& s : tracker.getSkeletons()) ids.push_back(s.id);
    return ids;
}

// Two people side by side are both missed for a few frames (someone walks in
// front of them) and come back having traded places: by position alone each
// takes the other's id; their clothes keep their own.
TEST(MemoryTrackerAppearance, TradedPlacesKeepTheIdsOfTheClothes) {
    const Person left{0.44f, 0.4f};
    const Person right{0.56f, 0.4f};
    for (const bool withPicture : {true, false}) {
        MemoryUserTracker tracker(8);
        for (int f = 0; f < 4; ++f) {
            ASSERT_EQ((std::vector<std::int32_t>{1, 2}),
                      trackDressed(tracker, {{left, red}, {right, blue}}, withPicture));
        }
        for (int f = 0; f < 6; ++f) trackDressed(tracker, {}, withPicture);
        const std::vector<std::int32_t> expected =
            withPicture ? std::vector<std::int32_t>{1, 2} : std::vector<std::int32_t>{2, 1};
        EXPECT_EQ(expected, trackDressed(tracker, {{right, red}, {left, blue}}, withPicture))
            << (withPicture ? "with" : "without") << " the picture";
    }
}

// A person hidden for longer than the memory comes back with the same id when
// the clothes agree, while someone else at the same place is a new person.
TEST(MemoryTrackerAppearance, HiddenLongerThanTheMemoryIsFoundAgainByClothes) {
    constexpr int memory = 3;
    const Person hidden{0.3f, 0.4f};
    const Person other{0.7f, 0.4f};
    struct Comeback {
        cv::Scalar colour;
        bool withPicture;
        std::int32_t id;  // when coming back
    };
    for (const Comeback& c : {Comeback{red, true, 1}, Comeback{green, true, 0}, Comeback{red, false, 0}}) {
        MemoryUserTracker tracker(memory);
        for (int f = 0; f < 3; ++f) trackDressed(tracker, {{hidden, red}, {other, blue}}, c.withPicture);
        for (int f = 0; f < 4 * memory; ++f) {
            ASSERT_EQ(std::vector<std::int32_t>{2}, trackDressed(tracker, {{other, blue}}, c.withPicture));
        }
        EXPECT_EQ((std::vector<std::int32_t>{c.id, 2}),
                  trackDressed(tracker, {{{0.31f, 0.4f}, c.colour}, {other, blue}}, c.withPicture));
    }
}

// A small person far away comes back from behind something as weak
// skeletons, which are never paired with a lost person: the new track that
// follows them takes the old id back when confirmed, if the clothes agree and
// it stands where the person was heading.
TEST(MemoryTrackerAppearance, WeakReturnAfterTheMemoryTakesTheIdBackWhenConfirmed) {
    constexpr int memory = 3;
    const Person walker{0.3f, 0.4f};
    const Person other{0.7f, 0.4f};
    struct Comeback {
        const char* name;
        Person at;
        cv::Scalar colour;
        bool withPicture;
        std::int32_t id;  // once confirmed
    };
    const Comeback comebacks[] = {
        {"same_clothes_on_the_way", {0.33f, 0.4f}, red, true, 1},
        {"other_clothes", {0.33f, 0.4f}, green, true, 3},
        {"no_picture_no_colours", {0.33f, 0.4f}, red, false, 3},
        {"far_from_the_prediction", {0.33f, 0.8f}, red, true, 3},
    };
    const auto weakFrame = [](MemoryUserTracker& tracker, const std::vector<Dressed>& people, bool withPicture) {
        std::vector<Skeleton> input;
        for (const Dressed& d : people) input.push_back(skeletonOf(d.person));
        for (auto& entry : input[0].keypoints) entry.second.score = 0.2f;
        tracker.addSkeletons(input, withPicture ? pictureOf(people) : cv::Mat());
        std::vector<std::int32_t> ids;
        for (const Skeleton& s : tracker.getSkeletons()) ids.push_back(s.id);
        return ids;
    };
    for (const Comeback& c : comebacks) {
        MemoryUserTracker tracker(memory);
        for (int f = 0; f < 3; ++f) trackDressed(tracker, {{walker, red}, {other, blue}}, c.withPicture);
        for (int f = 0; f < 2 * memory; ++f) trackDressed(tracker, {{other, blue}}, c.withPicture);
        EXPECT_EQ((std::vector<std::int32_t>{0, 2}),
                  weakFrame(tracker, {{c.at, c.colour}, {other, blue}}, c.withPicture))
            << c.name;
        EXPECT_EQ((std::vector<std::int32_t>{c.id, 2}),
                  weakFrame(tracker, {{c.at, c.colour}, {other, blue}}, c.withPicture))
            << c.name;
    }
}

// Where two people overlap, the assembly may add a weak skeleton spanning
// both: it gets no id, however long it stays, and neither person loses theirs.
TEST(MemoryTrackerAppearance, WeakDuplicateOnAnOverlappingPairStartsNobody) {
    MemoryUserTracker tracker(8);
    const Person a{0.46f, 0.4f};
    const Person b{0.53f, 0.4f};
    for (int f = 0; f < 3; ++f) trackDressed(tracker, {{a, red}, {b, blue}});
    for (int f = 0; f < 5; ++f) {
        std::vector<Skeleton> input = {skeletonOf(a), skeletonOf(b), skeletonOf({0.495f, 0.41f, 0.2f})};
        for (auto& entry : input[2].keypoints) entry.second.score = 0.2f;
        tracker.addSkeletons(input, pictureOf({{a, red}, {b, blue}}));
        std::vector<std::int32_t> ids;
        for (const Skeleton& s : tracker.getSkeletons()) ids.push_back(s.id);
        EXPECT_EQ((std::vector<std::int32_t>{1, 2, 0}), ids) << "frame " << f;
    }
    EXPECT_EQ((std::vector<std::int32_t>{1, 2, 0}),
              trackDressed(tracker, {{a, red}, {b, blue}, {{0.8f, 0.4f}, green}}));
    EXPECT_EQ((std::vector<std::int32_t>{1, 2, 3}),
              trackDressed(tracker, {{a, red}, {b, blue}, {{0.8f, 0.4f}, green}}));
}

// Someone seen in one frame only is tentative: reported with id 0 and gone
// without spending an id, so the next person confirmed gets the next number.
TEST(MemoryTrackerAppearance, TentativePersonWhoVanishesLeavesNoId) {
    MemoryUserTracker tracker(8);
    const Dressed stays{{0.3f, 0.4f}, red};
    const Dressed flicker{{0.75f, 0.4f}, green};
    EXPECT_EQ(std::vector<std::int32_t>{1}, trackDressed(tracker, {stays}));
    EXPECT_EQ((std::vector<std::int32_t>{1, 0}), trackDressed(tracker, {stays, flicker}));
    for (int f = 0; f < 3; ++f) EXPECT_EQ(std::vector<std::int32_t>{1}, trackDressed(tracker, {stays}));
    EXPECT_EQ((std::vector<std::int32_t>{1, 0}), trackDressed(tracker, {stays, flicker}));
    EXPECT_EQ((std::vector<std::int32_t>{1, 2}), trackDressed(tracker, {stays, flicker}));
    // Seen in two of its first three frames is enough.
    const Dressed late{{0.55f, 0.8f}, blue};
    EXPECT_EQ((std::vector<std::int32_t>{1, 2, 0}), trackDressed(tracker, {stays, flicker, late}));
    EXPECT_EQ((std::vector<std::int32_t>{1, 2}), trackDressed(tracker, {stays, flicker}));
    EXPECT_EQ((std::vector<std::int32_t>{1, 2, 3}), trackDressed(tracker, {stays, flicker, late}));
}

}  // namespace
