#pragma once

#include <opencv2/core/types.hpp>

// A fractional keypoint position to pixels of a picture of the given size
// (truncated): what the drawing and the JSON records both report.
cv::Point denormPoint(const cv::Point2f& point, const cv::Size& size);
