/*
 * Draws made-up people onto plain pictures and measures the pixels that come out. Joints are given
 * as fractions of the picture, so the tests work out the expected pixel by hand and compare it
 * with the bounding box of one exact colour, which tells dots, letters and labels apart. The
 * smaller tests pin the colour table, the side of each joint type and the rounding that those
 * positions rest on. Each test draws on its own picture, so they can run in any order.
 */
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "demo/output/skeleton_drawing.hpp"

namespace {

using velk::vurko::JointType;
using velk::vurko::Keypoint;
using velk::vurko::Skeleton;

// OpenCV keeps channels as blue, green, red, so red has its 255 last and yellow is green plus red.
const cv::Vec3b kBlack(0, 0, 0);
const cv::Vec3b kRed(0, 0, 255);
const cv::Vec3b kYellow(0, 255, 255);
const cv::Vec3b kCyan(255, 255, 0);

// Joint positions are fractions of the width and height, not pixels. A joint type listed twice
// keeps its last position, because the later assignment replaces the earlier one.
Skeleton skeletonWith(std::int32_t id, const std::vector<std::pair<int, cv::Point2f>>& joints) {
    Skeleton skeleton;
    skeleton.id = id;
    for (const auto& [type, at] : joints) {
        Keypoint keypoint;
        keypoint.x = at.x;
        keypoint.y = at.y;
        keypoint.score = 0.9f;
        skeleton.keypoints[static_cast<JointType>(type)] = keypoint;
    }
    return skeleton;
}

// The size is given as rows, then columns: 640 wide and 480 high. At this height the drawing scale
// is 1.0, so the pixel offsets expected below hold unscaled.
cv::Mat blankPicture() { return cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0)); }

// The bounding box of the pixels of exactly this colour.
cv::Rect boxOf(const cv::Mat& picture, const cv::Vec3b& color) {
    cv::Mat mask;
    // Equal lower and upper bounds let only the exact colour through, so a limb of red 170 is not
    // taken for a dot or label of red 255. With no match the box is empty, which is why callers
    // check that before using its position.
    cv::inRange(picture, cv::Scalar(color[0], color[1], color[2]), cv::Scalar(color[0], color[1], color[2]), mask);
    return cv::boundingRect(mask);
}

TEST(Colors, TableIsIndexedByIdModulo13) {
    ASSERT_EQ(colors.size(), 13u);
    struct Case {
        int id;
        cv::Scalar expected;
    };
    // Ids 13 and 26 wrap to entry 0, 14 to entry 1 and 25 to entry 12, so each wrapped id must
    // share the colour of its small counterpart.
    for (const Case& c :
         {Case{13, {0, 0, 0, 0}}, Case{26, {0, 0, 0, 0}}, Case{1, {0, 0, 255, 0}}, Case{14, {0, 0, 255, 0}},
          Case{7, {0, 128, 255, 0}}, Case{12, {255, 0, 128, 0}}, Case{25, {255, 0, 128, 0}}}) {
        EXPECT_EQ(demo::personColor(c.id), c.expected) << "id " << c.id;
    }
    EXPECT_EQ(demo::limbColor(1), cv::Scalar(0, 0, 170, 0));
    // Each channel is divided by 1.5 without rounding: 255 becomes 170, while 128 stays a
    // fraction, about 85.33.
    EXPECT_EQ(demo::limbColor(7), cv::Scalar(0, 128 / 1.5, 170, 0));
}

TEST(GetSide, ClassifiesEveryJointType) {
    // The range also takes in -1 and types on neither side, such as 5 and 16, which must give 0.
    for (int type = -1; type <= 25; ++type) {
        const bool right =
            type == 12 || type == 13 || type == 14 || type == 15 || type == 21 || type == 22 || type == 23;
        const bool left = type == 6 || type == 7 || type == 8 || type == 9 || type == 17 || type == 18 || type == 19;
        EXPECT_EQ(getSide(type), right ? 1 : left ? -1 : 0) << type;
    }
}

TEST(DenormPoint, ScalesAndTruncatesTowardZero) {
    const cv::Size size(640, 480);
    EXPECT_EQ(denormPoint({0.5f, 0.25f}, size), cv::Point(320, 120));
    // 0.999 * 480 is 479.52: truncation keeps row 479, where rounding would give 480, one past the
    // last row.
    EXPECT_EQ(denormPoint({0.999f, 0.999f}, size), cv::Point(639, 479));
    // -0.64 truncates to 0, where rounding down would give -1. A coordinate of 1.0 is not clamped
    // and lands on 480, just outside the picture.
    EXPECT_EQ(denormPoint({-0.001f, 1.0f}, size), cv::Point(0, 480));
}

