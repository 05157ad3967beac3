#pragma once

// The keys under which the blocks pass data through the context tree, named
// once with the type of their value. Who writes what:
//   the caller          image
//   ResizeHPEBlock      networkInput, window, scale
//   HumanPoseCNNBlock   heatmaps, pafs
//   HumanPoseHLLBlock   skeletons

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "processing/context_key.hpp"
#include "vurko/model/pose_types.hpp"

namespace velk::vurko::context_key {

using processing::Key;

// The source frame, 8-bit BGR.
inline constexpr Key<cv::Mat> image{"image"};
// The letterboxed network input, 8-bit RGB of the network's input size.
inline constexpr Key<cv::Mat> networkInput{"image@hpe_in"};
// Where the frame lies in the network input.
inline constexpr Key<cv::Rect_<float>> window{"window"};
// Network input pixels per frame pixel.
inline constexpr Key<float> scale{"scale"};
// One float map per keypoint channel.
inline constexpr Key<std::shared_ptr<std::vector<cv::Mat>>> heatmaps{"keypoint_heatmaps"};
// Two float maps (x, y) per limb.
inline constexpr Key<std::shared_ptr<std::vector<cv::Mat>>> pafs{"pafs"};
// The tracked people of the frame.
inline constexpr Key<std::shared_ptr<std::vector<Skeleton>>> skeletons{"skeletons"};

}  // namespace velk::vurko::context_key
