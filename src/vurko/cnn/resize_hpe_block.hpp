#pragma once

#include <cstdint>

#include <opencv2/core/types.hpp>

#include "processing/configuration.hpp"
#include "processing/processing_block.hpp"

namespace velk::vurko {

// The shared network's input size, which the demo letterboxes to, and the
// grey of the letterbox border.
inline constexpr int defaultInputWidth = 456;
inline constexpr int defaultInputHeight = 256;
inline constexpr unsigned char letterboxBorder = 128;

// Letterboxes the frame into the network input: one scale factor for both
// axes, the rest filled with a constant grey border split evenly between the
// sides. The window and scale let map positions be taken back to the frame.
//   reads   context_key::image ("image", BGR)
//   writes  context_key::networkInput ("image@hpe_in", RGB), ::window, ::scale
class ResizeHPEBlock : public processing::ProcessingBlock {
public:
    // Throws std::invalid_argument for a size that is not positive.
    ResizeHPEBlock(const cv::Size& targetSize, unsigned char borderValue);
    // Reads "Vurko.ScaleFactor" (default 1.0) from the "Skeletonization"
    // section or the root; the input is 456 x 256 scaled by it, border 128.
    // Throws std::invalid_argument when the factor gives no usable size.
    explicit ResizeHPEBlock(const processing::Configuration& config);

    void operator()(processing::Context& context) override;

    std::uint32_t targetWidth() const { return width; }
    std::uint32_t targetHeight() const { return height; }
    float borderValue() const { return border; }

private:
    std::uint32_t width;
    std::uint32_t height;
    float border;
};

}  // namespace velk::vurko