TEST(VisualizeSkeletons, EmptyListLeavesThePictureUnchanged) {
    // Three different non-zero channel values make a cleared or repainted picture show up in the
    // comparison.
    cv::Mat picture(48, 64, CV_8UC3, cv::Scalar(1, 2, 3));
    std::vector<Skeleton> none;
    visualizeSkeletons(picture, none);
    EXPECT_EQ(cv::norm(picture, cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3)), cv::NORM_INF), 0.0);
}

// Dot at (320, 120), its letter from (321, 113), the id label from (327, 140).
TEST(VisualizeSkeletons, PlacesDotLetterAndIdLabel) {
    cv::Mat picture = blankPicture();
    std::vector<Skeleton> skeletons = {skeletonWith(1, {{5, {0.5f, 0.25f}}, {12, {0.25f, 0.75f}}})};
    visualizeSkeletons(picture, skeletons);

    // Pixel access takes the row first, so the point (320, 120) is read as (120, 320).
    EXPECT_EQ(picture.at<cv::Vec3b>(120, 320), kRed);
    EXPECT_EQ(picture.at<cv::Vec3b>(480 * 3 / 4, 160), kRed);

    // The neck (type 5) gets no letter; the right shoulder (12) gets a cyan R.
    const cv::Rect letter = boxOf(picture, kCyan);
    ASSERT_FALSE(letter.empty());
    // The shoulder's dot is at (160, 360); its letter starts one pixel to the right and stands on
    // a baseline seven rows higher.
    EXPECT_NEAR(letter.x, 161, 1);
    EXPECT_NEAR(letter.y + letter.height - 1, 360 - 7, 1);
    EXPECT_TRUE(boxOf(picture, kYellow).empty());

    // The red pixels below the neck's dot are the id label.
    cv::Mat labelArea = picture(cv::Rect(0, 126, 640, 30)).clone();
    // The strip starts at row 126, below the neck's dot, and ends well above the shoulder's, so
    // the label is the only pure red in it. Rows found here need 126 added back; columns need no
    // shift.
    const cv::Rect label = boxOf(labelArea, kRed);
    ASSERT_FALSE(label.empty());
    EXPECT_NEAR(label.x, 327, 1);
    EXPECT_NEAR(126 + label.y + label.height - 1, 140, 1);
}

TEST(VisualizeSkeletons, LeftLettersAreYellowAndAxisJointsHaveNone) {
    cv::Mat picture = blankPicture();
    // The first six joints lie on row 48 and must stay without letters. Only joint 6, at (320,
    // 240), may give one, so the yellow box has to sit at 321 with its bottom near 233.
    std::vector<Skeleton> skeletons = {skeletonWith(2, {{1, {0.1f, 0.1f}},
                                                        {2, {0.2f, 0.1f}},
                                                        {3, {0.3f, 0.1f}},
                                                        {4, {0.4f, 0.1f}},
                                                        {5, {0.5f, 0.1f}},
                                                        {11, {0.6f, 0.1f}},
                                                        {6, {0.5f, 0.5f}}})};
    visualizeSkeletons(picture, skeletons);
    EXPECT_TRUE(boxOf(picture, kCyan).empty());
    const cv::Rect letter = boxOf(picture, kYellow);
    ASSERT_FALSE(letter.empty());
    EXPECT_NEAR(letter.x, 321, 1);
    EXPECT_NEAR(letter.y + letter.height - 1, 233, 1);
    EXPECT_LT(letter.width, 12);  // one letter only
}

TEST(VisualizeSkeletons, DrawsOnlyLimbsWithBothEnds) {
    cv::Mat picture = blankPicture();
    // 12 and 13 present, 14 missing: the segment 12-13 only; 15 has no partner.
    std::vector<Skeleton> skeletons = {
        skeletonWith(1, {{5, {0.9f, 0.9f}}, {12, {0.25f, 0.5f}}, {13, {0.75f, 0.5f}}, {15, {0.75f, 0.9f}}})};
    visualizeSkeletons(picture, skeletons);
    // Halfway between joint 12 at column 160 and joint 13 at column 480, far from both dots, so
    // only the limb can colour this pixel.
    const cv::Vec3b middle = picture.at<cv::Vec3b>(240, 320);
    EXPECT_EQ(middle[0], 0);
    EXPECT_EQ(middle[1], 0);
    EXPECT_NEAR(middle[2], 170, 2) << "limb colour is the person colour / 1.5";
    // Rows 260 to 410 of column 480 lie between the dots of joint 13 at row 240 and joint 15 near
    // row 432, so neither dot can be mistaken for a limb.
    for (int y = 260; y < 420; y += 10) {
        EXPECT_EQ(picture.at<cv::Vec3b>(y, 480), kBlack) << "no segment from 13 towards 15 at row " << y;
    }
}

