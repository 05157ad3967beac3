#pragma once

#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "vurko/assembly/peak_detection.hpp"
#include "vurko/model/pose_types.hpp"

namespace velk::vurko {

constexpr float kLimbAcceptScore = 0.2f;

// Mean agreement of the field (xMap, yMap) with the direction from pA to pB
// over ten samples; a sample below 0.1 counts as -0.5. Both points must lie
// inside the maps and differ.
float scoreLimb(const cv::Mat& xMap, const cv::Mat& yMap, const cv::Point_<float>& pA, const cv::Point_<float>& pB);

// Every pair of candidates of each limb's two joints scoring above
// acceptScore, one list per limb in limb order. Edge ids count up over the
// whole frame. candidates is indexed by Joint; pafs must hold two maps per limb.
std::vector<std::vector<Edge>> scoreLimbs(const std::vector<std::pair<Joint, Joint>>& limbs,
                                          const std::vector<cv::Mat>& pafs,
                                          const std::vector<JointCandidates>& candidates,
                                          float acceptScore = kLimbAcceptScore);

}  // namespace velk::vurko
