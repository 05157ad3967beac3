#include "demo/output/skeleton_drawing.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include <boost/format.hpp>
#include <opencv2/imgproc.hpp>

#include "vurko/model/layout_tables.hpp"

using velk::vurko::JointType;
using velk::vurko::Skeleton;

const std::vector<cv::Scalar> colors = {
    cv::Scalar(0, 0, 0, 0),     cv::Scalar(0, 0, 255, 0),   cv::Scalar(0, 255, 0, 0),   cv::Scalar(255, 0, 0, 0),
    cv::Scalar(255, 255, 0, 0), cv::Scalar(255, 0, 255, 0), cv::Scalar(0, 255, 255, 0), cv::Scalar(0, 128, 255, 0),
    cv::Scalar(128, 0, 255, 0), cv::Scalar(128, 255, 0, 0), cv::Scalar(0, 255, 128, 0), cv::Scalar(255, 128, 0, 0),
    cv::Scalar(255, 0, 128, 0),
};

int getSide(int jointType) {
    static const std::set<int> right = {12, 13, 14, 15, 21, 22, 23};
    static const std::set<int> left = {6, 7, 8, 9, 17, 18, 19};
    if (right.count(jointType) != 0) {
        return 1;
    }
    if (left.count(jointType) != 0) {
        return -1;
    }
    return 0;
}

namespace {

// The sizes at 480 rows and below; larger frames scale them up (drawingScale).
constexpr int kJointRadius = 4;
constexpr int kLimbThickness = 2;
constexpr int kTextThickness = 2;
constexpr int kLetterOffsetX = 1;
constexpr int kLetterRise = 7;
constexpr int kLabelOffsetX = 7;
constexpr int kLabelOffsetY = 20;
constexpr int kLabelGap = 3;
constexpr double kRowsAtScaleOne = 480.0;
const cv::Scalar kLeftLabelColor(0, 255, 255, 0);
const cv::Scalar kRightLabelColor(255, 255, 0, 0);
// A tentative person (id 0, not yet confirmed by the memory tracker): thin light grey limbs and small dots,
// visible on dark and light clothes alike, without letters or label, so nobody takes it for a person with an id.
const cv::Scalar kTentativeColor(200, 200, 200, 0);

int scaled(int size, double scale) { return std::max(1, static_cast<int>(std::lround(size * scale))); }

cv::Point pixelOf(const velk::vurko::Keypoint& keypoint, const cv::Size& size) {
    return denormPoint(cv::Point2f(keypoint.x, keypoint.y), size);
}

// Joint type 5 (the neck) anchors the label. Every skeleton the assembly emits
// holds it; should one not, the label goes to its first joint instead.
const velk::vurko::Keypoint* labelAnchor(const Skeleton& skeleton) {
    const auto neck = skeleton.keypoints.find(velk::vurko::JOINT_TYPE_LEFT_ROOT);
    if (neck != skeleton.keypoints.end()) {
        return &neck->second;
    }
    return skeleton.keypoints.empty() ? nullptr : &skeleton.keypoints.begin()->second;
}

// The box a text drawn with its bottom-left corner at origin covers.
cv::Rect textBox(const std::string& text, cv::Point origin, double scale, int thickness) {
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_PLAIN, scale, thickness, &baseline);
    return cv::Rect(origin.x, origin.y - size.height, size.width, size.height + thickness);
}

// The text over a black outline a pixel wider each side, readable on clothes and shelves alike.
void drawOutlinedText(cv::Mat& picture, const std::string& text, cv::Point origin, double scale,
                      const cv::Scalar& color, int thickness) {
    cv::putText(picture, text, origin, cv::FONT_HERSHEY_PLAIN, scale, cv::Scalar(0, 0, 0, 0), thickness + 2, cv::LINE_8,
                false);
    cv::putText(picture, text, origin, cv::FONT_HERSHEY_PLAIN, scale, color, thickness, cv::LINE_8, false);
}

bool overlapsAny(const cv::Rect& box, const std::vector<cv::Rect>& others) {
    return std::any_of(others.begin(), others.end(), [&box](const cv::Rect& o) { return (box & o).area() > 0; });
}

// Every limb whose two joints the skeleton holds.
void drawLimbs(cv::Mat& picture, const Skeleton& skeleton, const cv::Scalar& color, int thickness) {
    const cv::Size size(picture.cols, picture.rows);
    for (const auto& [from, to] : velk::vurko::connections) {
        const auto a = skeleton.keypoints.find(from);
        const auto b = skeleton.keypoints.find(to);
        if (a != skeleton.keypoints.end() && b != skeleton.keypoints.end()) {
            cv::line(picture, pixelOf(a->second, size), pixelOf(b->second, size), color, thickness, cv::LINE_AA, 0);
        }
    }
}

