#pragma once

#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace velk::vurko {

// Integer local maxima of a single-channel float heatmap: pixels at or above
// threshold with no strictly greater 8-neighbour, at most maxPeaks of them,
// largest value first. Equal values keep row-major order.
std::vector<cv::Point> findPeaksNMS(const cv::Mat& heatmap, int maxPeaks, double threshold);

// Orders neck peaks left to right so that persons come out in image order.
// Peaks with equal x keep their previous (brightness) order.
void sortNeckPeaks(std::vector<cv::Point>& peaks);

// The channel min-max normalised to [0, 1]. A constant channel has no spread
// to normalise by and gives all zeros.
cv::Mat normaliseHeatmap(const cv::Mat& heatmap);

struct RefinedPeak {
    cv::Point_<float> position;
    float score = 0.0f;
};

// Sub-pixel position by ten Gaussian-weighted mean-shift rounds on the
// normalised channel inside a 9x9 window around the peak, and a confidence
// read from the raw heatmap with a sharp Gaussian around that position.
// Where the window holds no weight at all the centre stays where it is.
RefinedPeak refinePeak(const cv::Mat& normalised, const cv::Mat& heatmap, const cv::Point& peak);

// One searched channel's candidates; the three lists run in parallel and the
// position in them is the candidate index.
struct JointCandidates {
    std::vector<cv::Point> peaks;
    std::vector<cv::Point_<float>> positions;
    std::vector<float> scores;
};

constexpr int kMaxPeaksPerChannel = 100;
constexpr double kPeakThreshold = 0.3;

// Candidates of heatmap channels 0 .. channelCount - 1, peaks at or above
// threshold; channel 1 (neck) ordered by ascending x.
std::vector<JointCandidates> findJointCandidates(const std::vector<cv::Mat>& heatmaps, int channelCount,
                                                 double threshold = kPeakThreshold);

}  // namespace velk::vurko
