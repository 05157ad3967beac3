#pragma once

#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "vurko/assembly/limb_scoring.hpp"
#include "vurko/model/layout_tables.hpp"
#include "vurko/model/pose_types.hpp"

namespace velk::vurko::test {

// Network-like maps drawn from stick figures: a Gaussian blob per joint in its
// heatmap channel and a band of unit vectors along every limb in its field.
class StickFigureMaps {
public:
    explicit StickFigureMaps(cv::Size size = {57, 32}) : size_(size) {
        for (int i = 0; i < 19; ++i) {
            heatmaps_->push_back(cv::Mat::zeros(size, CV_32FC1));
        }
        for (int i = 0; i < 38; ++i) {
            pafs_->push_back(cv::Mat::zeros(size, CV_32FC1));
        }
    }

    void drawJoint(Joint joint, cv::Point2f centre, float peak = 1.0f) {
        cv::Mat& map = (*heatmaps_)[joint];
        for (int y = 0; y < size_.height; ++y) {
            for (int x = 0; x < size_.width; ++x) {
                const float dx = static_cast<float>(x) - centre.x;
                const float dy = static_cast<float>(y) - centre.y;
                const float value = peak * std::exp(-(dx * dx + dy * dy) / 2.0f);
                map.at<float>(y, x) = std::max(map.at<float>(y, x), value);
            }
        }
    }

    // Unit vectors from a to b on every pixel within a pixel of the segment.
    void drawLimb(int limb, cv::Point2f a, cv::Point2f b) {
        cv::Mat& xMap = (*pafs_)[2 * limb];
        cv::Mat& yMap = (*pafs_)[2 * limb + 1];
        const cv::Point2f along = b - a;
        const float length = std::sqrt(along.dot(along));
        const cv::Point2f unit = along / length;
        for (int y = 0; y < size_.height; ++y) {
            for (int x = 0; x < size_.width; ++x) {
                const cv::Point2f p = cv::Point2f(static_cast<float>(x), static_cast<float>(y)) - a;
                const float t = p.dot(unit);
                const float across = std::abs(p.x * unit.y - p.y * unit.x);
                if (t >= -1.0f && t <= length + 1.0f && across <= 1.0f) {
                    xMap.at<float>(y, x) = unit.x;
                    yMap.at<float>(y, x) = unit.y;
                }
            }
        }
    }

    // Draws the given joints and every limb of the table whose two ends are among them.
    void drawFigure(const std::map<Joint, cv::Point2f>& joints, float peak = 1.0f) {
        for (const auto& [joint, position] : joints) {
            drawJoint(joint, position, peak);
        }
        const auto& limbs = limbTable();
        for (std::size_t limb = 0; limb < limbs.size(); ++limb) {
            const auto a = joints.find(limbs[limb].first);
            const auto b = joints.find(limbs[limb].second);
            if (a != joints.end() && b != joints.end()) {
                drawLimb(static_cast<int>(limb), a->second, b->second);
            }
        }
    }

    std::shared_ptr<std::vector<cv::Mat>> heatmaps() const { return heatmaps_; }
    std::shared_ptr<std::vector<cv::Mat>> pafs() const { return pafs_; }
    cv::Size size() const { return size_; }

private:
    cv::Size size_;
    std::shared_ptr<std::vector<cv::Mat>> heatmaps_ = std::make_shared<std::vector<cv::Mat>>();
    std::shared_ptr<std::vector<cv::Mat>> pafs_ = std::make_shared<std::vector<cv::Mat>>();
};

// A standing figure with its neck at (x, y), in heatmap pixels; its right
// side is towards smaller x, as for a person facing the camera.
inline std::map<Joint, cv::Point2f> standingFigure(float x, float y) {
    return {
        {JOINT_NOSE, {x + 0.3f, y - 3.4f}},       {JOINT_NECK, {x, y}},
        {JOINT_R_SHOULDER, {x - 3.2f, y + 0.4f}}, {JOINT_R_ELBOW, {x - 4.6f, y + 5.0f}},
        {JOINT_R_WRIST, {x - 5.0f, y + 9.3f}},    {JOINT_L_SHOULDER, {x + 3.1f, y + 0.2f}},
        {JOINT_L_ELBOW, {x + 4.4f, y + 4.8f}},    {JOINT_L_WRIST, {x + 5.2f, y + 9.0f}},
        {JOINT_R_HIP, {x - 2.0f, y + 10.0f}},     {JOINT_R_KNEE, {x - 2.4f, y + 15.6f}},
        {JOINT_R_ANKLE, {x - 2.5f, y + 21.0f}},   {JOINT_L_HIP, {x + 2.1f, y + 10.2f}},
        {JOINT_L_KNEE, {x + 2.6f, y + 15.5f}},    {JOINT_L_ANKLE, {x + 2.7f, y + 21.2f}},
    };
}

}  // namespace velk::vurko::test
