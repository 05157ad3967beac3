/*
 * Finds joint candidates in the heatmaps and places them more finely than whole pixels.
 * findJointCandidates first collects the local maxima of the channels and orders the necks, then
 * refines the peaks one by one: mean shift on a copy of the channel stretched to 0..1 gives the
 * position, and a narrow Gaussian mean of the raw channel around that position gives the score.
 * Both stages use the same window around the original peak pixel. The three lists of a channel
 * stay parallel, so the order of peaks must be final before refinement starts.
 */
#include "vurko/assembly/peak_detection.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "vurko/model/pose_types.hpp"

namespace velk::vurko {

namespace {

constexpr int kWindowRadius = 4;
// A fixed number of rounds without a convergence test; the loop ends early only when the window
// has no weight.
constexpr int kMeanShiftRounds = 10;

void requireFloatMap(const cv::Mat& map, const char* what) {
    if (map.type() != CV_32FC1 || map.dims != 2) {
        throw std::invalid_argument(std::string(what) + " must be a single-channel 32-bit float map");
    }
}

// Gaussian of standard deviation 2 pixels: the mean-shift weight.
float meanShiftKernel(float dx, float dy) {
    // Equals exp(-d * d / 8) for distance d: 1 at the centre and exp(-2), about 0.135, at 4
    // pixels, the window's edge along an axis.
    const float half = 0.5f * std::sqrt(dx * dx + dy * dy);
    return std::exp(-0.5f * half * half);
}

// Gaussian of standard deviation a third of a pixel: the score weight.
float scoreKernel(float dx, float dy) {
    // Falls off so fast that a pixel 1 away weighs exp(-4.5), about 0.011: with the centre on a
    // pixel, the score is nearly that pixel's own value.
    const float scaled = 3.0f * std::sqrt(dx * dx + dy * dy);
    return std::exp(-0.5f * scaled * scaled);
}

// Both kernels at integer offsets, for a centre that sits on the peak pixel
// (always the first mean-shift round). The offsets are exact in float, so a
// table entry is bit for bit what the kernel gives there.
struct KernelTables {
    static constexpr int kSize = 2 * kWindowRadius + 1;
    float meanShift[kSize][kSize];
    float score[kSize][kSize];

    // The first index is the row offset and the second the column offset, both shifted by the
    // radius, so [4][4] is the centre with weight 1.
    KernelTables() {
        for (int i = 0; i < kSize; ++i) {
            for (int j = 0; j < kSize; ++j) {
                const float dx = static_cast<float>(j - kWindowRadius);
                const float dy = static_cast<float>(i - kWindowRadius);
                meanShift[i][j] = meanShiftKernel(dx, dy);
                score[i][j] = scoreKernel(dx, dy);
            }
        }
    }
};

const KernelTables& kernelTables() {
    // Built on first use and only read afterwards; the language makes this initialisation happen
    // once even when several threads arrive together.
    static const KernelTables tables;
    return tables;
}

struct PeakValue {
    float value;
    int offset;  // row-major pixel number
};

}  // namespace

std::vector<cv::Point> findPeaksNMS(const cv::Mat& heatmap, int maxPeaks, double threshold) {
    requireFloatMap(heatmap, "heatmap");
    // Rounded to float first, so that a pixel holding exactly the rounded threshold passes the
    // test below.
    const float limit = static_cast<float>(threshold);
    const int rows = heatmap.rows;
    const int cols = heatmap.cols;

    // Survivors of the neighbour test are collected directly instead of
    // zeroing a copy: a pixel is kept exactly when the copy would hold a
    // value above 0 there.
    std::vector<PeakValue> found;
    for (int y = 0; y < rows; ++y) {
        // A null row marks the map's border: neighbours outside the map are left out, so a maximum
        // on the edge can still be a peak.
        const float* above = y > 0 ? heatmap.ptr<float>(y - 1) : nullptr;
        const float* row = heatmap.ptr<float>(y);
        const float* below = y + 1 < rows ? heatmap.ptr<float>(y + 1) : nullptr;
        for (int x = 0; x < cols; ++x) {
            const float v = row[x];
            if (v < limit) {
                continue;
            }
            const int x0 = std::max(x - 1, 0);
            const int x1 = std::min(x + 1, cols - 1);
            bool greaterNeighbour = false;
            for (int nx = x0; nx <= x1 && !greaterNeighbour; ++nx) {
                // Strictly greater, so equal neighbours do not suppress each other and every pixel
                // of a flat top becomes a peak of its own.
                greaterNeighbour = (above && above[nx] > v) || (below && below[nx] > v) || (nx != x && row[nx] > v);
            }
            // The test against 0 matters when the threshold is 0 or lower; it also drops NaN
            // pixels, which pass the threshold test above.
            if (!greaterNeighbour && v > 0.0f) {
                found.push_back({v, y * cols + x});
            }
        }
    }

    // A negative maxPeaks counts as 0 and gives an empty result.
    const std::size_t keep = std::min(found.size(), static_cast<std::size_t>(std::max(maxPeaks, 0)));
    const auto byValueThenOrder = [](const PeakValue& a, const PeakValue& b) {
        // partial_sort is not stable, so the pixel number settles equal values: the upper, then
        // the left pixel wins, and the result is the same on each run.
        return a.value > b.value || (a.value == b.value && a.offset < b.offset);
    };
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(keep), found.end(), byValueThenOrder);

