#include "demo/output/skeleton_drawing.hpp"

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

constexpr int kJointRadius = 4;
constexpr int kLimbThickness = 2;
constexpr int kTextThickness = 2;
const cv::Scalar kLeftLabelColor(0, 255, 255, 0);
const cv::Scalar kRightLabelColor(255, 255, 0, 0);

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

void drawSkeleton(cv::Mat& picture, const Skeleton& skeleton) {
    const cv::Size size(picture.cols, picture.rows);
    const cv::Scalar jointColor = demo::personColor(skeleton.id);
    const cv::Scalar segmentColor = demo::limbColor(skeleton.id);

    for (const auto& [from, to] : velk::vurko::connections) {
        const auto a = skeleton.keypoints.find(from);
        const auto b = skeleton.keypoints.find(to);
        if (a != skeleton.keypoints.end() && b != skeleton.keypoints.end()) {
            cv::line(picture, pixelOf(a->second, size), pixelOf(b->second, size), segmentColor, kLimbThickness,
                     cv::LINE_AA, 0);
        }
    }

    for (const auto& [type, keypoint] : skeleton.keypoints) {
        const cv::Point at = pixelOf(keypoint, size);
        cv::circle(picture, at, kJointRadius, jointColor, cv::FILLED, cv::LINE_AA, 0);
        const int side = getSide(type);
        const std::string label = side < 0 ? "L" : side > 0 ? "R" : "";
        const cv::Scalar& labelColor = side < 0 ? kLeftLabelColor : kRightLabelColor;
        cv::putText(picture, label, cv::Point(at.x + 1, at.y - 7), cv::FONT_HERSHEY_PLAIN, 1.0, labelColor,
                    kTextThickness, cv::LINE_8, false);
    }

    if (const velk::vurko::Keypoint* anchor = labelAnchor(skeleton)) {
        const cv::Point at = pixelOf(*anchor, size);
        cv::putText(picture, "id: " + std::to_string(skeleton.id), cv::Point(at.x + 7, at.y + 20),
                    cv::FONT_HERSHEY_PLAIN, 1.0, jointColor, kTextThickness, cv::LINE_8, false);
    }
}

}  // namespace

void visualizeSkeletons(cv::Mat& picture, std::vector<Skeleton>& skeletons) {
    for (const Skeleton& skeleton : skeletons) {
        drawSkeleton(picture, skeleton);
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

void drawFrameRate(cv::Mat& picture, double rate) {
    const std::string text = (boost::format("%.1f FPS") % rate).str();
    cv::putText(picture, text, cv::Point(0, 12), cv::FONT_HERSHEY_PLAIN, 1.0, cv::Scalar(0, 255, 0, 0), 1, cv::LINE_8,
                false);
}

}  // namespace demo