TEST(VisualizeSkeletons, LaterSkeletonsCoverEarlierOnes) {
    cv::Mat picture = blankPicture();
    // Both necks fall on the same pixel, so the colour left there tells which person was drawn
    // last.
    std::vector<Skeleton> skeletons = {skeletonWith(1, {{5, {0.5f, 0.5f}}}), skeletonWith(15, {{5, {0.5f, 0.5f}}})};
    visualizeSkeletons(picture, skeletons);
    EXPECT_EQ(picture.at<cv::Vec3b>(240, 320), cv::Vec3b(0, 255, 0));  // id 15 -> entry 2, green
    EXPECT_EQ(skeletons[0].keypoints.size(), 1u) << "drawing must not add joints";
}

// Without the neck the label falls back to the first joint instead of vanishing.
TEST(VisualizeSkeletons, LabelWithoutNeckGoesToTheFirstJoint) {
    cv::Mat picture = blankPicture();
    std::vector<Skeleton> skeletons = {skeletonWith(1, {{3, {0.5f, 0.25f}}})};
    visualizeSkeletons(picture, skeletons);
    // Looking for the missing neck must not insert one into the caller's skeleton.
    EXPECT_EQ(skeletons[0].keypoints.count(velk::vurko::JOINT_TYPE_LEFT_ROOT), 0u);
    const cv::Rect label = boxOf(picture(cv::Rect(0, 126, 640, 30)).clone(), kRed);
    ASSERT_FALSE(label.empty());
    // The lone joint is at (320, 120), and the label keeps the same offset of seven columns that
    // it has beside a neck.
    EXPECT_NEAR(label.x, 327, 1);
}

// An id-0 person (tentative, not yet confirmed by the memory tracker) is drawn in light grey, thin,
// without letters or label: visible, but not mistaken for a person with an id.
TEST(VisualizeSkeletons, TentativePeopleAreLightGreyWithoutLettersOrLabel) {
    cv::Mat picture = blankPicture();
    // Joints 12 and 6 would get a cyan and a yellow letter on a person with an id, so the missing
    // letters below are due to id 0.
    std::vector<Skeleton> skeletons = {
        skeletonWith(0, {{5, {0.5f, 0.25f}}, {12, {0.4f, 0.25f}}, {13, {0.4f, 0.5f}}, {6, {0.6f, 0.25f}}})};
    visualizeSkeletons(picture, skeletons);
    EXPECT_EQ(picture.at<cv::Vec3b>(120, 320), cv::Vec3b(200, 200, 200));
    EXPECT_TRUE(boxOf(picture, kYellow).empty());
    EXPECT_TRUE(boxOf(picture, kCyan).empty());
    // Only shades of one grey: no colour, no label below the neck.
    cv::Mat channels[3];
    cv::split(picture, channels);
    EXPECT_EQ(cv::norm(channels[0], channels[2], cv::NORM_INF), 0.0);
    // This area starts where the label of a person with an id would begin beside a neck at (320,
    // 120).
    EXPECT_EQ(cv::countNonZero(channels[0](cv::Rect(327, 126, 200, 30))), 0);
    // The dots (radius 2) and limbs between the joints at x 256 to 384 and y 120 to 240, nothing else.
    const cv::Rect drawn = cv::boundingRect(channels[0]);
    EXPECT_GE(drawn.x, 256 - 4);
    // The right and bottom edges allow 5 rather than 4 because x plus width is already one past
    // the last drawn column.
    EXPECT_LE(drawn.x + drawn.width, 384 + 5);
    EXPECT_GE(drawn.y, 120 - 4);
    EXPECT_LE(drawn.y + drawn.height, 240 + 5);
}

