#pragma once

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace pose_test {

// Frames a video file really holds, read to the end: a writer that was not
// finalised leaves fewer than it wrote.
inline int countFrames(const std::string& path) {
    cv::VideoCapture capture(path);
    int frames = 0;
    for (cv::Mat frame; capture.read(frame);) {
        ++frames;
    }
    return frames;
}

}  // namespace pose_test
