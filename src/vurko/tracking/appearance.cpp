/*
 * Turns a person's visible clothing into coarse colour histograms and compares or updates them.
 * describeAppearance derives torso and leg boxes from the joints through extent, and histogram
 * samples each box on a grid, with binOf sorting every sample into a bin. appearanceDistance and
 * blendAppearance work on the finished histograms and use the present flags to skip parts that
 * were not seen.
 */
#include "vurko/tracking/appearance.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include <opencv2/core/mat.hpp>

namespace velk::vurko {

namespace {

// Samples per side of a part: 144 pixels whatever the resolution.
constexpr int kGrid = 12;
// kHues * 2 + kGreys must equal Appearance::binCount, as binOf's result indexes the bins directly.
constexpr int kHues = 8;
constexpr int kGreys = 4;
// Below these a pixel's hue is mostly noise.
constexpr float kGreySaturation = 0.25f;
constexpr float kDarkValue = 0.2f;
constexpr float kStrongSaturation = 0.6f;
// Keeps the sides of the torso box, where the arms and the background are, out.
constexpr float kTorsoInset = 0.15f;
// Shoulder width to neck-to-hips length, for a person whose hips are hidden.
constexpr float kTorsoPerShoulderWidth = 1.5f;

struct Region {
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;
};

// The points of the given joints in pixels; false when none is there.
bool extent(const Skeleton& skeleton, std::initializer_list<JointType> joints, const cv::Mat& frame, Region& region,
            int& found) {
    // A single joint gives a box of zero width and height, so callers combine it with other joints
    // or check found. The region is left unchanged when no joint is there.
    found = 0;
    for (JointType joint : joints) {
        const auto it = skeleton.keypoints.find(joint);
        if (it == skeleton.keypoints.end()) continue;
        const float x = it->second.x * static_cast<float>(frame.cols);
        const float y = it->second.y * static_cast<float>(frame.rows);
        if (found == 0) {
            region = {x, y, x, y};
        } else {
            region = {std::min(region.left, x), std::min(region.top, y), std::max(region.right, x),
                      std::max(region.bottom, y)};
        }
        ++found;
    }
    return found > 0;
}

// Coloured pixels go to bins 0 to 15 and grey ones to 16 to 19. Pure green has hue 2, so 2 / 6 * 8
// gives hue bin 2, and full saturation makes it bin 5; white lands in bin 19.
int binOf(const unsigned char* bgr) {
    const float b = static_cast<float>(bgr[0]) / 255.0f;
    const float g = static_cast<float>(bgr[1]) / 255.0f;
    const float r = static_cast<float>(bgr[2]) / 255.0f;
    const float value = std::max({r, g, b});
    const float chroma = value - std::min({r, g, b});
    const float saturation = value > 0.0f ? chroma / value : 0.0f;
    if (saturation < kGreySaturation || value < kDarkValue) {
        // The cap matters at value 1, where the product is 4, one past the last grey step.
        return kHues * 2 + std::min(kGreys - 1, static_cast<int>(value * static_cast<float>(kGreys)));
    }
    // Chroma is above zero from here on, since a colourless pixel has already returned, so the
    // divisions are defined.
    float hue = 0.0f;  // in sixths of the circle
    if (value == r) {
        hue = (g - b) / chroma;
    } else if (value == g) {
        hue = 2.0f + (b - r) / chroma;
    } else {
        hue = 4.0f + (r - g) / chroma;
    }
    // Reds leaning towards blue come out negative and wrap to the upper end of the circle: -0.5
    // becomes 5.5.
    if (hue < 0.0f) hue += 6.0f;
    const int hueBin = std::min(kHues - 1, static_cast<int>(hue / 6.0f * static_cast<float>(kHues)));
    return hueBin * 2 + (saturation >= kStrongSaturation ? 1 : 0);
}

// Fills one part's histogram from a grid of pixels inside region; false when
// the region holds no pixel of the frame.
bool histogram(const cv::Mat& frame, Region region, std::array<float, Appearance::binCount>& bins) {
    // Clamping to the last row and column keeps every sample inside the frame, even when joints
    // lie outside it.
    region.left = std::max(region.left, 0.0f);
    region.top = std::max(region.top, 0.0f);
    region.right = std::min(region.right, static_cast<float>(frame.cols - 1));
    region.bottom = std::min(region.bottom, static_cast<float>(frame.rows - 1));
    // Written so that NaN coordinates give no region either.
    if (!(region.right - region.left >= 1.0f && region.bottom - region.top >= 1.0f)) return false;
    bins.fill(0.0f);
    const float stepX = (region.right - region.left) / static_cast<float>(kGrid);
    const float stepY = (region.bottom - region.top) / static_cast<float>(kGrid);
    for (int gy = 0; gy < kGrid; ++gy) {
        // Samples sit at the cell centres: a region 24 pixels high from row 100 has a step of 2
        // and reads rows 101, 103 and so on to 123. A region under 12 pixels reads some rows more
        // than once.
        const int y = static_cast<int>(region.top + stepY * (static_cast<float>(gy) + 0.5f));
        const unsigned char* row = frame.ptr<unsigned char>(y);
        for (int gx = 0; gx < kGrid; ++gx) {
            const int x = static_cast<int>(region.left + stepX * (static_cast<float>(gx) + 0.5f));
            // Each of the 144 samples adds 1/144, so the bins sum to 1 whatever the region's size.
            bins[static_cast<std::size_t>(binOf(row + 3 * x))] += 1.0f / static_cast<float>(kGrid * kGrid);
        }
    }
    return true;
}

}  // namespace

Appearance describeAppearance(const cv::Mat& frame, const Skeleton& skeleton) {
    Appearance result;
    if (frame.empty() || frame.type() != CV_8UC3 || frame.dims != 2) return result;

    Region shoulders;
    Region hips;
    Region knees;
    int shoulderCount = 0;
    int hipCount = 0;
    int kneeCount = 0;
    const bool hasShoulders =
        extent(skeleton, {JOINT_TYPE_L_SHOULDER, JOINT_TYPE_R_SHOULDER}, frame, shoulders, shoulderCount);
    const bool hasHips = extent(skeleton, {JOINT_TYPE_L_HIP, JOINT_TYPE_R_HIP}, frame, hips, hipCount);
    const bool hasKnees = extent(skeleton, {JOINT_TYPE_L_KNEE, JOINT_TYPE_R_KNEE}, frame, knees, kneeCount);

    // One shoulder is enough when a hip gives the box its lower end; without hips both are needed,
    // because their distance then sets the length.
    if (hasShoulders && (hasHips || shoulderCount == 2)) {
        Region torso = shoulders;
        if (hasHips) {
            torso = {std::min(shoulders.left, hips.left), shoulders.top, std::max(shoulders.right, hips.right),
                     hips.bottom};
        } else {
            // Shoulders at x 100 and 160 with the lower one at y 204 put the bottom at 204 + 1.5 *
            // 60 = 294.
            torso.bottom = shoulders.bottom + kTorsoPerShoulderWidth * (shoulders.right - shoulders.left);
        }
        const float inset = kTorsoInset * (torso.right - torso.left);
        torso.left += inset;
        torso.right -= inset;
        result.present[0] = histogram(frame, torso, result.bins[0]);
    }
    // The box runs from the lower hip to the higher knee. When the knees are level with or above
    // the hips, as in some sitting poses, its height is not positive and histogram reports the
    // part as absent.
    if (hasHips && hasKnees) {
        const Region legs = {std::min(hips.left, knees.left), hips.bottom, std::max(hips.right, knees.right),
                             knees.top};
        result.present[1] = histogram(frame, legs, result.bins[1]);
    }
    return result;
}

float appearanceDistance(const Appearance& a, const Appearance& b) {
    float sum = 0.0f;
    int parts = 0;
    for (int p = 0; p < Appearance::partCount; ++p) {
        if (!a.present[p] || !b.present[p]) continue;
        float overlap = 0.0f;
        for (int i = 0; i < Appearance::binCount; ++i) {
            // Equal histograms add up to 1 and histograms without a common bin to 0.
            overlap += std::sqrt(a.bins[p][i] * b.bins[p][i]);
        }
        // Rounding can push the overlap slightly above 1, and the square root of a negative number
        // would be NaN.
        sum += std::sqrt(std::max(0.0f, 1.0f - overlap));
        ++parts;
    }
    // The -1 is smaller than any real distance, so a caller must test for it before looking for
    // the nearest match.
    return parts == 0 ? -1.0f : sum / static_cast<float>(parts);
}

void blendAppearance(Appearance& kept, const Appearance& seen, float rate) {
    for (int p = 0; p < Appearance::partCount; ++p) {
        // A part hidden in this sighting keeps its earlier colours.
        if (!seen.present[p]) continue;
        if (!kept.present[p]) {
            kept.bins[p] = seen.bins[p];
            kept.present[p] = true;
            continue;
        }
        for (int i = 0; i < Appearance::binCount; ++i) {
            // With rate 0.25 a bin at 0.4 moves to 0.5 when 0.8 is seen. Both sides sum to 1, so
            // the blend does too.
            kept.bins[p][i] += rate * (seen.bins[p][i] - kept.bins[p][i]);
        }
    }
}

}  // namespace velk::vurko
