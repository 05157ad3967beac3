#include "vurko/cnn/resize_hpe_block.hpp"
#include "vurko/model/context_keys.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace velk::vurko {

namespace {

constexpr float kBaseWidth = static_cast<float>(defaultInputWidth);
constexpr float kBaseHeight = static_cast<float>(defaultInputHeight);
constexpr unsigned char kBaseBorder = letterboxBorder;

// A scaled extent must be a positive int: a negative or huge float would make
// the conversion to unsigned undefined, and zero makes every frame fail later
// with an obscure resampling error.
std::uint32_t scaledExtent(float product, float factor) {
    if (!std::isfinite(product) || product < 1.0f || product >= 2147483648.0f) {
        throw std::invalid_argument("Vurko.ScaleFactor " + std::to_string(factor) +
                                    " gives an unusable network input size");
    }
    return static_cast<std::uint32_t>(product);
}

std::uint32_t checkedExtent(int extent) {
    if (extent < 1) {
        throw std::invalid_argument("ResizeHPEBlock: the target size must be positive");
    }
    return static_cast<std::uint32_t>(extent);
}

}  // namespace

ResizeHPEBlock::ResizeHPEBlock(const cv::Size& targetSize, unsigned char borderValue)
    : width(checkedExtent(targetSize.width)),
      height(checkedExtent(targetSize.height)),
      border(static_cast<float>(borderValue)) {}

ResizeHPEBlock::ResizeHPEBlock(const processing::Configuration& config) : border(kBaseBorder) {
    const float factor =
        processing::readConfigFloat(processing::configurationSection(config), "Vurko.ScaleFactor", 1.0f);
    width = scaledExtent(kBaseWidth * factor, factor);
    height = scaledExtent(factor * kBaseHeight, factor);
}

void ResizeHPEBlock::operator()(processing::Context& context) {
    const cv::Mat frame = processing::get(context, context_key::image);
    if (frame.empty()) {
        // The colour conversion refuses it with OpenCV's own error, before anything is written.
        cv::Mat refused;
        cv::cvtColor(frame, refused, cv::COLOR_BGR2RGB, 0);
    }

    const int rows = frame.rows;
    const int cols = frame.cols;
    const float scale = std::min(static_cast<float>(height) / static_cast<float>(rows),
                                 static_cast<float>(width) / static_cast<float>(cols));
    const int newRows = static_cast<int>(std::roundf(static_cast<float>(rows) * scale));
    const int newCols = static_cast<int>(std::roundf(static_cast<float>(cols) * scale));

    // Shrinking before the channel swap costs in proportion to the network
    // input, not the frame; bilinear resampling works on each channel alone,
    // so the result is the same as swapping first. The frame itself is only read.
    cv::Mat scaled = frame;
    if (frame.rows != newRows || frame.cols != newCols) {
        cv::resize(frame, scaled, cv::Size(newCols, newRows), 0, 0, cv::INTER_LINEAR);
    }

    const std::uint32_t verticalSpace = height - static_cast<std::uint32_t>(newRows);
    const std::uint32_t horizontalSpace = width - static_cast<std::uint32_t>(newCols);
    const std::uint32_t top = verticalSpace >> 1;
    const std::uint32_t left = horizontalSpace >> 1;
    const double b = static_cast<double>(border);
    cv::Mat input(static_cast<int>(height), static_cast<int>(width), CV_8UC3, cv::Scalar(b, b, b, 0));
    // The swap writes straight into the window: the rest of the input keeps the border.
    cv::Mat window = input(cv::Rect(static_cast<int>(left), static_cast<int>(top), newCols, newRows));
    cv::cvtColor(scaled, window, cv::COLOR_BGR2RGB, 0);

    processing::put(context, context_key::networkInput, input);
    processing::put(context, context_key::window,
                    cv::Rect_<float>(static_cast<float>(left), static_cast<float>(top), static_cast<float>(newCols),
                                     static_cast<float>(newRows)));
    processing::put(context, context_key::scale, scale);
}

}  // namespace velk::vurko