void drawTentative(cv::Mat& picture, const Skeleton& skeleton, double scale) {
    const cv::Size size(picture.cols, picture.rows);
    drawLimbs(picture, skeleton, kTentativeColor, scaled(1, scale));
    for (const auto& entry : skeleton.keypoints) {
        cv::circle(picture, pixelOf(entry.second, size), scaled(kJointRadius / 2, scale), kTentativeColor, cv::FILLED,
                   cv::LINE_AA, 0);
    }
}

void drawSkeleton(cv::Mat& picture, const Skeleton& skeleton, double scale) {
    if (skeleton.id == 0) {
        drawTentative(picture, skeleton, scale);
        return;
    }
    const cv::Size size(picture.cols, picture.rows);
    const cv::Scalar jointColor = demo::personColor(skeleton.id);
    const cv::Scalar segmentColor = demo::limbColor(skeleton.id);
    const int textThickness = scaled(kTextThickness, scale);
    drawLimbs(picture, skeleton, segmentColor, scaled(kLimbThickness, scale));

    // Where the letters and dots are, so the id label can keep clear of them.
    std::vector<cv::Rect> taken;
    int top = picture.rows, bottom = 0;
    const int radius = scaled(kJointRadius, scale);
    for (const auto& [type, keypoint] : skeleton.keypoints) {
        const cv::Point at = pixelOf(keypoint, size);
        cv::circle(picture, at, radius, jointColor, cv::FILLED, cv::LINE_AA, 0);
        top = std::min(top, at.y - radius);
        bottom = std::max(bottom, at.y + radius);
        const int side = getSide(type);
        if (side == 0) {
            continue;
        }
        const std::string label = side < 0 ? "L" : "R";
        const cv::Point origin(at.x + scaled(kLetterOffsetX, scale), at.y - scaled(kLetterRise, scale));
        drawOutlinedText(picture, label, origin, scale, side < 0 ? kLeftLabelColor : kRightLabelColor, textThickness);
        taken.push_back(textBox(label, origin, scale, textThickness));
        top = std::min(top, taken.back().y);
    }

    const velk::vurko::Keypoint* anchor = labelAnchor(skeleton);
    if (anchor == nullptr) {
        return;
    }
    // Beside the neck where no letter is in the way, else above the person, else below.
    const std::string text = "id: " + std::to_string(skeleton.id);
    const cv::Point at = pixelOf(*anchor, size);
    const cv::Rect beside =
        textBox(text, {at.x + scaled(kLabelOffsetX, scale), at.y + scaled(kLabelOffsetY, scale)}, scale, textThickness);
    const int gap = scaled(kLabelGap, scale);
    const int left = std::clamp(at.x - beside.width / 2, 0, std::max(0, picture.cols - beside.width));
    const cv::Rect above = textBox(text, {left, top - gap - textThickness}, scale, textThickness);
    const cv::Rect below = textBox(text, {left, bottom + gap + beside.height}, scale, textThickness);
    cv::Rect chosen = beside;
    if (overlapsAny(beside, taken)) {
        chosen = above.y >= 0 ? above : below;
    }
    drawOutlinedText(picture, text, {chosen.x, chosen.y + chosen.height - textThickness}, scale, jointColor,
                     textThickness);
}

}  // namespace

void visualizeSkeletons(cv::Mat& picture, std::vector<Skeleton>& skeletons) {
    const double scale = demo::drawingScale(picture.size());
    for (const Skeleton& skeleton : skeletons) {
        drawSkeleton(picture, skeleton, scale);
    }
}

namespace demo {

cv::Scalar personColor(std::int32_t id) {
    const auto index = static_cast<std::uint64_t>(static_cast<std::int64_t>(id)) % colors.size();
    return colors[index];
}

cv::Scalar limbColor(std::int32_t id) {
    const cv::Scalar color = personColor(id);
    return cv::Scalar(color[0] / 1.5, color[1] / 1.5, color[2] / 1.5, color[3] / 1.5);
}

double drawingScale(const cv::Size& frame) { return std::max(1.0, frame.height / kRowsAtScaleOne); }

void drawFrameRate(cv::Mat& picture, double rate) {
    const double scale = drawingScale(picture.size());
    const std::string text = (boost::format("%.1f FPS") % rate).str();
    cv::putText(picture, text, cv::Point(0, scaled(12, scale)), cv::FONT_HERSHEY_PLAIN, scale, cv::Scalar(0, 255, 0, 0),
                scaled(1, scale), cv::LINE_8, false);
}

}  // namespace demo