    std::vector<cv::Point> peaks;
    peaks.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) {
        // Undoes y * cols + x: with 46 columns, offset 97 gives x = 97 % 46 = 5 and y = 97 / 46 =
        // 2.
        peaks.emplace_back(found[i].offset % cols, found[i].offset / cols);
    }
    return peaks;
}

// Neck order becomes person order in grouping, so people are numbered from left to right. The sort
// is stable: necks in the same column keep the order they came in, which is strongest first after
// findPeaksNMS.
void sortNeckPeaks(std::vector<cv::Point>& peaks) {
    std::stable_sort(peaks.begin(), peaks.end(), [](const cv::Point& a, const cv::Point& b) { return a.x < b.x; });
}

cv::Mat normaliseHeatmap(const cv::Mat& heatmap) {
    requireFloatMap(heatmap, "heatmap");
    double minimum = 0.0;
    double maximum = 0.0;
    cv::minMaxLoc(heatmap, &minimum, &maximum);
    cv::Mat normalised = cv::Mat::zeros(heatmap.size(), CV_32FC1);
    // A constant channel has no range to divide by. Its all-zero result gives mean shift no
    // weight, so the peak stays on its pixel.
    if (!(maximum > minimum)) {
        return normalised;
    }
    // Subtracting first keeps the minimum at exactly 0.
    const float low = static_cast<float>(minimum);
    const float scale = 1.0f / (static_cast<float>(maximum) - low);
    for (int y = 0; y < heatmap.rows; ++y) {
        const float* in = heatmap.ptr<float>(y);
        float* out = normalised.ptr<float>(y);
        for (int x = 0; x < heatmap.cols; ++x) {
            out[x] = (in[x] - low) * scale;
        }
    }
    return normalised;
}

