#include "demo/output/frame_position.hpp"

cv::Point denormPoint(const cv::Point2f& point, const cv::Size& size) {
    return cv::Point(static_cast<int>(static_cast<float>(size.width) * point.x),
                     static_cast<int>(static_cast<float>(size.height) * point.y));
}
