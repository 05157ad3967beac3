#pragma once

// The keys under which the blocks pass data through the context tree, named
// once. Who writes what:
//   the caller          image (cv::Mat, the source frame, 8-bit BGR)
//   ResizeHPEBlock      networkInput, window, scale
//   HumanPoseCNNBlock   heatmaps, pafs
//   HumanPoseHLLBlock   skeletons

namespace velk::vurko::context_key {

// cv::Mat: the source frame, 8-bit BGR.
inline constexpr const char* image = "image";
// cv::Mat: the letterboxed network input, 8-bit RGB of the network's input size.
inline constexpr const char* networkInput = "image@hpe_in";
// cv::Rect_<float>: where the frame lies in the network input.
inline constexpr const char* window = "window";
// float: network input pixels per frame pixel.
inline constexpr const char* scale = "scale";
// std::shared_ptr<std::vector<cv::Mat>>: one float map per keypoint channel.
inline constexpr const char* heatmaps = "keypoint_heatmaps";
// std::shared_ptr<std::vector<cv::Mat>>: two float maps (x, y) per limb.
inline constexpr const char* pafs = "pafs";
// std::shared_ptr<std::vector<Skeleton>>: the tracked people of the frame.
inline constexpr const char* skeletons = "skeletons";

}  // namespace velk::vurko::context_key