namespace {

// The pixels within the refinement radius of a peak, clipped to the map.
struct PeakWindow {
    int xBegin;
    int xEnd;
    int yBegin;
    int yEnd;
};

PeakWindow peakWindow(const cv::Mat& map, const cv::Point& peak) {
    // Both ends are inclusive. At the border the window shrinks and does not shift: a peak at x =
    // 2 in a wide map gets columns 0 to 6. Offsets from the peak thus stay within the radius,
    // which the table lookups depend on.
    return {std::max(peak.x - kWindowRadius, 0), std::min(peak.x + kWindowRadius, map.cols - 1),
            std::max(peak.y - kWindowRadius, 0), std::min(peak.y + kWindowRadius, map.rows - 1)};
}

void checkRefineInputs(const cv::Mat& normalised, const cv::Mat& heatmap, const cv::Point& peak) {
    requireFloatMap(heatmap, "heatmap");
    requireFloatMap(normalised, "normalised heatmap");
    if (normalised.size() != heatmap.size()) {
        throw std::invalid_argument("normalised heatmap and heatmap differ in size");
    }
    // The right and bottom edges of a cv::Rect are exclusive, so column cols is refused. A peak
    // inside the map also ensures that the window holds at least one pixel.
    if (!cv::Rect(0, 0, heatmap.cols, heatmap.rows).contains(peak)) {
        throw std::invalid_argument("peak lies outside the heatmap");
    }
}

// The mean-shift rounds over the normalised map, starting on the peak pixel.
cv::Point_<float> meanShiftCentre(const cv::Mat& normalised, const cv::Point& peak, const PeakWindow& window,
                                  const KernelTables& tables) {
    const float peakX = static_cast<float>(peak.x);
    const float peakY = static_cast<float>(peak.y);
    float cx = peakX;
    float cy = peakY;
    for (int round = 0; round < kMeanShiftRounds; ++round) {
        // The tables hold weights for whole-pixel offsets, so they apply only while the centre is
        // exactly on the peak; once it has moved, the kernel is computed anew.
        const bool onPeak = cx == peakX && cy == peakY;
        float sumW = 0.0f;
        float sumWX = 0.0f;
        float sumWY = 0.0f;
        for (int y = window.yBegin; y <= window.yEnd; ++y) {
            const float* row = normalised.ptr<float>(y);
            const float fy = static_cast<float>(y);
            const float dy = fy - cy;
            const float* tableRow = tables.meanShift[y - peak.y + kWindowRadius];
            for (int x = window.xBegin; x <= window.xEnd; ++x) {
                // A pixel at the channel minimum weighs exactly 0 and
                // changes none of the sums.
                if (row[x] == 0.0f) {
                    continue;
                }
                const float fx = static_cast<float>(x);
                const float kernel = onPeak ? tableRow[x - peak.x + kWindowRadius] : meanShiftKernel(fx - cx, dy);
                const float w = kernel * row[x];
                sumW += w;
                sumWX += w * fx;
                sumWY += w * fy;
            }
        }
        // A window without weight (constant channel, or a plateau at the
        // channel's minimum) gives no direction to move in.
        if (!(sumW > 0.0f)) {
            break;
        }
        // The new centre is the weighted average of the window's pixel coordinates; the window
        // itself stays put. With 1 at the peak x = 10, 0.5 at x = 11 and 0 elsewhere, the second
        // weight is 0.8825 * 0.5 = 0.441, and the first round moves cx to 10 + 0.441 / 1.441,
        // about 10.31.
        cx = sumWX / sumW;
        cy = sumWY / sumW;
    }
    return {cx, cy};
}

// The Gaussian-weighted mean of the raw heatmap around centre.
float weightedScore(const cv::Mat& heatmap, const cv::Point& peak, const PeakWindow& window,
                    const cv::Point_<float>& centre, const KernelTables& tables) {
    const float cx = centre.x;
    const float cy = centre.y;
    const bool onPeak = cx == static_cast<float>(peak.x) && cy == static_cast<float>(peak.y);
    float sumG = 0.0f;
    float sumGH = 0.0f;
    for (int y = window.yBegin; y <= window.yEnd; ++y) {
        const float* row = heatmap.ptr<float>(y);
        const float dy = static_cast<float>(y) - cy;
        const float* tableRow = tables.score[y - peak.y + kWindowRadius];
        for (int x = window.xBegin; x <= window.xEnd; ++x) {
            const float g = onPeak ? tableRow[x - peak.x + kWindowRadius] : scoreKernel(static_cast<float>(x) - cx, dy);
            sumG += g;
            sumGH += g * row[x];
        }
    }
    // Dividing by the summed weights makes up for pixels cut off at the border. The centre lies
    // among the window's pixels, so one of them is near enough to keep sumG above 0.
    return sumGH / sumG;
}

}  // namespace

RefinedPeak refinePeak(const cv::Mat& normalised, const cv::Mat& heatmap, const cv::Point& peak) {
    checkRefineInputs(normalised, heatmap, peak);
    const PeakWindow window = peakWindow(heatmap, peak);
    const KernelTables& tables = kernelTables();
    // The position comes from the normalised map, where the channel's background weighs little;
    // the score comes from the raw map, so it stays on the network's own scale and can be compared
    // between channels.
    const cv::Point_<float> centre = meanShiftCentre(normalised, peak, window, tables);
    return {centre, weightedScore(heatmap, peak, window, centre, tables)};
}

std::vector<JointCandidates> findJointCandidates(const std::vector<cv::Mat>& heatmaps, int channelCount,
                                                 double threshold) {
    if (channelCount < 0 || static_cast<std::size_t>(channelCount) > heatmaps.size()) {
        throw std::invalid_argument("more heatmap channels requested than given");
    }
    std::vector<JointCandidates> candidates(static_cast<std::size_t>(channelCount));
    for (int channel = 0; channel < channelCount; ++channel) {
        candidates[channel].peaks = findPeaksNMS(heatmaps[channel], kMaxPeaksPerChannel, threshold);
    }
    // Must run before the loop below, which appends positions and scores in the order of peaks.
    // The condition covers calls with too few channels to include the neck.
    if (channelCount > JOINT_NECK) {
        sortNeckPeaks(candidates[JOINT_NECK].peaks);
    }
    for (int channel = 0; channel < channelCount; ++channel) {
        JointCandidates& list = candidates[channel];
        if (list.peaks.empty()) {
            continue;
        }
        // Done once per channel, since minimum and maximum are those of the whole channel, and
        // skipped for channels without peaks.
        const cv::Mat normalised = normaliseHeatmap(heatmaps[channel]);
        list.positions.reserve(list.peaks.size());
        list.scores.reserve(list.peaks.size());
        for (const cv::Point& peak : list.peaks) {
            const RefinedPeak refined = refinePeak(normalised, heatmaps[channel], peak);
            list.positions.push_back(refined.position);
            list.scores.push_back(refined.score);
        }
    }
    return candidates;
}

}  // namespace velk::vurko
