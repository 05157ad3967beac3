#pragma once

#include <array>

#include "vurko/model/pose_types.hpp"

namespace cv {
class Mat;
}

namespace velk::vurko {

// What a person's clothes look like: one hue-saturation-value histogram for the
// torso (shoulders to hips) and one for the upper legs (hips to knees), each
// normalised to sum 1. A part the skeleton does not show is left out.
struct Appearance {
    static constexpr int partCount = 2;
    // 8 hues x 2 saturations for coloured pixels, then 4 brightness steps for
    // grey ones (white, black and everything too pale or dark to have a hue).
    static constexpr int binCount = 20;

    std::array<std::array<float, binCount>, partCount> bins{};
    std::array<bool, partCount> present{};

    bool empty() const { return !present[0] && !present[1]; }
};

// Samples at most a fixed grid of pixels per part, so the cost does not grow
// with the frame's resolution. frame is the 8-bit BGR source frame the
// skeleton's fractions refer to; an empty or other frame gives an empty
// Appearance, as does a skeleton without shoulders or hips in the frame.
Appearance describeAppearance(const cv::Mat& frame, const Skeleton& skeleton);

// 0 for equal colours, 1 for nothing in common (the Bhattacharyya distance,
// averaged over the parts both show); -1 when they share no part.
float appearanceDistance(const Appearance& a, const Appearance& b);

// Moves the kept appearance towards a new sighting by rate (0 to 1), per part;
// a part seen for the first time is taken as it is.
void blendAppearance(Appearance& kept, const Appearance& seen, float rate);

}  // namespace velk::vurko
