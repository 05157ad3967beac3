#pragma once

#include <cstdint>

#include <opencv2/core/types.hpp>

#include "processing/configuration.hpp"
#include "processing/processing_block.hpp"

namespace velk::vurko {

// Letterboxes "image" (BGR) into the network input "image@hpe_in" (RGB): one
// scale factor for both axes, the rest filled with a constant grey border split
// evenly between the sides. Also writes "window" (where the frame lies in the
// input) and "scale" so that map positions can be taken back to the frame.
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
