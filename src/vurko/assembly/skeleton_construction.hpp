#pragma once

#include <vector>

#include <opencv2/core/types.hpp>

#include "vurko/model/pose_types.hpp"

namespace velk::vurko {

// A person needs at least this many chosen limbs to become a skeleton.
constexpr std::size_t kMinSkeletonEdges = 5;

// Turns each person's chosen limbs (heatmap pixels) into a Skeleton with
// positions as fractions of the source frame, undoing the letterbox given by
// window inside the network input. Adds torso centre, waist, upper neck and
// hands where their sources exist. Persons with fewer than minEdges edges
// are dropped; ids are 0.
std::vector<Skeleton> buildSkeletons(const std::vector<std::vector<Edge>>& personEdges, cv::Size heatmapSize,
                                     cv::Size inputSize, const cv::Rect_<float>& window,
                                     std::size_t minEdges = kMinSkeletonEdges);

}  // namespace velk::vurko
