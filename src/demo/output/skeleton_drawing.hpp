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

// Draws limbs, joints with side letters, and the id label of every skeleton, in list order, at
// the sizes of demo::drawingScale. The id label sits beside the neck unless a side letter is in
// the way, then above the person (below when there is no room above). A tentative person (id 0)
// is drawn in thin light grey with small dots, without letters or label.
void visualizeSkeletons(cv::Mat& picture, std::vector<velk::vurko::Skeleton>& skeletons);

namespace demo {

cv::Scalar personColor(std::int32_t id);
// Two thirds of the person colour's brightness, so joints stand out from limbs.
cv::Scalar limbColor(std::int32_t id);

// How much larger than at 480 rows the dots, lines, letters and labels are drawn: 1 up to 480
// rows (smaller text would not be legible), then in proportion to the frame's height.
double drawingScale(const cv::Size& frame);

// The measured rate as "14.3 FPS" in green at the top-left corner, at drawingScale.
void drawFrameRate(cv::Mat& picture, double rate);

}  // namespace demo
