#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "demo/output/frame_position.hpp"
#include "vurko/model/pose_types.hpp"

// The person colours, indexed by tracking id modulo 13 (blue, green, red order).
extern const std::vector<cv::Scalar> colors;

// 1 for a joint on the person's right side, -1 for the left, 0 for the body axis.
int getSide(int jointType);

// Draws limbs, joints with side letters, and the id label of every skeleton, in list order.
void visualizeSkeletons(cv::Mat& picture, std::vector<velk::vurko::Skeleton>& skeletons);

namespace demo {

cv::Scalar personColor(std::int32_t id);
// Two thirds of the person colour's brightness, so joints stand out from limbs.
cv::Scalar limbColor(std::int32_t id);

// The measured rate as "14.3 FPS" in green at the top-left corner.
void drawFrameRate(cv::Mat& picture, double rate);

}  // namespace demo
