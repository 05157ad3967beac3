#pragma once

#include <opencv2/core/types.hpp>

// A fractional keypoint position to pixels of a picture of the given size
// (truncated): what the drawing and the JSON records both report.
cv::Point denormPoint(const cv::Point2f& point, const cv::Size& size);

// The float's shortest decimal form as a double, so 0.3f is reported as 0.3
// rather than 0.30000001192092896; no precision of the float is lost (the
// float converts back to itself). The JSON records and the library's people
// report their fractions and scores so.
double shortestDouble(float value);
