#pragma once

#include <cstdint>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace demo {

// A test-only mode: each drawn picture carries its frame number (the JSON
// record's "frame") as a row of black and white cells at its bottom-left
// corner, so a test can tell which frame a window or a video shows without
// guessing among look-alike neighbours. Set by the environment variable
// POSE_DEMO_STAMP_FRAMES (any value); users never need it.
bool frameStampsWanted();

// Draws number's stamp into picture (CV_8UC3, at least kFrameStampWidth wide).
void stampFrameNumber(cv::Mat& picture, std::int64_t number);

// Reads the stamp of a picture shown with its top-left corner at origin and
// scaled by scale (a window may scale what it shows); -1 when the cells are
// not clearly black or white.
std::int64_t readFrameStamp(const cv::Mat& shown, const cv::Size& pictureSize, cv::Point origin = {},
                            double scale = 1.0);

inline constexpr int kFrameStampBits = 16;
inline constexpr int kFrameStampCell = 8;  // pixels of the picture, square
inline constexpr int kFrameStampWidth = kFrameStampBits * kFrameStampCell;

}  // namespace demo