// The id label stays beside the neck unless a side letter is in the way; then it goes above the person.
TEST(VisualizeSkeletons, IdLabelKeepsClearOfTheSideLetters) {
    // In the second case the elbow is at (332, 148), so its letter would start near (333, 141), on
    // top of a label starting at (327, 140). In the first it is at (352, 360), out of the way.
    const struct {
        const char* what;
        cv::Point2f elbow;
        bool moved;
    } cases[] = {
        {"elbow far below", {0.55f, 0.75f}, false},
        {"elbow letter where the label would be", {0.52f, 0.31f}, true},
    };
    for (const auto& c : cases) {
        cv::Mat picture = blankPicture();
        std::vector<Skeleton> skeletons = {skeletonWith(1, {{5, {0.5f, 0.25f}}, {7, c.elbow}})};
        visualizeSkeletons(picture, skeletons);
        const cv::Rect letter = boxOf(picture, kYellow);
        ASSERT_FALSE(letter.empty()) << c.what;
        cv::Mat red;
        cv::inRange(picture, cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), red);
        // Dots and label share the same pure red, so both dots are blanked with 11 by 11 squares;
        // what remains is the label.
        red(cv::Rect(320 - 5, 120 - 5, 11, 11)).setTo(0);  // the neck's dot
        const cv::Point elbow(static_cast<int>(640 * c.elbow.x), static_cast<int>(480 * c.elbow.y));
        red(cv::Rect(elbow.x - 5, elbow.y - 5, 11, 11)).setTo(0);
        const cv::Rect label = cv::boundingRect(red);
        ASSERT_FALSE(label.empty()) << c.what;
        EXPECT_EQ((label & letter).area(), 0) << c.what;
        if (c.moved) {
            EXPECT_LT(label.y + label.height, 120 - 4) << c.what << ": above the topmost dot";
            EXPECT_NEAR(label.x + label.width / 2, 320, 2) << c.what << ": centred on the neck";
        } else {
            EXPECT_NEAR(label.x, 327, 1) << c.what;
        }
    }
}

// Up to 480 rows the sizes stay; above, dots, letters and labels grow with the frame's height.
TEST(VisualizeSkeletons, SizesFollowTheFrameHeight) {
    const struct {
        cv::Size frame;
        // Above 480 rows the scale is the height over 480: 720 gives 1.5 and 1080 gives 2.25. At
        // 270 rows it stays 1.0 instead of shrinking.
        double scale;
    } cases[] = {{{480, 270}, 1.0}, {{640, 480}, 1.0}, {{1280, 720}, 1.5}, {{1920, 1080}, 2.25}};
    // Gives the heights of a side letter and of the rate text, drawn on separate pictures.
    const auto heights = [](const cv::Size& frame) {
        cv::Mat picture(frame, CV_8UC3, cv::Scalar::all(0));
        std::vector<Skeleton> skeletons = {skeletonWith(1, {{5, {0.5f, 0.5f}}, {12, {0.25f, 0.75f}}})};
        visualizeSkeletons(picture, skeletons);
        cv::Mat rate(frame, CV_8UC3, cv::Scalar::all(0));
        demo::drawFrameRate(rate, 25.0);
        return std::pair<double, double>(boxOf(picture, kCyan).height, boxOf(rate, cv::Vec3b(0, 255, 0)).height);
    };
    const auto [letter, rate] = heights({640, 480});
    EXPECT_NEAR(letter, 11, 1);
    EXPECT_NEAR(rate, 10, 1);
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(demo::drawingScale(c.frame), c.scale) << c.frame;
        const auto [scaledLetter, scaledRate] = heights(c.frame);
        // Heights are whole pixels, so the ratio may be off by a fifth: for 2.25, anything from
        // 1.8 to 2.7 passes.
        EXPECT_NEAR(scaledLetter / letter, c.scale, 0.2 * c.scale) << c.frame;
        EXPECT_NEAR(scaledRate / rate, c.scale, 0.2 * c.scale) << c.frame;
    }
}

// "%.1f FPS": the picture must match the text with one decimal, at (0, 12), in green.
TEST(FrameRateOverlay, DrawsTheRateWithOneDecimalAtTheTopLeft) {
    cv::Mat picture = blankPicture();
    demo::drawFrameRate(picture, 14.2738);
    const cv::Rect text = boxOf(picture, cv::Vec3b(0, 255, 0));
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.x, 4);
    EXPECT_NEAR(text.y + text.height - 1, 12, 1);

    cv::Mat expected = blankPicture();
    // 14.2738 rounds to 14.3. The whole picture is compared, so font, size, thickness and position
    // must all match, not just the digits.
    cv::putText(expected, "14.3 FPS", cv::Point(0, 12), cv::FONT_HERSHEY_PLAIN, 1.0, cv::Scalar(0, 255, 0), 1);
    EXPECT_EQ(cv::norm(picture, expected, cv::NORM_INF), 0.0);
}

}  // namespace
