/*
 * Turns keypoint fractions into pixels, and floats into doubles that print with the same short
 * decimals.
 */
#include "demo/output/frame_position.hpp"

#include <charconv>

cv::Point denormPoint(const cv::Point2f& point, const cv::Size& size) {
    return cv::Point(static_cast<int>(static_cast<float>(size.width) * point.x),
                     static_cast<int>(static_cast<float>(size.height) * point.y));
}

double shortestDouble(float value) {
    char text[32];
    // Given no precision, to_chars writes the fewest digits that read back as this float.
    const auto printed = std::to_chars(text, text + sizeof text, value);
    double result = static_cast<double>(value);
    std::from_chars(text, printed.ptr, result);
    return result;
}
